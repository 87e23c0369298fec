// SIGINT and SIGTERM to xlsheet end to end: during a call they end it at once, with the status of the
// signal and a line that names the cell, and the terminal the sheet set raw gets its settings back;
// a log keeps its whole rows and writes none for the pass cut short; at the console's prompt Ctrl-C
// throws away the line being typed and the console goes on. The far end of each line is a
// pseudo-terminal held here, so that a call provably waits (the bytes it sent first have arrived)
// before the signal is sent. No timing is measured: a generous bound only catches a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cli/run.h"
#include "tests/support/fixture.h"

namespace {

using kv::test::Outcome;
using std::chrono::milliseconds;

// A pseudo-terminal: the slave is the device a sheet opens by its path, the master is the far end.
// A descriptor of the slave is kept here too, to read the settings the kernel holds for it.
class FarEnd {
public:
    FarEnd() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        path_ = ptsname(master_);
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    }
    ~FarEnd() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    bool Ok() const { return slave_ >= 0; }
    const std::string& Path() const { return path_; }
    termios Settings() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    // Reads until `text` has come (other bytes, such as flow characters, are skipped); false after a
    // generous wait.
    bool Await(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (received_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd wait{master_, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[256];
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
        }
        received_.erase(0, received_.find(text) + text.size());
        return true;
    }
    void Send(const std::string& bytes) { (void)!write(master_, bytes.data(), bytes.size()); }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string received_;
};

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

using kv::test::ReadFile;

class Interrupt : public ::testing::Test {
protected:
    void SetUp() override {
        if (!line.Ok()) GTEST_SKIP() << "no pseudo-terminals here";
        std::string pattern = (std::filesystem::temp_directory_path() / "xlsheet-signal-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string Sheet(const std::string& text) {
        std::string path = dir + "/test.sheet";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Opens the far end's slave, sets a long timeout, and then in A3 sends "go" and waits for as many
    // bytes as it sent.
    std::string WaitingSheet() {
        return Sheet("A1: =OpenMode(\"" + line.Path() + ":9600,n,8,1\")\n"
                     "A2: =ComTimeOut(600000)\n"
                     "A3: =ReadCom(A1, SendCom(A1, \"go\"))\n"
                     "A4: =CloseCom(A1)\n");
    }

    FarEnd line;
    std::string dir;
};

TEST_F(Interrupt, ASignalDuringACallEndsXlsheetAndRestoresTheTerminal) {
    const struct {
        int signal;
        int status;
        const char* name;
    } cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        termios before = line.Settings();
        kv::test::Child child({"--json", WaitingSheet()}, "");
        ASSERT_TRUE(line.Await("go")) << "the sheet never reached its wait";
        EXPECT_FALSE(SameSettings(line.Settings(), before)) << "the port was not set raw";
        child.Signal(c.signal);
        Outcome run = child.Finish();
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(std::string("xlsheet: interrupted (") + c.name + ") while calculating A3\n"),
                  std::string::npos)
            << run.err;
        EXPECT_TRUE(SameSettings(line.Settings(), before)) << "the terminal was left as the sheet set it";
        EXPECT_EQ(run.out.find(R"("cell":"A3")"), std::string::npos) << "the interrupted cell gave a value";
    }
}

// A SIGUSR2 from another process changes nothing: SIGTERM still ends the sheet at once.
TEST_F(Interrupt, AStraySigusr2LeavesSigtermWorking) {
    // A timeout the sheet would end by on its own (status 0) if SIGTERM were lost.
    std::string sheet = Sheet("A1: =OpenMode(\"" + line.Path() + ":9600,n,8,1\")\n"
                              "A2: =ComTimeOut(15000)\n"
                              "A3: =ReadCom(A1, SendCom(A1, \"go\"))\n");
    kv::test::Child child({"--json", sheet}, "");
    ASSERT_TRUE(line.Await("go")) << "the sheet never reached its wait";
    child.Signal(SIGUSR2);
    child.Signal(SIGTERM);
    Outcome run = child.Finish();
    EXPECT_EQ(run.status, 143) << run.err;
    EXPECT_NE(run.err.find("xlsheet: interrupted (SIGTERM) while calculating A3"), std::string::npos) << run.err;
}

// Each row is written whole as its pass ends; the pass a signal cuts short writes none.
TEST_F(Interrupt, ALogCutShortKeepsItsWholeRows) {
    std::string csv = dir + "/log.csv";
    std::string sheet = Sheet("A1: =OpenMode(\"" + line.Path() + ":9600,n,8,1\")\n"
                              "A2: =ComTimeOut(600000)\n"
                              "A3: =ReadCom(A1, SendCom(A1, \"?\"))\n");
    kv::test::Child child({"--every", "1", "--csv", csv, sheet, "A3"}, "");
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(line.Await("?")) << "pass " << pass;
        line.Send(std::to_string(pass));
    }
    ASSERT_TRUE(line.Await("?"));  // the fourth pass waits for an answer that never comes
    child.Signal(SIGTERM);
    Outcome run = child.Finish();
    EXPECT_EQ(run.status, 143) << run.err;
    EXPECT_NE(run.err.find("while calculating A3"), std::string::npos) << run.err;
    std::string log = ReadFile(csv);
    std::vector<std::string> rows;
    for (std::size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2)
        rows.push_back(log.substr(at, end - at));
    ASSERT_EQ(rows.size(), 4u) << log;
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    EXPECT_EQ(rows[0], "time (UTC),ms,A3");
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(rows[pass + 1].substr(rows[pass + 1].rfind(',')), "," + std::to_string(pass)) << rows[pass + 1];
}

// At the prompt Ctrl-C throws away what was typed and the console goes on; during a call it ends
// xlsheet, naming the console line.
// Standard error is a pipe here: the console's line editor shows its prompts and what is typed on
// the terminal itself, where they are waited for.
TEST_F(Interrupt, CtrlCAtTheConsolePromptDropsTheLineAndDuringACallCutsItShort) {
    kv::test::Child child({"--strict"}, "", true);
    ASSERT_TRUE(child.WaitForEcho("xlsheet> "));
    child.Type("ComTimeOut(77");  // typed, not yet entered
    ASSERT_TRUE(child.WaitForEcho("ComTimeOut(77"));
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitForEcho("xlsheet> ")) << "the console did not go on";
    child.Type("ComTimeOut(5)\n");
    ASSERT_TRUE(child.WaitForEcho("xlsheet> "));
    child.Type("A1: =OpenMode(\"" + line.Path() + ":9600,n,8,1\")\n");
    ASSERT_TRUE(child.WaitForEcho("xlsheet> "));
    child.Type("ComTimeOut(600000)\n");
    ASSERT_TRUE(child.WaitForEcho("xlsheet> "));
    // A receive that would wait ten minutes for bytes that never come: Ctrl-C ends it as its timeout
    // would, with what came (nothing), and the console goes on with its port open.
    child.Type("ReadCom(A1, SendCom(A1, \"go\"))\n");
    ASSERT_TRUE(line.Await("go"));
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitForError("xlsheet: <console>:4: Ctrl-C ended the call as its timeout would"));
    ASSERT_TRUE(child.WaitForEcho("xlsheet> ")) << "the console did not go on";
    child.Type("SendCom(A1, \"on\")\n");
    ASSERT_TRUE(line.Await("on"));
    ASSERT_TRUE(child.WaitForEcho("xlsheet> "));
    child.Type("\x04");
    Outcome run = child.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    // The first formula entered is the one typed after Ctrl-C alone: the timeout before it was 2000.
    EXPECT_EQ(run.out, "2000\nA1: 0\n5\n\"\"\n2\n");
    EXPECT_EQ(run.err.find("ledger"), std::string::npos) << run.err;
}

TEST_F(Interrupt, CtrlCTwiceWithinASecondDuringACallEndsXlsheet) {
    kv::test::Child child({"--strict"}, "", true);
    ASSERT_TRUE(child.WaitForEcho("xlsheet> "));
    child.Type("A1: =OpenMode(\"" + line.Path() + ":9600,n,8,1\")\n");
    ASSERT_TRUE(child.WaitForEcho("xlsheet> "));
    child.Type("ComTimeOut(600000)\n");
    ASSERT_TRUE(child.WaitForEcho("xlsheet> "));
    child.Type("ReadCom(A1, SendCom(A1, \"go\"))\n");
    ASSERT_TRUE(line.Await("go"));
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitForError("<console>:3: Ctrl-C ended the call"));
    child.Signal(SIGINT);  // at once: the second within a second of the first
    Outcome run = child.Finish();
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("xlsheet: interrupted (SIGINT) while calculating <console>:3\n"), std::string::npos)
        << run.err;
}

// SIGTERM at the prompt ends the console as end of input does: cleanly, the add-in unloaded.
TEST_F(Interrupt, SigtermAtTheConsolePromptEndsItCleanly) {
    kv::test::Child child({"--strict"}, "", true);
    ASSERT_TRUE(child.WaitForEcho("xlsheet> "));
    child.Type("ComTimeOut(5)\n");
    ASSERT_TRUE(child.WaitForEcho("xlsheet> "));
    child.Signal(SIGTERM);
    Outcome run = child.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "2000\n");
    EXPECT_EQ(run.err.find("ledger"), std::string::npos) << run.err;
}

}  // namespace
