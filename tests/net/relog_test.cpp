// A log on a network port whose server goes away and comes back (ser2net restarted): the log tries to
// connect again at each pass, says once which cells wait for the port, and goes on when it is back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/cli/run.h"
#include "tests/net/harness.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// A meter behind a device server on 127.0.0.1: every '?' it receives is answered with "21.5\r\n".
// Stop closes the listener and the connection (the server ended); Start listens again on the same port.
class Meter {
public:
    ~Meter() { Stop(); }
    bool Start() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
            close(fd);
            return false;
        }
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        stop_ = false;
        thread_ = std::thread([this, fd] { Serve(fd); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t Port() const { return port_; }
    // The next `count` clients are turned away at once, as ser2net turns one away while it still
    // serves (or releases) the client before: "Port already in use" and the end of the connection.
    void TurnAway(int count) { turnAway_ = count; }

private:
    void Serve(int listener) {
        int client = -1;
        while (!stop_) {
            pollfd wait[2] = {{listener, POLLIN, 0}, {client, POLLIN, 0}};
            if (poll(wait, client >= 0 ? 2 : 1, 20) <= 0) continue;
            if (wait[0].revents & POLLIN) {
                int fresh = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fresh >= 0 && turnAway_ > 0) {
                    --turnAway_;
                    (void)!write(fresh, "Port already in use\r\n", 21);
                    close(fresh);
                    continue;
                }
                if (client >= 0) close(client);  // one client at a time, as ser2net serves a port
                client = fresh;
                continue;
            }
            char bytes[64];
            ssize_t got = read(client, bytes, sizeof bytes);
            if (got <= 0) {
                close(client);
                client = -1;
                continue;
            }
            for (ssize_t i = 0; i < got; ++i)
                if (bytes[i] == '?') (void)!write(client, "21.5\r\n", 6);
        }
        if (client >= 0) close(client);
        close(listener);
    }

    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> turnAway_{0};
    std::thread thread_;
};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Once the log says `opened` (its port open again), a reading comes within a few rows; then Ctrl-C.
Outcome ReadingThenInterrupt(Child& log, const std::string& opened) {
    EXPECT_TRUE(log.WaitForError(opened));
    std::string line;
    bool reading = false;
    for (int i = 0; i < 50 && !reading && log.ReadLine(&line); ++i) reading = line.find(",21.5") != std::string::npos;
    EXPECT_TRUE(reading) << line;
    log.Signal(SIGINT);
    return log.Finish();
}

TEST(NetworkLog, ALogConnectsAgainWhenTheServerIsBackAndItsCellsWaitQuietlyMeanwhile) {
    Meter meter;
    ASSERT_TRUE(meter.Start());
    const std::string url = "socket://127.0.0.1:" + std::to_string(meter.Port());
    fs::path sheet = fs::temp_directory_path() / ("xlsheet-relog-" + std::to_string(getpid()) + ".sheet");
    std::ofstream(sheet) << "B1: =ComTimeOut(50)\n"
                            "A1: =OpenMode(\"METER:9600,n,8,1\")\n"
                            "A2: =FlushInQue(A1)\n"
                            "A3: =SendCom(A1, \"?\")\n"
                            "A4: =ReadComLine(A1, 20)\n";
    // Paced on the real clock: the server's restart is the test's, in real time. Every wait below is
    // for an end state; the count is a bound that only a log that never comes back reaches.
    Child log({"--port", "METER=" + url, "--every", "20", "--count", "3000", sheet.string(), "A2", "A3", "A4"}, "");
    std::string line;
    ASSERT_TRUE(log.ReadLine(&line));
    EXPECT_EQ(line, "time (UTC),ms,A2,A3,A4\r");
    ASSERT_TRUE(log.ReadLine(&line));
    EXPECT_NE(line.find(",0,1,21.5"), std::string::npos) << line;

    meter.Stop();  // the server ends the connection
    const std::string note = "port 0 (METER): hung up: closed it; A1 tries to connect to " + url +
                                " again at each pass; until then A2, A3, A4 wait for it";
    ASSERT_TRUE(log.WaitForError(note));
    // Rows go on while the port is away, each cell that waits for it #N/A, and no cell is called
    // with a ComID that names no port.
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting && log.ReadLine(&line); ++i) waiting = line.find(",#N/A,#N/A,#N/A") != std::string::npos;
    EXPECT_TRUE(waiting) << line;
    ASSERT_TRUE(meter.Start());
    Outcome run = ReadingThenInterrupt(log, url + " is back: A1 opened it again");
    fs::remove(sheet);

    EXPECT_EQ(Count(run.err, "hung up: closed it"), 1u) << run.err;
    EXPECT_EQ(run.err.find("Device -1"), std::string::npos) << run.err;
    // Boxes only from the pass that met the hang-up, never one per pass while the port was away.
    EXPECT_LE(Count(run.err, "+--["), 2u) << run.err;
    EXPECT_EQ(run.err.find("refused the connection"), std::string::npos) << run.err;
}

// A log started while its server is down, or busy with the client before: the first connection's
// refusal is taken for a port that is away, and the log connects once the server takes it.
TEST(NetworkLog, ALogStartedBeforeItsServerTakesAConnectionWaitsForIt) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "down");
        Meter meter;
        ASSERT_TRUE(meter.Start());
        const std::string url = "socket://127.0.0.1:" + std::to_string(meter.Port());
        if (busy) meter.TurnAway(3);
        else meter.Stop();
        fs::path sheet = fs::temp_directory_path() / ("xlsheet-latelog-" + std::to_string(getpid()) + ".sheet");
        std::ofstream(sheet) << "B1: =ComTimeOut(50)\n"
                                "A1: =OpenMode(\"METER:9600,n,8,1\")\n"
                                "A2: =FlushInQue(A1)\n"
                                "A3: =SendCom(A1+0*A2, \"?\")\n"
                                "A4: =ReadComLine(A1+0*A3, 20)\n";
        Child log({"--port", "METER=" + url, "--every", "20", "--count", "3000", sheet.string(), "A4"}, "");
        ASSERT_TRUE(log.WaitForError("A1 waits for " + url + " to take a connection (it tries at each pass); until "
                                     "then A2, A3, A4 wait"));
        std::string line;
        ASSERT_TRUE(log.ReadLine(&line));
        EXPECT_EQ(line, "time (UTC),ms,A4\r");
        ASSERT_TRUE(log.ReadLine(&line));
        EXPECT_NE(line.find(",0,#N/A"), std::string::npos) << line;
        if (!busy) {
            ASSERT_TRUE(meter.Start());
        }
        Outcome run = ReadingThenInterrupt(log, url + " is there: A1 opened it");
        fs::remove(sheet);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("Device -1"), std::string::npos) << run.err;
        // The boxes of the first open only: the tries after it are quiet.
        EXPECT_LE(Count(run.err, "+--["), 2u) << run.err;
    }
}

}  // namespace
}  // namespace kv::test
