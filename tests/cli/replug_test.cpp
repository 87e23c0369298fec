// A log that survives a re-plugged adapter: the device is a pseudo-terminal reached through a link the
// test controls, as /dev/serial/by-id/ leads to a USB adapter. The test's end of it hangs up (the
// adapter pulled), then a new pseudo-terminal appears at the same path (plugged in again).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cli/run.h"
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
