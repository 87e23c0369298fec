// A log that survives a re-plugged adapter: the device is a pseudo-terminal reached through a link the
// test controls, as /dev/serial/by-id/ leads to a USB adapter. The test's end of it hangs up (the
// adapter pulled), then a new pseudo-terminal appears at the same path (plugged in again).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"
#include "tests/cli/terminal.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;
using kv::test::Terminal;

// The far end of a pseudo-terminal, as the instrument holds it.
class Instrument {
public:
    Instrument() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    }
    ~Instrument() { HangUp(); }
    const std::string& Path() const { return path_; }
    void Say(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    void HangUp() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string path_;
};

// Points `link` at `target` in one step, as udev replaces a by-id link.
void PointLink(const std::string& link, const std::string& target) {
    std::string fresh = link + ".new";
    fs::remove(fresh);
    fs::create_symlink(target, fresh);
    fs::rename(fresh, link);
}

using kv::test::ReadFile;

TEST(Replug, ALogReopensThePortWhenTheDeviceComesBack) {
    std::string pattern = (fs::temp_directory_path() / "xlsheet-replug-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    const std::string link = dir + "/usb-Meter_1234-if00";
    const std::string csv = dir + "/log.csv";
    {
        std::ofstream(dir + "/meter.sheet") << "B1: =ComTimeOut(50)\n"
                                               "A1: =OpenMode(\"METER:9600,n,8,1\")\n"
                                               "A2: =ReadComLine(A1, 20)\n";
    }
    auto first = std::make_unique<Instrument>();
    ASSERT_FALSE(first->Path().empty());
    PointLink(link, first->Path());

    kv::test::TerminalSetup setup;
    setup.stdoutOnTerminal = false;
    setup.stderrOnTerminal = false;
    // The test clock runs the passes flat out, and moves at every reading so that a receive on a
    // device that hung up ends within its timeout; every wait below is for an end state.
    Terminal log({"--strict", "--json", "--test-clock", "0:1", "--port", "METER=" + link, "--every", "100",
                  "--csv", csv, dir + "/meter.sheet", "A2"},
                 setup);
    using Stream = Terminal::Stream;
    std::size_t at = 0;
    first->Say("21.5\r\n");
    ASSERT_TRUE(log.WaitIn(Stream::Out, R"("cell":"A2","type":"str","value":"21.5")", 0, &at)) << log.Err();

    // Pulled: the pass that meets it gives errors, and the host closes the dead port. The link goes
    // with the adapter, as udev's does: left standing, it would name the pty number the system hands
    // out next, which may be another program's terminal (another test's, in a parallel run).
    first->HangUp();
    fs::remove(link);
    ASSERT_TRUE(log.WaitIn(Stream::Out,
                           R"({"note":{"device":"METER","port":0,"text":"hung up: closed it; A1 opens it again when )" +
                               link + " is back; until then A2 waits for it\"}",
                           at, &at))
        << log.Out().substr(at, 2000);
    // From then on A2 waits for the port: it is not called again until A1 has opened it.

    // Plugged in again, perhaps under another number: the same path leads to the new device.
    Instrument second;
    ASSERT_FALSE(second.Path().empty());
    PointLink(link, second.Path());
    ASSERT_TRUE(log.WaitIn(Stream::Out, R"({"cell":"A1","type":"int","value":0)", at, &at)) << log.Out().substr(at, 2000);
    ASSERT_TRUE(log.WaitIn(Stream::Out, R"({"note":{"device":"METER","port":0,"text":")" + link + " is back: A1 opened it again\"}",
                           at, &at));
    second.Say("22.5\r\n");
    ASSERT_TRUE(log.WaitIn(Stream::Out, R"("cell":"A2","type":"str","value":"22.5")", at, &at));

    // Ctrl-C: the test clock keeps the log busy, so it lands during a cell (status 130) or between
    // passes (status 0); the rows written are whole either way.
    log.Type("\x03");
    int status = log.Wait();
    EXPECT_TRUE(status == 130 || status == 0) << status << log.Err();
    EXPECT_EQ(log.Err().find("ledger"), std::string::npos) << log.Err();

    // The rows: the first reading, and the reading after the device came back (between them the pass
    // that met the hang-up, and #N/A while A2 waited, if a pass came meanwhile).
    std::string rows = ReadFile(csv);
    std::size_t before = rows.find(",21.5\r\n");
    std::size_t after = rows.find(",22.5\r\n", before);
    EXPECT_NE(before, std::string::npos);
    EXPECT_NE(after, std::string::npos);
    fs::remove_all(dir);
}

// Reads the child's lines until one holds `text`; every line read goes to *seen. false at the end of
// its output.
bool ReadUntil(kv::test::Child& child, const std::string& text, std::string* seen) {
    std::string line;
    while (child.ReadLine(&line)) {
        *seen += line + "\n";
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "xlsheet-late-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempDir() {
        if (!path.empty()) fs::remove_all(path);
    }
    std::string path;
};

// A log started before its device is there: the adapter not plugged in yet (its link made later), or
// the device held by another program that lets it go later. The first open's refusal is taken for a
// device that is away: one note, the cells that depend on it #N/A in every row and never called (no
// box per pass), and the log goes on when the device comes.
TEST(Replug, ALogStartedBeforeItsDeviceIsThereWaitsForIt) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held by another program" : "not plugged in yet");
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        const std::string link = dir.path + "/usb-Meter_1234-if00";
        const std::string csv = dir.path + "/log.csv";
        std::ofstream(dir.path + "/meter.sheet") << "B1: =ComTimeOut(50)\n"
                                                    "A1: =OpenMode(\"METER:9600,n,8,1\")\n"
                                                    "A2: =ReadComLine(A1, 20)\n"
                                                    "A3: =cbInQue(A1)\n"
                                                    "C1: =ComTimeOut(50)\n";
        std::unique_ptr<Instrument> device;
        int holder = -1;
        if (held) {
            device = std::make_unique<Instrument>();
            ASSERT_FALSE(device->Path().empty());
            PointLink(link, device->Path());
            holder = open(device->Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        // C1 is calculated at every pass, so its events count the passes.
        // The count only bounds a log that never picks the device up.
        kv::test::Child log({"--strict", "--json", "--test-clock", "0:1", "--port", "METER=" + link, "--every", "100",
                             "--count", "100000", "--csv", csv, dir.path + "/meter.sheet", "A2", "A3", "C1"},
                            "");
        std::string seen;
        const std::string note = std::string(R"({"note":{"text":"A1 waits for )") + link +
                                 (held ? " to be free" : " to appear") + "; until then A2, A3 wait\"}";
        ASSERT_TRUE(ReadUntil(log, note, &seen)) << seen;
        std::size_t boxes = Count(seen, R"({"box":)");
        for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(ReadUntil(log, R"({"cell":"C1")", &seen)) << seen;
        EXPECT_EQ(Count(seen, R"({"box":)"), boxes) << "a box per pass while the device was away: " << seen;
        EXPECT_EQ(Count(seen, R"({"cell":"A2")"), 0u) << seen;  // never called meanwhile

        if (held) {
            ASSERT_EQ(flock(holder, LOCK_UN), 0);
            close(holder);
        } else {
            device = std::make_unique<Instrument>();
            ASSERT_FALSE(device->Path().empty());
            PointLink(link, device->Path());
        }
        ASSERT_TRUE(ReadUntil(log, "\"text\":\"" + link + " is there: A1 opened it\"}", &seen)) << seen;
        device->Say("21.5\r\n");
        ASSERT_TRUE(ReadUntil(log, R"("cell":"A2","type":"str","value":"21.5")", &seen)) << seen;
        // The row of that pass is written after its cells: a cell of the pass after next is calculated
        // only once it is in the file.
        for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(ReadUntil(log, R"({"cell":"C1")", &seen)) << seen;
        log.Signal(SIGINT);
        kv::test::Outcome run = log.Finish();
        EXPECT_TRUE(run.status == 130 || run.status == 0) << run.status << run.err;
        // Finish gives all the output, the lines read before included.
        EXPECT_EQ(Count(run.out, "Device -1"), 0u) << run.out;
        EXPECT_EQ(Count(run.out, "waits for"), 1u) << run.out;

        // The rows: A2 and A3 #N/A while the device was away, then the reading.
        std::string rows = ReadFile(csv);
        std::size_t waiting = rows.find(",#N/A,#N/A,50\r\n");
        EXPECT_NE(waiting, std::string::npos) << rows;
        EXPECT_NE(rows.find(",21.5,", waiting), std::string::npos) << rows;
    }
}

// The same for a capture: a scale not plugged in yet is waited for, and its lines are captured once
// it comes.
TEST(Replug, ACaptureStartedBeforeItsDeviceIsThereWaitsForIt) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string link = dir.path + "/usb-Scale_42-if00";
    const std::string csv = dir.path + "/capture.csv";
    std::ofstream(dir.path + "/scale.sheet") << "A1: =OpenMode(\"SCALE:9600,n,8,1\")\n";
    kv::test::Child capture({"--json", "--test-clock", "0:1", "--port", "SCALE=" + link, "--capture", "--count", "2",
                             "--csv", csv, dir.path + "/scale.sheet", "A1=weight"},
                            "");
    std::string seen;
    ASSERT_TRUE(ReadUntil(capture, R"({"note":{"text":"A1 waits for )" + link + " to appear\"}", &seen)) << seen;
    Instrument scale;
    ASSERT_FALSE(scale.Path().empty());
    PointLink(link, scale.Path());
    ASSERT_TRUE(ReadUntil(capture, link + " is there: A1 opened it", &seen)) << seen;
    scale.Say("12.5 g\r\n13.0 g\r\n");
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Count(run.out, "opened no port"), 0u) << run.out;
    std::vector<std::string> rows = kv::test::Lines(ReadFile(csv));
    ASSERT_EQ(rows.size(), 3u) << ReadFile(csv);
    EXPECT_EQ(rows[0], "time (UTC),ms,weight,note\r");
    EXPECT_NE(rows[1].find(",12.5 g,\r"), std::string::npos) << rows[1];
    EXPECT_NE(rows[2].find(",13.0 g,\r"), std::string::npos) << rows[2];
}

// A device that can never open is not waited for: here a mode text that cannot be read, on a device
// that is there or one that is not there yet (it would be refused when it came). The reason says why,
// the cells give errors to the end, and no note says that they wait.
TEST(Replug, ADeviceRefusedForGoodIsNotWaitedFor) {
    for (bool there : {true, false}) {
        SCOPED_TRACE(there ? "the device is there" : "the device is not there yet");
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        const std::string link = dir.path + "/usb-Meter_1234-if00";
        std::ofstream(dir.path + "/meter.sheet") << "A1: =OpenMode(\"METER:9600,q,8,1\")\n"
                                                    "A2: =cbInQue(A1)\n"
                                                    "C1: =ComTimeOut(50)\n";
        Instrument device;
        ASSERT_FALSE(device.Path().empty());
        if (there) PointLink(link, device.Path());
        kv::test::Outcome run = kv::test::RunXlsheet({"--json", "--test-clock", "0:1", "--port", "METER=" + link,
                                                      "--every", "100", "--count", "5", "--csv", dir.path + "/log.csv",
                                                      dir.path + "/meter.sheet", "A2", "C1"});
        EXPECT_EQ(run.status, 0) << run.err;  // C1 is no error
        EXPECT_NE(run.out.find(R"({"note":{"device":"METER","text":"cannot read the mode text: )"), std::string::npos)
            << run.out;
        EXPECT_EQ(Count(run.out, "waits for"), 0u) << run.out;
        std::vector<std::string> rows = kv::test::Lines(ReadFile(dir.path + "/log.csv"));
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_NE(rows.back().find(",#VALUE!,50"), std::string::npos) << rows.back();
    }
}

}  // namespace

// Under a test clock that moves only when something waits (STEP 0), the driver's own wait on a silent
// or hung-up terminal moves it too, so a receive still ends by its timeout.
TEST(StandingTestClock, AReceiveOnASilentOrHungUpTerminalEndsByItsTimeout) {
    for (bool hangUp : {false, true}) {
        SCOPED_TRACE(hangUp ? "hung up" : "silent");
        Instrument device;
        ASSERT_FALSE(device.Path().empty());
        std::string sheet = "A1: =OpenMode(\"" + device.Path() + ":9600,n,8,1\")\n"
                            "A2: =ComTimeOut(100)\n"
                            "A3: =ReadCom(A1, 5)\n"
                            "A4: =CloseCom(A1)\n";
        kv::test::Child xlsheet({"--strict", "--quiet", "--json", "--test-clock", "0:0", "-"}, sheet);
        std::string line;
        ASSERT_TRUE(xlsheet.ReadLine(&line));
        EXPECT_NE(line.find(R"("cell":"A1","type":"int")"), std::string::npos) << line;
        if (hangUp) device.HangUp();
        kv::test::Outcome run = xlsheet.Finish(std::chrono::seconds(20));
        EXPECT_EQ(run.status, 0) << "the receive never ended: " << run.err;
        EXPECT_NE(run.out.find(R"("cell":"A3","type":"str","value":"")"), std::string::npos) << run.out;
    }
}
