// replay://PATH: a capture log played back as a port. Its lines come at their recorded ms (divided by
// the speed), again from the start with loop=1, with the line end chosen; what is written is dropped
// or echoed; a name or a file that is no recording refuses the open and says why. Time is a
// ManualClock: the replay moves by the tick count alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "platform/user.h"

namespace {

// Three lines 150 ms apart, the first at 100 ms; the second as a log writes a text that looks like
// a formula, the third holding the separator and a quote.
constexpr const char* kLog =
    "time (UTC),ms,scale,note\r\n"
    "2027-01-03T10:00:00.100,100,ST,\r\n"
    "2027-01-03T10:00:00.250,250,'+0120.5 g,\r\n"
    "2027-01-03T10:00:00.400,400,\"a,\"\"b\"\"\",\r\n";

class ReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<kv::ManualClock>(5000, 0);
        kv::SetClock(clock);
        char pattern[] = "/tmp/korvane-replay-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        kv::comm::TakeNotes();
    }
    void TearDown() override {
        kv::comm::CloseAll();
        kv::comm::SetRecordingFolder(std::nullopt);
        kv::SetClock(nullptr);
        for (const std::string& file : files) ::unlink(file.c_str());
        ::rmdir(dir.c_str());
    }

    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        files.push_back(path);
        return path;
    }
    // Opens the recording `text` with the options (a query, "?speed=10") and the add-in's queues.
    int16_t Open(const std::string& text, const std::string& options = "", uint16_t receive = 2048) {
        std::string name = "replay://" + Write("log.csv", text) + options;
        int16_t id = OpenComm(name.c_str(), receive, 256);
        EXPECT_GE(id, 0) << name << ": " << kv::comm::LastReason(name);
        return id;
    }
    std::string Read(int16_t id) {
        std::string all;
        char buffer[64];
        int16_t n;
        while ((n = ReadComm(id, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    // What has come by `ms` after the open.
    std::string At(int16_t id, uint32_t ms) {
        clock->Set(5000 + ms);
        return Read(id);
    }

    std::shared_ptr<kv::ManualClock> clock;
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(ReplayTest, LinesComeAtTheirRecordedMsWithCrLfAndTheLogsMarksTakenOff) {
    int16_t id = Open(kLog);
    EXPECT_EQ(At(id, 99), "");
    EXPECT_EQ(At(id, 100), "ST\r\n");
    EXPECT_EQ(At(id, 249), "");
    COMSTAT stat{};
    clock->Set(5250);
    GetCommError(id, &stat);
    EXPECT_EQ(stat.cbInQue, 11);
    EXPECT_EQ(Read(id), "+0120.5 g\r\n");
    EXPECT_EQ(At(id, 400), "a,\"b\"\r\n");
    // Without loop=1 the recording ends: the port stays open and quiet.
    EXPECT_EQ(At(id, 100000), "");
    EXPECT_EQ(GetCommError(id, &stat), 0);
}

TEST_F(ReplayTest, SpeedDividesTheSpacingAndLoopStartsAgainOneAverageSpacingAfterTheLast) {
    struct Case {
        const char* options;
        std::vector<std::pair<uint32_t, const char*>> reads;  // ms after the open, what has come by then
    };
    const std::vector<Case> cases = {
        {"?speed=10", {{9, ""}, {10, "ST\r\n"}, {24, ""}, {25, "+0120.5 g\r\n"}, {40, "a,\"b\"\r\n"}}},
        {"?speed=0.5", {{199, ""}, {200, "ST\r\n"}, {499, ""}, {500, "+0120.5 g\r\n"}}},
        // The log lasts 400 ms and 150 more: the second round's lines come 550 ms after the first's.
        {"?loop=1", {{400, "ST\r\n+0120.5 g\r\na,\"b\"\r\n"}, {649, ""}, {650, "ST\r\n"}, {800, "+0120.5 g\r\n"},
                     {1200, "a,\"b\"\r\nST\r\n"}}},
        {"?loop=1&speed=2", {{200, "ST\r\n+0120.5 g\r\na,\"b\"\r\n"}, {324, ""}, {325, "ST\r\n"}}},
        {"?eol=lf", {{100, "ST\n"}}},
        {"?eol=cr&speed=1", {{100, "ST\r"}}},
        {"?loop=0", {{400, "ST\r\n+0120.5 g\r\na,\"b\"\r\n"}, {1200, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        clock->Set(5000);
        int16_t id = Open(kLog, c.options);
        for (const auto& [ms, expected] : c.reads) EXPECT_EQ(At(id, ms), expected) << "at " << ms << " ms";
        CloseComm(id);
    }
}

TEST_F(ReplayTest, AFullReceiveQueueHoldsTheRecordingBackAndLosesNothing) {
    int16_t id = Open(kLog, "", 8);
    clock->Set(5400);
    char buffer[64];
    std::string all;
    for (int i = 0; i < 10; ++i) {
        COMSTAT stat{};
        GetCommError(id, &stat);
        EXPECT_LE(stat.cbInQue, 8);
        int16_t n = ReadComm(id, buffer, 5);
        all.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(all, "ST\r\n+0120.5 g\r\na,\"b\"\r\n");
}

TEST_F(ReplayTest, WhatIsWrittenIsDroppedOrWithEchoSentBack) {
    int16_t quiet = Open(kLog);
    EXPECT_EQ(WriteComm(quiet, "MEAS?\r", 6), 6);
    EXPECT_EQ(At(quiet, 50), "");
    CloseComm(quiet);
    clock->Set(5000);
    int16_t echo = Open(kLog, "?echo=1");
    EXPECT_EQ(WriteComm(echo, "MEAS?\r", 6), 6);
    EXPECT_EQ(At(echo, 100), "MEAS?\rST\r\n");
}

TEST_F(ReplayTest, AWaitLastsUntilTheNextLineIsDue) {
    int16_t id = Open(kLog, "?speed=10");
    // On a test clock a wait says how long it would sleep by telling the clock it idled; the port
    // answers the time to its next line through Watch, which WaitForCommChanges asks.
    EXPECT_EQ(WaitForCommChanges(&id, 1, 1000), 0);
    clock->Set(5010);
    EXPECT_EQ(WaitForCommChanges(&id, 1, 1000), 1);
    // Until a poll has seen the line, it is news; after, the wait is for the next.
    EXPECT_EQ(WaitForCommChanges(&id, 1, 1000), 1);
    COMSTAT stat{};
    GetCommError(id, &stat);
    EXPECT_EQ(stat.cbInQue, 4);
    EXPECT_EQ(WaitForCommChanges(&id, 1, 1000), 0);
    clock->Set(5025);
    EXPECT_EQ(WaitForCommChange(id, 1000), 1);
}

TEST_F(ReplayTest, TheDevicePartOfAModeTextRunsPastTheReplaysScheme) {
    struct Case {
        const char* mode;
        const char* device;
    };
    const std::vector<Case> cases = {
        {"replay://scale.csv:9600,n,8,1", "replay://scale.csv"},
        {"REPLAY://a/b.csv?speed=10&loop=1:1200", "REPLAY://a/b.csv?speed=10&loop=1"},
        {"replay://scale.csv", "replay://scale.csv"},
        {"COM1:9600,n,8,1", "COM1"},
        {"socket://host:4001", "socket"},
        {"LOOP1", "LOOP1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(c.mode, ModeTextDevice(c.mode, std::strlen(c.mode))), c.device) << c.mode;
    }
    DCB dcb{};
    ASSERT_EQ(BuildCommDCB("replay://scale.csv:1200,e,7,1", &dcb), 0);
    EXPECT_EQ(dcb.BaudRate, 1200u);
    EXPECT_EQ(dcb.ByteSize, 7);
}

TEST_F(ReplayTest, ANameOrAFileThatIsNoRecordingRefusesTheOpenAndSaysWhy) {
    struct Case {
        const char* options;
        const char* file;  // the log's text; null for no file at all
        const char* why;
    };
    const std::vector<Case> cases = {
        {"", nullptr, "does not exist"},
        {"?speed=0", kLog, "speed=0 is not a number from 0.001 to 10000"},
        {"?speed=fast", kLog, "speed=fast is not a number"},
        {"?speed=1.0001", kLog, "speed=1.0001 is not a number"},
        {"?loop=yes", kLog, "loop=yes is neither 0 nor 1"},
        {"?echo", kLog, "'echo' is no option"},
        {"?color=red", kLog, "no option color"},
        {"?loop=1&loop=0", kLog, "the option loop is given twice"},
        {"?eol=crcr", kLog, "eol=crcr is none of crlf, cr, lf"},
        {"", "", "not a capture log: its first line is not the header"},
        {"", "a,b,c\n1,2,3\n", "not a capture log: its first line is not the header"},
        {"", "time (UTC),ms,scale,remark\n", "its header has no note column"},
        {"", "time (UTC),ms,a,b,note\nx,1,ST,,\n", "the log holds 2 ports' lines; a replay plays one"},
        {"", "time (UTC),ms,scale,note\n", "the log holds no lines"},
        {"", "time (UTC),ms,scale,note\nx,soon,ST,\n", "row 2 of the log: the ms 'soon' is not a whole number"},
        {"", "time (UTC),ms,scale,note\nx,5,ST,\nx,4,ST,\n", "row 3 of the log: the ms goes back (from 5 to 4)"},
        {"", "time (UTC),ms,scale,note\nx,5,\"ST,\n", "row 2 of the log has a quote that never closes"},
        {"", "time (UTC),ms,scale,note\nx,5\n", "row 2 of the log has 2 fields, not 4 or more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + (c.file ? c.file : "(no file)"));
        std::string path = dir + "/bad.csv";
        ::unlink(path.c_str());
        if (c.file != nullptr) Write("bad.csv", c.file);
        std::string name = "replay://" + path + c.options;
        EXPECT_EQ(OpenComm(name.c_str(), 2048, 256), IE_BADID);
        EXPECT_NE(kv::comm::LastReason(name).find(c.why), std::string::npos) << kv::comm::LastReason(name);
    }
    // A directory or a FIFO is no recording, and opening the FIFO does not wait for a writer.
    std::string fifo = dir + "/fifo.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    files.push_back(fifo);
    for (const std::string& path : {dir, fifo}) {
        std::string name = "replay://" + path;
        EXPECT_EQ(OpenComm(name.c_str(), 2048, 256), IE_BADID) << path;
        EXPECT_NE(kv::comm::LastReason(name).find("is not a file"), std::string::npos) << kv::comm::LastReason(name);
    }
}

TEST_F(ReplayTest, AColumnNamedNoteIsStillTheLineColumn) {
    int16_t id = Open("time (local),ms,note,note\nx,10,ST,\n");
    EXPECT_EQ(At(id, 10), "ST\r\n");
}

TEST_F(ReplayTest, ARowWithNoLineButANoteIsNoLineOfTheDevices) {
    int16_t id = Open("time (UTC),ms,scale,note,field 1\n"
                      "x,10,,no answer,\n"
                      "x,20,,,\n"
                      "x,30,'=1+2,,\n"
                      "x,40,'-5,,\n");
    EXPECT_EQ(At(id, 40), "\r\n=1+2\r\n'-5\r\n");
}

// A sheet's relative recording is read from the folder the host set for it (a Calc document's own);
// a name the port map gives keeps the working directory, and a sheet with no folder is told why.
TEST_F(ReplayTest, ARelativePathIsReadFromTheSheetsFolder) {
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    Write("log.csv", kLog);
    Write("sub/log.csv", "time (UTC),ms,scale,note\nx,100,SUB,\n");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir((dir + "/sub").c_str()), 0);  // the working directory holds another log.csv
    kv::comm::MapDevice("SCALE", "replay://log.csv");
    struct Case {
        std::optional<std::string> folder;
        std::string device;
        const char* line;  // what comes at 100 ms; null when the open is refused
    };
    const std::vector<Case> cases = {
        {std::nullopt, "replay://log.csv", "SUB\r\n"},
        {dir, "replay://log.csv", "ST\r\n"},
        {dir + "/", "REPLAY://log.csv?eol=lf", "ST\n"},
        {dir + "/sub", "replay://../log.csv", "ST\r\n"},
        {dir, "replay://" + dir + "/sub/log.csv", "SUB\r\n"},
        {dir, "SCALE", "SUB\r\n"},
        {"", "replay://" + dir + "/log.csv", "ST\r\n"},
        {"", "SCALE", "SUB\r\n"},
        {"", "replay://log.csv", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.folder ? "folder '" + *c.folder + "' " : std::string("no folder set ")) + c.device);
        kv::comm::SetRecordingFolder(c.folder);
        clock->Set(5000);
        int16_t id = OpenComm(c.device.c_str(), 2048, 256);
        if (c.line == nullptr) {
            EXPECT_EQ(id, IE_BADID);
            EXPECT_EQ(kv::comm::LastReason(c.device),
                      "the recording's path log.csv is relative, and the sheet has no folder yet (it was never "
                      "saved): save it, or give the full path");
            continue;
        }
        ASSERT_GE(id, 0) << kv::comm::LastReason(c.device);
        EXPECT_EQ(At(id, 100), c.line);
        CloseComm(id);
    }
    // Two sheets' log.csv in two folders are two recordings, both open at once; the same one twice is not.
    kv::comm::SetRecordingFolder(dir);
    int16_t first = OpenComm("replay://log.csv", 2048, 256);
    EXPECT_EQ(OpenComm("replay://log.csv", 2048, 256), IE_OPEN);
    kv::comm::SetRecordingFolder(dir + "/sub");
    int16_t second = OpenComm("replay://log.csv", 2048, 256);
    EXPECT_GE(first, 0);
    EXPECT_GE(second, 0);
    // A folder with a '?' in it would put the name's options inside the folder.
    kv::comm::SetRecordingFolder(dir + "/what?");
    EXPECT_EQ(OpenComm("replay://log.csv?eol=lf", 2048, 256), IE_BADID);
    EXPECT_EQ(kv::comm::LastReason("replay://log.csv?eol=lf"),
              "the sheet's folder " + dir + "/what? holds a '?', which a replay's name cannot: give the full path");
    // A refusal names the file where it was looked for, and is no mapping.
    kv::comm::SetRecordingFolder(dir + "/none");
    EXPECT_EQ(OpenComm("replay://log.csv", 2048, 256), IE_BADID);
    EXPECT_EQ(kv::comm::LastReason("replay://log.csv"), "the recording " + dir + "/none/log.csv does not exist");
    kv::comm::MapDevice("SCALE", "");
    ASSERT_EQ(::chdir(here), 0);
    ::unlink((dir + "/sub/log.csv").c_str());
    ::rmdir((dir + "/sub").c_str());
}

}  // namespace
