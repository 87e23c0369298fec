// Rows 16a and 16b: xlsheet --capture --fields , of a device that streams 10,000 lines a second into a
// pseudo-terminal: the lines that reached the CSV against those sent (each row's fields checked), and
// the CPU that xlsheet took meanwhile.
//   korvane-bench-capture [SECONDS]     (60 by default)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"

namespace kv::bench {

namespace {

constexpr int kLinesPerSecond = 10000;

std::string DeviceLine(uint64_t i) { return std::to_string(i) + ",ST,GS,+" + std::to_string(i % 1000) + ".5 g"; }

// Whether a row (time and ms cut off) is line i's: the line (quoted, it holds commas), an empty note,
// then its fields, the numbers read back as numbers (a CSV writes 100000 as 1e+05).
bool RowOf(uint64_t i, const std::string& row) {
    std::string line = "\"" + DeviceLine(i) + "\",,";
    if (row.rfind(line, 0) != 0) return false;
    std::string fields = row.substr(line.size());
    char* end = nullptr;
    double number = std::strtod(fields.c_str(), &end);
    if (number != static_cast<double>(i) || std::string(end).rfind(",ST,GS,", 0) != 0) return false;
    const char* weight = end + 7;
    double grams = std::strtod(weight, &end);
    return grams == static_cast<double>(i % 1000) + 0.5 && *end == '\0';
}

std::string AfterTime(const std::string& row) {
    std::size_t first = row.find(',');
    std::size_t second = first == std::string::npos ? first : row.find(',', first + 1);
    return second == std::string::npos ? std::string() : row.substr(second + 1);
}

int Capture(int seconds) {
    Pty pty;
    TempDir dir;
    std::string sheet = dir.File("capture.sheet");
    WriteFile(sheet, "A1: =OpenMode(\"SCALE:115200,n,8,1\")\n");
    uint64_t total = static_cast<uint64_t>(seconds) * kLinesPerSecond;

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) Fail(std::string("pipe: ") + std::strerror(errno));
    pid_t pid = Spawn(XLSHEET, {"--port", "SCALE=" + pty.Path(), "--capture", "--fields", ",", "--count",
                                std::to_string(total), sheet, "A1"},
                      out[1]);
    close(out[1]);

    // The capture begins once OpenMode made the line raw; the master sees the line's settings.
    WaitForOpenMode(pty);

    // The rows, read as they come so that xlsheet never waits on its standard output.
    std::vector<std::string> rows;
    std::thread reader([&] {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t lf; (lf = buffer.find("\r\n", start)) != std::string::npos; start = lf + 2)
                rows.push_back(buffer.substr(start, lf - start));
            buffer.erase(0, start);
        }
    });

    // The device: the lines due by now, every millisecond, whatever the port's XOFF says.
    Clock::time_point begin = Clock::now();
    std::size_t flowStops = 0;
    uint64_t sent = total;
    double sending = StreamLines(pty, total, kLinesPerSecond, DeviceLine, &flowStops);

    // Every line reached: xlsheet ends at its count. A line lost leaves it waiting: Ctrl-C ends it.
    rusage usage{};
    WaitForExit(pid, &usage);
    double elapsed = Seconds(Clock::now() - begin);
    reader.join();
    close(out[0]);

    uint64_t wrong = 0;
    uint64_t written = rows.empty() ? 0 : rows.size() - 1;  // the header first
    for (uint64_t i = 0; i < written; ++i) {
        if (RowOf(i, AfterTime(rows[i + 1]))) continue;
        if (++wrong <= 5) std::cerr << "capture: row " << i << " is " << rows[i + 1] << ", not line " << DeviceLine(i) << std::endl;
    }
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    double share = cpu / elapsed * 100;
    std::cerr << "capture: " << sent << " lines sent in " << Fixed(sending, 1) << " s, " << written
              << " rows, " << wrong << " not as sent, " << flowStops << " XOFF, xlsheet CPU " << Fixed(cpu, 2)
              << " s over " << Fixed(elapsed, 1) << " s" << std::endl;
    uint64_t lost = sent - (written < sent ? written : sent);
    Print({"16a", "`xlsheet --capture --fields ,`, 10,000 lines/s from a pty for " + std::to_string(seconds) +
                      " s: lines lost (rows not as sent)",
           std::to_string(lost) + " of " + std::to_string(sent) + " (" + std::to_string(wrong) + ")", "-", "-",
           "0 lost, 0 wrong", Met(lost == 0 && wrong == 0)});
    Print({"16b", "the same: xlsheet's CPU (user + system over the run)", Fixed(share, 1) + "% of a core", "-", "-",
           "≤ 15%", Met(share <= 15)});
    return lost == 0 && wrong == 0 ? 0 : 1;
}

}  // namespace

}  // namespace kv::bench

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0) {
        std::cerr << "usage: korvane-bench-capture [SECONDS]" << std::endl;
        return 2;
    }
    return kv::bench::Capture(seconds);
}
