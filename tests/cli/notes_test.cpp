// Notes that say what the add-in's fixed boxes cannot: which cell closed a port that a later call
// used, and why a file could not be opened (the system's reason, and where a relative name starts).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"

namespace {

class Notes : public kv::test::SheetDir {};

TEST_F(Notes, ACallOnAPortThatACellClosedNamesThatCell) {
    kv::test::Outcome run = kv::test::RunXlsheet({"--test-clock", "0:1", Sheet("A1: =OpenMode(\"LOOP1:9600,n,8,1\")\n"
                                                                             "A2: =CloseCom(A1)\n"
                                                                             "A3: =SendCom(A1, \"x\")\n"
                                                                             "A4: =OpenMode(\"LOOP2:9600,n,8,1\")\n"
                                                                             "A5: =SendCom(A4, \"x\")\n"
                                                                             "A6: =CloseCom(A4)\n")});
    EXPECT_NE(run.err.find("Error writing to device 0!"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("xlsheet: A3: port 0 was closed by A2 before this call; it is no port until an OpenMode "
                           "opens it again\n"),
              std::string::npos)
        << run.err;
    // ComID 0 opened again by A4: a call on it is no call on the closed port.
    EXPECT_EQ(run.err.find("A5:"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("A5: 1\n"), std::string::npos) << run.out;

    // The same with the ComIDs of the idiom that orders the steps, A1+0*A2: they are read as the
    // add-in reads them.
    kv::test::Outcome idiom = kv::test::RunXlsheet({"--test-clock", "0:1", Sheet("A1: =OpenMode(\"LOOP1:9600,n,8,1\")\n"
                                                                               "A2: =CloseCom(A1+0*A1)\n"
                                                                               "A3: =SendCom(A1+0*A2, \"x\")\n")});
    EXPECT_NE(idiom.err.find("xlsheet: A3: port 0 was closed by A2 before this call"), std::string::npos) << idiom.err;
}

TEST_F(Notes, AFileThatCannotBeOpenedIsToldWithTheFolderARelativeNameStartsFrom) {
    std::filesystem::create_directory(Path("folder"));
    struct Case {
        std::string formula;
        std::vector<std::string> notes;  // the driver's reason, then the host's folder
        bool relative;
    };
    const std::vector<Case> cases = {
        {"SendFromFile(A1, \"nosuch.txt\")", {"xlsheet: nosuch.txt: No such file or directory\n"}, true},
        {"ReadToFile(A1, \"missing/out.txt\", 5)", {"xlsheet: missing/out.txt: No such file or directory\n"}, true},
        {"SendFromFile(A1, \"" + Path("folder") + "\")", {"xlsheet: " + Path("folder") + ": a directory\n"}, false},
    };
    for (const Case& c : cases) {
        // The sheet runs in its own folder, as a user runs one from where it is.
        std::string sheet = Sheet("A1: =OpenMode(\"LOOP1:9600,n,8,1\")\nA2: =" + c.formula + "\nA3: =CloseCom(A1)\n");
        std::filesystem::path here = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        kv::test::Outcome run = kv::test::RunXlsheet({"--test-clock", "0:1", sheet});
        std::string folder = std::filesystem::current_path().string();
        std::filesystem::current_path(here);
        EXPECT_NE(run.err.find("Cannot open file: "), std::string::npos) << run.err;
        for (const std::string& note : c.notes) EXPECT_NE(run.err.find(note), std::string::npos) << run.err;
        std::string relative = "is a relative name: it starts from " + folder + ", the folder xlsheet runs in\n";
        EXPECT_EQ(run.err.find(relative) != std::string::npos, c.relative) << run.err;
    }
}


// A port whose receive queue has filled holds its device back, and what a read returns is old: a sheet
// run and a log say so once per filling. LOOP2 at 115200 baud fills its 2048 bytes within the timeout
// that a ReadComLine of the silent LOOP3 waits out.
const char kFullQueueNote[] =
    "xlsheet: port 0 (LOOP2): the receive queue is full (2048 bytes): the device is held back, and what a read "
    "returns now is old; read the port more often, or empty the queue (FlushInQue) before a query";

std::string FillingSheet(const std::string& fill) {
    return "A1: =OpenMode(\"LOOP2:115200,n,8,1,xon=off\")\n"
           "A2: =SendFromFile(A1, \"" + fill + "\")\n"
           "A3: =OpenMode(\"LOOP3:9600,n,8,1\")\n"
           "A4: =ReadComLine(A3, 10)\n";
}

TEST_F(Notes, AFullReceiveQueueIsToldOncePerFilling) {
    std::string fill = Path("fill.bin");
    std::ofstream(fill, std::ios::binary) << std::string(2100, 'x');
    kv::test::Outcome run = kv::test::RunXlsheet({"--test-clock", "0:1", Sheet(FillingSheet(fill) +
                                                                             "A5: =cbInQue(A1)\n"
                                                                             "A6: =cbInQue(A1)\n"
                                                                             "A7: =FlushInQue(A1)\n"
                                                                             "A8: =ReadComLine(A3, 10)\n"
                                                                             "A9: =cbInQue(A1)\n"
                                                                             "B1: =SendFromFile(A1, \"" + fill + "\")\n"
                                                                             "B2: =ReadComLine(A3, 10)\n"
                                                                             "B3: =cbInQue(A1)\n"
                                                                             "B4: =FlushInQue(A1)\n"
                                                                             "B5: =CloseCom(A1)\n"
                                                                             "B6: =CloseCom(A3)\n")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("A5: 2048\nA6: 2048\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("B3: 2048\n"), std::string::npos) << run.out;
    // Full at A5 (told), still full at A6 (not again), drained by A9, full again at B3 (told).
    EXPECT_EQ(kv::test::Lines(run.err), (std::vector<std::string>{kFullQueueNote, kFullQueueNote})) << run.err;
}

TEST_F(Notes, ALogThatFindsTheQueueFullEveryPassTellsItOnce) {
    std::string fill = Path("fill.bin");
    std::ofstream(fill, std::ios::binary) << std::string(2100, 'x');
    kv::test::Outcome run = kv::test::RunXlsheet(
        {"--test-clock", "0:1", "--every", "10", "--count", "4", Sheet(FillingSheet(fill) + "A5: =cbInQue(A1)\n"),
         "A4", "A5"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(kv::test::Lines(run.err), std::vector<std::string>{kFullQueueNote}) << run.err;
}

}  // namespace
