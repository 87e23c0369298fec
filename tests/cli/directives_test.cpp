// xlsheet --capture --protocol directives: a sketch at the far end of a pseudo-terminal prints the
// loggers' lines; its rows fill the log, and the answers to its questions come back on the port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"
#include "tests/support/fixture.h"

namespace {

using kv::test::Child;
using kv::test::Unwaited;

// The microcontroller: prints lines to the port and reads what comes back.
class Sketch {
public:
    Sketch() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    }
    ~Sketch() {
        if (master_ >= 0) close(master_);
    }
    const std::string& Path() const { return path_; }
    void Print(const std::string& line) {
        std::string bytes = line + "\r\n";
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What came back up to and with the next LF, or what came when 30 s passed without one.
    std::string Answer() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pending_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{master_, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char chunk[256];
            ssize_t n = read(master_, chunk, sizeof chunk);
            if (n > 0) pending_.append(chunk, static_cast<std::size_t>(n));
        }
        std::size_t end = pending_.find('\n');
        std::string answer = pending_.substr(0, end == std::string::npos ? end : end + 1);
        pending_.erase(0, answer.size());
        return answer;
    }
    // Whatever came back that no Answer took, after a moment's wait.
    std::string Rest() {
        pollfd ready{master_, POLLIN, 0};
        while (poll(&ready, 1, 200) > 0) {
            char chunk[256];
            ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0) break;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
        return pending_;
    }

private:
    int master_ = -1;
    std::string path_;
    std::string pending_;
};

class Directives : public kv::test::SheetDir {};

// A row after its time: "ms,line,note,row,values", CR cut off, the mark of a line that came before the
// capture's first poll taken off (a line sent as the capture begins may).
struct Row {
    std::string hms;  // the time column's hours, minutes and seconds
    uint64_t ms = 0;
    std::string rest;
};
Row Read(std::string row) {
    if (!row.empty() && row.back() == '\r') row.pop_back();
    Row read;
    std::size_t first = row.find(',');
    std::size_t second = first == std::string::npos ? first : row.find(',', first + 1);
    if (second == std::string::npos || first < 19) return {"", 0, "<no time>" + row};
    read.hms = row.substr(11, 8);
    read.ms = std::stoull(row.substr(first + 1, second - first - 1));
    read.rest = Unwaited(row.substr(second + 1));
    return read;
}

TEST_F(Directives, ASketchFillsTheLogAndReadsTheAnswersOnItsPort) {
    Sketch sketch;
    ASSERT_FALSE(sketch.Path().empty());
    setenv("TZ", "UTC", 1);  // TIME is the local time: here the time column's own
    Child capture({"--strict", "--port", "ARDUINO=" + sketch.Path(), "--capture", "--protocol", "directives",
                   "--count", "12", Sheet("A1: =OpenMode(\"ARDUINO:9600,n,8,1\")\n"), "A1=line"},
                  "");
    unsetenv("TZ");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));
    EXPECT_EQ(line, "time (UTC),ms,line,note,row\r");
    sketch.Print("LABEL,Time,Temp");
    sketch.Print("DATA,TIME,21.5");
    sketch.Print("DATA,TIME,21.75");
    sketch.Print("ROW,GET");
    EXPECT_EQ(sketch.Answer(), "4\r\n");
    sketch.Print("CELL,GET,B3");
    EXPECT_EQ(sketch.Answer(), "21.75\r\n");
    sketch.Print("CELL,GET,Z99");
    EXPECT_EQ(sketch.Answer(), "\r\n");
    sketch.Print("CELL,SET,C2,=HYPERLINK(\"x\")");
    sketch.Print("MSG,warming up");
    sketch.Print("temperature sensor ready");
    sketch.Print("ROW,SET,0");
    sketch.Print("DATA,TIMER,=1+1");
    sketch.Print("CELL,GET,C2");
    EXPECT_EQ(sketch.Answer(), "=HYPERLINK(\"x\")\r\n");
    std::vector<Row> rows;
    while (capture.ReadLine(&line)) rows.push_back(Read(line));
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "xlsheet: A1 says: warming up\n");  // a note, never a box
    EXPECT_EQ(sketch.Rest(), "");                           // no answer but those asked for
    ASSERT_EQ(rows.size(), 12u);
    const std::vector<std::string> expected = {
        "\"LABEL,Time,Temp\",,1,Time,Temp",
        "\"DATA,TIME,21.5\",,2," + rows[1].hms + ",21.5",
        "\"DATA,TIME,21.75\",,3," + rows[2].hms + ",21.75",
        "\"ROW,GET\",answered 4",
        "\"CELL,GET,B3\",answered 21.75",
        "\"CELL,GET,Z99\",answered ",
        "\"CELL,SET,C2,=HYPERLINK(\"\"x\"\")\",C2 set",
        "\"MSG,warming up\",message: warming up",
        "temperature sensor ready,not a directive",
        "\"ROW,SET,0\",\"ROW,SET wants a row from 2 to 65536, not '0': skipped\"",
        // The seconds since the start, at the line's own time; a formula stays a text.
        "\"DATA,TIMER,=1+1\",,4,TIMER,'=1+1",
        "\"CELL,GET,C2\",\"answered =HYPERLINK(\"\"x\"\")\"",
    };
    // TIMER: the line's ms, in seconds.
    std::string& timed = rows[10].rest;
    std::size_t from = timed.find(",,4,");
    std::size_t to = from == std::string::npos ? from : timed.find(',', from + 4);
    ASSERT_NE(to, std::string::npos) << timed;
    std::string timer = timed.substr(from + 4, to - from - 4);
    EXPECT_EQ(static_cast<uint64_t>(std::stod(timer) * 1000 + 0.5), rows[10].ms) << timer;
    timed.replace(from + 4, timer.size(), "TIMER");
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].rest, expected[i]) << i;
    EXPECT_EQ(rows[1].hms.size(), 8u);
}

TEST_F(Directives, WithJsonALineEventCarriesItsRowAndValues) {
    Sketch sketch;
    ASSERT_FALSE(sketch.Path().empty());
    Child capture({"--json", "--port", "ARDUINO=" + sketch.Path(), "--capture", "--protocol", "directives", "--count",
                   "3", "--csv", Path("log.csv"), Sheet("A1: =OpenMode(\"ARDUINO:9600,n,8,1\")\n"), "A1"},
                  "");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));  // A1's own cell event: the capture begins after it
    sketch.Print("LABEL,t,=x");
    sketch.Print("DATA,0012.5,1 g,\"");
    sketch.Print("ROW,GET");
    EXPECT_EQ(sketch.Answer(), "3\r\n");
    std::vector<std::string> events;
    while (capture.ReadLine(&line)) events.push_back(line);
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(events.size(), 3u);
    auto after = [](const std::string& event) {
        std::size_t ms = event.find(",\"ms\":");
        std::size_t end = ms == std::string::npos ? ms : event.find_first_not_of("0123456789", ms + 6);
        std::size_t t = event.rfind("},\"t\":");  // the event's own time
        return Unwaited(end == std::string::npos || t < end ? event : event.substr(end, t + 1 - end));
    };
    EXPECT_EQ(after(events[0]), R"(,"row":1,"values":["t","=x"]})");
    EXPECT_EQ(after(events[1]), R"(,"row":2,"values":[12.5,"1 g","\""]})");
    EXPECT_EQ(after(events[2]), R"(,"note":"answered 3"})");
    std::vector<std::string> rows = kv::test::Lines(kv::test::ReadFile(Path("log.csv")));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(Read(rows[1]).rest, "\"LABEL,t,=x\",,1,t,'=x");
    EXPECT_EQ(Read(rows[2]).rest, "\"DATA,0012.5,1 g,\"\"\",,2,0012.5,1 g,\"\"\"\"");
}

TEST_F(Directives, TheProtocolReadsOnePortOfACapture) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--protocol", "directives", Sheet("A1: =1\n")},
             {"--capture", "--protocol", "directives", Sheet("A1: =1\nA2: =2\n"), "A1", "A2"},
             {"--capture", "--protocol", "directives", "--fields", ",", Sheet("A1: =1\n"), "A1"},
             {"--capture", "--protocol", "plx", Sheet("A1: =1\n"), "A1"},
         }) {
        kv::test::Outcome run = kv::test::RunXlsheet(args);
        EXPECT_EQ(run.status, 2) << args[1];
        EXPECT_NE(run.err.find("--protocol"), std::string::npos) << run.err;
    }
}

}  // namespace
