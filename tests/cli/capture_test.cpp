// xlsheet --capture: every line that a streaming instrument sends becomes one row, with the time it
// came, in the log's CSV form (and its JSON events). The instrument is a pseudo-terminal's far end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"
#include "tests/support/fixture.h"

namespace {

using kv::test::Child;
using kv::test::Lines;
using kv::test::ReadFile;
using kv::test::Unwaited;

class Scale {
public:
    Scale() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    }
    ~Scale() {
        if (master_ >= 0) close(master_);
    }
    const std::string& Path() const { return path_; }
    int Master() const { return master_; }
    void Send(const std::string& text) {
        ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

private:
    int master_ = -1;
    std::string path_;
};

// A network port that streams flat out: a raw TCP server on 127.0.0.1 that sends 62-byte lines as fast
// as the connection takes them, until it is stopped or has sent kLimit bytes.
class Stream {
public:
    static constexpr std::size_t kLimit = std::size_t{128} << 20;
    Stream() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        name_ = "socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        thread_ = std::thread([this] {
            pollfd call{listener_, POLLIN, 0};
            while (!stop_ && poll(&call, 1, 100) <= 0) {
            }
            int peer = stop_ ? -1 : accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            std::string chunk;
            while (chunk.size() < 65536) chunk += std::string(60, 'f') + "\r\n";
            std::size_t at = 0;
            while (peer >= 0 && !stop_ && sent_ < kLimit) {
                pollfd room{peer, POLLOUT, 0};
                if (!go_ || poll(&room, 1, 100) <= 0) {
                    if (!go_) usleep(1000);
                    continue;
                }
                ssize_t n = send(peer, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN) break;
                if (n <= 0) continue;
                sent_ += static_cast<std::size_t>(n);
                at = (at + static_cast<std::size_t>(n)) % chunk.size();
            }
            if (peer >= 0) close(peer);
        });
    }
    ~Stream() {
        Stop();
        if (listener_ >= 0) close(listener_);
    }
    const std::string& Name() const { return name_; }
    void Go() { go_ = true; }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t Sent() const { return sent_; }

private:
    int listener_ = -1;
    std::string name_;
    std::thread thread_;
    std::atomic<bool> go_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
};

class Capture : public kv::test::SheetDir {};

// The fields of a CSV row that quotes nothing, CR LF cut off.
std::vector<std::string> Fields(std::string row) {
    if (!row.empty() && row.back() == '\r') row.pop_back();
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(row.substr(start, comma - start));
    fields.push_back(row.substr(start));
    return fields;
}

TEST_F(Capture, EachLineTheDeviceSendsIsOneRowWithItsTime) {
    Scale scale;
    ASSERT_FALSE(scale.Path().empty());
    std::string sheet = Sheet("A1: =OpenMode(\"SCALE:9600,n,8,1\")\n");
    Child capture({"--strict", "--port", "SCALE=" + scale.Path(), "--capture", "--count", "4", sheet, "A1=weight"}, "");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));
    EXPECT_EQ(line, "time (UTC),ms,weight,note\r");
    // CR LF ends one line; a line in pieces is one line; an empty line is a line the scale sent. The
    // first line may come before the capture's first poll; once its row is out, the capture has begun.
    scale.Send("12.5 g\r\n13.");
    std::vector<std::string> rows;
    ASSERT_TRUE(capture.ReadLine(&line));
    rows.push_back(Unwaited(line));
    scale.Send("0 g\r\n\r\n13.5 g\r\n14.0 g\r\n");
    while (capture.ReadLine(&line)) rows.push_back(line);
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // no note about the port the capture kept open
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> weights;
    uint64_t last = 0;
    for (const std::string& row : rows) {
        std::vector<std::string> fields = Fields(row);
        ASSERT_EQ(fields.size(), 4u) << row;
        EXPECT_EQ(fields[0].size(), 23u) << row;  // 2026-12-22T04:19:15.508
        uint64_t ms = std::stoull(fields[1]);
        EXPECT_GE(ms, last);
        last = ms;
        weights.push_back(fields[2]);
        EXPECT_EQ(fields[3], "") << "sent after the capture began: " << row;
    }
    EXPECT_EQ(weights, (std::vector<std::string>{"12.5 g", "13.0 g", "", "13.5 g"}));
}

TEST_F(Capture, WithJsonTheLinesAreEventsAndTheRowsGoToTheFile) {
    Scale scale;
    ASSERT_FALSE(scale.Path().empty());
    std::string csv = Path("capture.csv");
    Child capture({"--json", "--port", "SCALE=" + scale.Path(), "--capture", "--count", "2", "--csv", csv,
                   Sheet("A1: =OpenMode(\"SCALE:9600,n,8,1\")\n"), "A1"},
                  "");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));  // A1's own cell event: the capture begins after it
    EXPECT_NE(line.find(R"({"cell":"A1","type":"int","value":0)"), std::string::npos) << line;
    scale.Send("=1+1\r\nOK\r\n");
    std::vector<std::string> events;
    while (capture.ReadLine(&line)) events.push_back(line);
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rfind(R"({"line":{"cell":"A1","text":"=1+1","ms":)", 0), 0u) << events[0];
    EXPECT_EQ(events[1].rfind(R"({"line":{"cell":"A1","text":"OK","ms":)", 0), 0u) << events[1];
    std::vector<std::string> rows = Lines(ReadFile(csv));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "time (UTC),ms,A1,note\r");
    // A text that a spreadsheet would take for a formula is kept a text, as in the log.
    EXPECT_EQ(Fields(rows[1])[2], "'=1+1");
    EXPECT_EQ(Fields(rows[2])[2], "OK");
}

// Lines that were in the port's receive queue when the capture began came at a time nobody knows: they
// are marked as the Calc recorder marks them, and the lines that come later are not.
TEST_F(Capture, LinesThatWaitedBeforeTheStartAreMarked) {
    Scale scale;
    ASSERT_FALSE(scale.Path().empty());
    std::string csv = Path("capture.csv");
    // A2 reads the first line; the two behind it wait in the queue while the capture begins.
    Child capture({"--json", "--port", "SCALE=" + scale.Path(), "--capture", "--count", "3", "--csv", csv,
                   Sheet("A1: =OpenMode(\"SCALE:9600,n,8,1\")\nA2: =ReadComLine(A1, 80)\n"), "A1"},
                  "");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));
    EXPECT_NE(line.find(R"({"cell":"A1","type":"int","value":0)"), std::string::npos) << line;
    scale.Send("zero\rone\r\ntwo\r\n");
    std::vector<std::string> events;
    while (events.size() < 3 && capture.ReadLine(&line)) {
        events.push_back(line);
        if (events.size() == 3) scale.Send("three\r\n");  // A2's cell and the two lines that waited
    }
    while (capture.ReadLine(&line)) events.push_back(line);
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_NE(events[0].find(R"({"cell":"A2","type":"str","value":"zero")"), std::string::npos) << events[0];
    EXPECT_NE(events[1].find(R"("text":"one","ms":)"), std::string::npos) << events[1];
    EXPECT_NE(events[1].find(R"(,"note":"waiting at the start: it came before"})"), std::string::npos) << events[1];
    EXPECT_NE(events[2].find(R"(,"note":"waiting at the start: it came before"})"), std::string::npos) << events[2];
    EXPECT_EQ(events[3].find("note"), std::string::npos) << events[3];
    std::vector<std::string> rows = Lines(ReadFile(csv));
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::vector<std::string>> fields;
    for (std::size_t i = 1; i < rows.size(); ++i) fields.push_back(Fields(rows[i]));
    EXPECT_EQ(fields[0][2] + "|" + fields[0][3], "one|waiting at the start: it came before");
    EXPECT_EQ(fields[1][2] + "|" + fields[1][3], "two|waiting at the start: it came before");
    EXPECT_EQ(fields[2][2] + "|" + fields[2][3], "three|");
}

// A row without its time and ms: what follows the second comma, CR cut off.
std::string AfterTime(std::string row) {
    if (!row.empty() && row.back() == '\r') row.pop_back();
    std::size_t first = row.find(',');
    std::size_t second = first == std::string::npos ? first : row.find(',', first + 1);
    return second == std::string::npos ? "<no time>" + row : row.substr(second + 1);
}

TEST_F(Capture, FieldsAreColumnsOfTheirOwnAfterTheLineAndItsNote) {
    Scale scale;
    ASSERT_FALSE(scale.Path().empty());
    std::string csv = Path("fields.csv");
    Child capture({"--strict", "--json", "--csv", csv, "--port", "SCALE=" + scale.Path(), "--capture", "--fields", ",",
                   "--names", "status,mode,weight", "--count", "4", Sheet("A1: =OpenMode(\"SCALE:9600,n,8,1\")\n"),
                   "A1=line"},
                  "");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));  // A1's own cell: the port is open and raw
    // The header waits for the first line: its units are in it.
    scale.Send("ST,GS,+0120.0 g\r\nUS,\xe9t\xe9 , 0120.5g\r\n");
    scale.Send("ST,GS,+0121.0 g,=1+1\r\nST,GS,12 kg\r\n");
    while (capture.ReadLine(&line)) {
    }
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> rows = Lines(ReadFile(csv));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], "time (UTC),ms,line,note,status,mode,weight (g)\r");
    EXPECT_EQ(Unwaited(AfterTime(rows[1])), "\"ST,GS,+0120.0 g\",,ST,GS,120");
    // Texts exactly as they came, bytes from 0x80 up and spaces too; a number loses its spaces.
    EXPECT_EQ(Unwaited(AfterTime(rows[2])), "\"US,\xe9t\xe9 , 0120.5g\",,US,\xe9t\xe9 ,120.5");
    EXPECT_EQ(Unwaited(AfterTime(rows[3])), "\"ST,GS,+0121.0 g,=1+1\",\"4 fields, the header has 3\",ST,GS,121,'=1+1");
    EXPECT_EQ(Unwaited(AfterTime(rows[4])), "\"ST,GS,12 kg\",\"field 3 in kg, its column in g: kept as text\",ST,GS,12 kg");
}

TEST_F(Capture, AutoTellsItsPickAndTheJsonLinesCarryTheFields) {
    Scale scale;
    ASSERT_FALSE(scale.Path().empty());
    std::string csv = Path("fields.csv");
    Child capture({"--json", "--port", "SCALE=" + scale.Path(), "--capture", "--fields", "auto", "--decimal", ",",
                   "--count", "2", "--csv", csv, Sheet("A1: =OpenMode(\"SCALE:9600,n,8,1\")\n"), "A1"},
                  "");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));  // A1's own cell
    // The instrument names its columns first; two rows are wanted, so auto decides from the two
    // lines that bring them rather than wait for a third.
    scale.Send("Time;Temp\r\n10:00:01;21,5 \xb0" "C\r\n10:00:02;-0,5\r\n");
    std::vector<std::string> events;
    while (capture.ReadLine(&line)) events.push_back(line);
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(events.size(), 4u) << run.err;
    EXPECT_EQ(events[0].rfind(R"({"note":{"text":"--fields auto: the lines of A1 are split at ';'"})", 0), 0u) << events[0];
    EXPECT_EQ(events[1].rfind(R"x({"columns":{"cell":"A1","separator":";","names":["Time","Temp (\u00b0C)"]})x", 0), 0u)
        << events[1];
    EXPECT_EQ(events[2].rfind(R"({"line":{"cell":"A1","text":"10:00:01;21,5 \u00b0C","ms":)", 0), 0u) << events[2];
    EXPECT_NE(events[2].find(R"(,"fields":["10:00:01",21.5]},)"), std::string::npos) << events[2];
    EXPECT_NE(events[3].find(R"(,"fields":["10:00:02",-0.5]},)"), std::string::npos) << events[3];
    std::vector<std::string> rows = Lines(ReadFile(csv));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "time (UTC),ms,A1,note,Time,Temp (\xb0" "C)\r");
    EXPECT_EQ(Unwaited(AfterTime(rows[1])), "\"10:00:01;21,5 \xb0" "C\",,10:00:01,21.5");
    EXPECT_EQ(Unwaited(AfterTime(rows[2])), "\"10:00:02;-0,5\",,10:00:02,-0.5");
}

TEST_F(Capture, ALabelsLineIsNoRowOfTheCount) {
    // The loopback sends the labels and two rows; one row is wanted.
    kv::test::Outcome run = kv::test::RunXlsheet(
        {"--capture", "--count", "1", "--fields", ",",
         Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\nA2: =SendCom(A1, \"Time,Temp\\r\\n10:00:01,21.5 C\\r\\n10:00:02,21.6 C\\r\\n\")\n"),
         "A1"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> rows = Lines(run.out);
    ASSERT_EQ(rows.size(), 2u) << run.out;
    EXPECT_EQ(rows[0], "time (UTC),ms,A1,note,Time,Temp (C)\r");
    EXPECT_EQ(Unwaited(AfterTime(rows[1])), "\"10:00:01,21.5 C\",,10:00:01,21.5");
}

TEST_F(Capture, FieldsOptionsThatDoNotGoTogetherAreRefused) {
    std::string sheet = Sheet("A1: =OpenMode(\"LOOP1:9600,n,8,1\")\nA2: =OpenMode(\"LOOP2:9600,n,8,1\")\n");
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    const std::vector<Case> cases = {
        {{"--capture", "--fields", ",", "--decimal", ",", sheet, "A1"}, "a decimal comma needs ';' or tab"},
        {{"--capture", "--fields", "spaces", "--decimal", ",", sheet, "A1"}, "a decimal comma needs ';' or tab"},
        {{"--capture", "--fields", "|", sheet, "A1"}, "--fields wants ',', ';', 'tab', 'spaces' or 'auto', not '|'"},
        {{"--capture", "--fields", ",", sheet, "A1", "A2"}, "--fields splits the lines of one port"},
        {{"--every", "100", "--fields", ",", sheet, "A1"}, "--fields needs --capture"},
        {{"--capture", "--names", "a,b", sheet, "A1"}, "--names needs --fields SEP"},
        {{"--capture", "--fields", ";", "--decimal", "x", sheet, "A1"}, "--decimal wants ',' or '.'"},
        {{"--capture", "--fields", ",", "--names", "a,,b", sheet, "A1"}, "a column's name is empty"},
    };
    for (const Case& c : cases) {
        kv::test::Outcome run = kv::test::RunXlsheet(c.args);
        EXPECT_EQ(run.status, 2) << c.said;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << c.said;
    }
}

TEST_F(Capture, OnlyOpenModeCellsCanBeCapturedAndAPortThatNeverOpenedIsTold) {
    kv::test::Outcome notOpen = kv::test::RunXlsheet(
        {"--capture", Sheet("A1: =OpenMode(\"LOOP1:9600,n,8,1\")\nA2: =cbInQue(A1)\n"), "A2"});
    EXPECT_EQ(notOpen.status, 2);
    EXPECT_NE(notOpen.err.find("A2 is not an OpenMode cell"), std::string::npos) << notOpen.err;

    kv::test::Outcome missing =
        kv::test::RunXlsheet({"--capture", "--count", "1", Sheet("A1: =OpenMode(\"NOSUCH:9600,n,8,1\")\n"), "A1"});
    EXPECT_EQ(missing.status, 4) << missing.err;
    EXPECT_NE(missing.err.find("A1 opened no port (#VALUE!)"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "time (UTC),ms,A1,note\r\n");
}

TEST_F(Capture, APortThatStreamsFlatOutLetsAFailedWriteOrASignalEndTheCaptureAtOnce) {
    // Beside a port that never pauses, the capture still ends where it should, and its memory stays
    // small: a log that cannot be written (a full disk) ends at its first row, a SIGTERM between
    // passes ends it whole (status 0). Either comes long before the stream's 128 MiB are through.
    struct Case {
        const char* what;
        bool brokenLog;
        int status;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"a log that cannot be written", true, 1, "No space left on device"},
        {"SIGTERM", false, 0, ""},
    };
    for (const Case& c : cases) {
        Stream fast;
        Scale slow;
        ASSERT_FALSE(fast.Name().empty());
        ASSERT_FALSE(slow.Path().empty());
        std::vector<std::string> args = {"--port", "FAST=" + fast.Name(), "--port", "SLOW=" + slow.Path(), "--capture"};
        if (c.brokenLog) args.insert(args.end(), {"--csv", "/dev/full"});
        args.insert(args.end(), {Sheet("A1: =OpenMode(\"FAST:115200,n,8,1\")\nA2: =OpenMode(\"SLOW:9600,n,8,1\")\n"), "A1", "A2"});
        Child capture(args, "");
        std::string line;
        if (!c.brokenLog) {
            ASSERT_TRUE(capture.ReadLine(&line)) << c.what;  // the header: the capture begins
        }
        fast.Go();
        if (!c.brokenLog) {
            // A row of the fast port: the capture is reading it.
            ASSERT_TRUE(capture.ReadLine(&line)) << c.what;
            capture.Signal(SIGTERM);
        }
        kv::test::Outcome run = capture.Finish();
        std::size_t streamed = fast.Sent();
        fast.Stop();
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.what << ": " << run.err;
        EXPECT_LT(streamed, Stream::kLimit) << c.what << ": the capture ended only when the stream did";
        EXPECT_LE(run.maxRssKb, 64 * 1024) << c.what;
    }
}

// An instrument that is asked: a Scale whose far end answers each query it gets (up to its CR) with
// the answer of its turn, the last one for every query after; an empty answer is no answer at all.
// It keeps every byte it got.
class Asked {
public:
    explicit Asked(std::vector<std::string> answers) : answers_(std::move(answers)) {
        thread_ = std::thread([this] {
            std::size_t queries = 0;
            while (!stop_) {
                pollfd readable{scale_.Master(), POLLIN, 0};
                if (poll(&readable, 1, 20) <= 0) continue;
                char chunk[256];
                ssize_t got = read(scale_.Master(), chunk, sizeof chunk);
                if (got <= 0) continue;
                for (ssize_t i = 0; i < got; ++i) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        received_.push_back(chunk[i]);
                    }
                    if (chunk[i] != '\r') continue;
                    const std::string& answer = answers_[std::min(queries++, answers_.size() - 1)];
                    if (!answer.empty()) scale_.Send(answer);
                }
            }
        });
    }
    ~Asked() {
        stop_ = true;
        thread_.join();
    }
    const std::string& Path() const { return scale_.Path(); }
    std::string Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    Scale scale_;
    std::vector<std::string> answers_;
    std::mutex mutex_;
    std::string received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A row's line and note: "21.5|", "ALARM|unasked".
std::string LineAndNote(const std::string& row) {
    std::vector<std::string> fields = Fields(row);
    return fields.size() < 4 ? "<short row>" + row : fields[2] + "|" + fields[3];
}

TEST_F(Capture, AskSendsTheQueryAtItsPaceAndTheLineThatFollowsIsItsAnswer) {
    struct Case {
        const char* what;
        std::vector<std::string> answers;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"an answer to each query, CR LF one line end", {"21.5\r\n"}, {"21.5|", "21.5|", "21.5|"}},
        {"a line after the answer",
         {"21.5\r\nALARM\r\n", "21.6\r\n"},
         {"21.5|", "ALARM|unasked", "21.6|", "21.6|"}},
    };
    for (const Case& c : cases) {
        Asked instrument(c.answers);
        ASSERT_FALSE(instrument.Path().empty());
        kv::test::Outcome run = kv::test::RunXlsheet({"--strict", "--port", "METER=" + instrument.Path(), "--capture",
                                                      "--ask", "MEAS?\\r", "--every", "500", "--count", "3",
                                                      Sheet("A1: =OpenMode(\"METER:9600,n,8,1\")\n"), "A1=temp"});
        EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        std::vector<std::string> rows = Lines(run.out);
        ASSERT_EQ(rows.size(), c.rows.size() + 1) << c.what << ": " << run.out;
        EXPECT_EQ(rows[0], "time (UTC),ms,temp,note\r") << c.what;
        uint64_t query = 0;
        uint64_t last = 0;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            EXPECT_EQ(LineAndNote(rows[i]), c.rows[i - 1]) << c.what;
            uint64_t ms = std::stoull(Fields(rows[i])[1]);
            EXPECT_GE(ms, last) << c.what << ": " << rows[i];
            last = ms;
            // An answer comes within the pace of its query: after it, before the next is due.
            if (Fields(rows[i])[3].empty()) {
                EXPECT_GE(ms, query * 500) << c.what << ": " << rows[i];
                EXPECT_LT(ms, (query + 1) * 500) << c.what << ": " << rows[i];
                ++query;
            }
        }
        EXPECT_EQ(instrument.Received(), "MEAS?\rMEAS?\rMEAS?\r") << c.what << ": one query each pace, no more";
    }
}

TEST_F(Capture, AQueryThatGetsNoAnswerWithinItsPaceIsARowOfItsOwnAndItsEscapesReachTheDevice) {
    Asked instrument({""});
    ASSERT_FALSE(instrument.Path().empty());
    // The test clock jumps through each wait: the rows come at the pace's exact times.
    kv::test::Outcome run = kv::test::RunXlsheet(
        {"--strict", "--test-clock", "0:0", "--port", "METER=" + instrument.Path(), "--capture", "--ask",
         "MEAS?\\x3f\\t\\\\\\r", "--every", "1000", "--count", "3", Sheet("A1: =OpenMode(\"METER:9600,n,8,1\")\n"),
         "A1"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> rows = Lines(run.out);
    ASSERT_EQ(rows.size(), 4u) << run.out;
    EXPECT_EQ(rows[0], "time (UTC),ms,A1,note\r");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string> fields = Fields(rows[i]);
        ASSERT_EQ(fields.size(), 4u) << rows[i];
        EXPECT_EQ(fields[1] + "," + fields[2] + "," + fields[3], std::to_string((i - 1) * 1000) + ",,no answer");
    }
    // The add-in's escapes, as SendCom reads them: \x3f is '?', \t a tab, \\ one backslash, \r a CR.
    std::string query = "MEAS??\t\\\r";
    for (int i = 0; i < 100 && instrument.Received().size() < 3 * query.size(); ++i) usleep(10000);
    EXPECT_EQ(instrument.Received(), query + query + query);
}

TEST_F(Capture, AskedAnswersAreSplitIntoFieldsAndAnUnansweredQueryKeepsItsPlace) {
    // auto waits for three lines before it settles the header: the row of the query in between that
    // got no answer waits with them, and is written in its place.
    Asked instrument({"21.5 C,45 %\r\n", "", "21.6 C,46 %\r\n"});
    ASSERT_FALSE(instrument.Path().empty());
    std::string csv = Path("asked.csv");
    Child capture({"--json", "--csv", csv, "--port", "METER=" + instrument.Path(), "--capture", "--ask", "MEAS?\\r",
                   "--every", "500", "--count", "3", "--fields", "auto", Sheet("A1: =OpenMode(\"METER:9600,n,8,1\")\n"),
                   "A1"},
                  "");
    std::vector<std::string> events;
    for (std::string line; capture.ReadLine(&line);) events.push_back(line);
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> rows = Lines(ReadFile(csv));
    ASSERT_EQ(rows.size(), 4u) << ReadFile(csv);
    EXPECT_EQ(rows[0], "time (UTC),ms,A1,note,field 1 (C),field 2 (%)\r");
    EXPECT_EQ(AfterTime(rows[1]), "\"21.5 C,45 %\",,21.5,45");
    EXPECT_EQ(AfterTime(rows[2]), ",no answer");
    EXPECT_EQ(AfterTime(rows[3]), "\"21.6 C,46 %\",,21.6,46");
    std::vector<std::string> lines;
    for (const std::string& event : events)
        if (event.rfind("{\"line\":", 0) == 0) lines.push_back(event);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_NE(lines[0].find(R"(,"fields":[21.5,45]})"), std::string::npos) << lines[0];
    // The row of the query that went at the second pace (on the machine's clock: at 500 or a little
    // after), with the time it went.
    std::string head = R"({"line":{"cell":"A1","text":"","ms":)";
    ASSERT_EQ(lines[1].rfind(head, 0), 0u) << lines[1];
    uint64_t ms = std::stoull(lines[1].substr(head.size()));
    EXPECT_GE(ms, 500u) << lines[1];
    EXPECT_LT(ms, 1000u) << lines[1];
    EXPECT_NE(lines[1].find(R"(,"note":"no answer"},)"), std::string::npos) << lines[1];
}

TEST_F(Capture, AskOptionsThatDoNotGoTogetherAreRefused) {
    std::string sheet = Sheet("A1: =OpenMode(\"LOOP1:9600,n,8,1\")\nA2: =OpenMode(\"LOOP2:9600,n,8,1\")\n");
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    const std::vector<Case> cases = {
        {{"--capture", "--ask", "MEAS?\\r", sheet, "A1"}, "--ask needs --every MS"},
        {{"--every", "1000", "--ask", "MEAS?\\r", sheet, "A1"}, "--ask needs --capture"},
        {{"--ask", "MEAS?\\r", sheet}, "--ask needs --capture"},
        {{"--capture", "--every", "1000", "--ask", "MEAS?\\r", sheet, "A1", "A2"}, "--ask queries one port"},
        {{"--capture", "--every", "1000", "--ask", "", sheet, "A1"}, "--ask needs a text to send"},
        {{"--capture", "--every", "1000", "--ask", std::string(256, 'q'), sheet, "A1"}, "the query is 256 characters"},
        {{"--capture", "--every", "1000", sheet, "A1"}, "--capture and --every go one at a time"},
    };
    for (const Case& c : cases) {
        kv::test::Outcome run = kv::test::RunXlsheet(c.args);
        EXPECT_EQ(run.status, 2) << c.said;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << c.said;
    }
}

}  // namespace
