// The Calc bridge's C interface, as the office's component calls it: values both ways, what the
// bridge refuses itself, boxes recorded in order, a call from inside a box refused, and the end.
// Each test runs in a process of its own (ctest), so each starts with the add-in not yet loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calc/bridge.h"
#include "tests/calc/values.h"

namespace {

using kv::test::Num;
using kv::test::Str;

KvValue Missing() {
    KvValue v{};
    v.kind = KV_MISSING;
    return v;
}

struct Called {
    int32_t status;
    KvValue value;
};

Called Call(const char* function, std::vector<KvValue> args) {
    Called c{};
    c.status = kv_calc_call(function, args.data(), static_cast<int32_t>(args.size()), &c.value);
    return c;
}

bool IsValueError(const KvValue& v) { return v.kind == KV_ERR && v.err == 15; }

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override { kv_calc_set_addin(KORVANE_XLL); }
};

TEST_F(BridgeTest, CallsRunInTheAddInByTheirTextsInAnyCase) {
    Called open = Call("openmode", {Str("LOOP1:9600,n,8,1")});
    ASSERT_EQ(open.status, 0);
    ASSERT_EQ(open.value.kind, KV_INT);
    double id = open.value.num;
    Called sent = Call("SENDCOM", {Num(id), Str("AT\\r")});
    EXPECT_EQ(sent.value.kind, KV_INT);
    EXPECT_EQ(sent.value.num, 3);
    Called read = Call("ReadCom", {Num(id), Num(3)});
    ASSERT_EQ(read.value.kind, KV_STR);
    EXPECT_EQ(std::string(read.value.text, read.value.len), "AT\\x0d");
    // A byte from 128 up crosses as itself.
    Called high = Call("SendCom", {Num(id), Str("\xe9")});
    EXPECT_EQ(high.value.num, 1);
    Called back = Call("ReadCom", {Num(id), Num(1)});
    EXPECT_EQ(std::string(back.value.text, back.value.len), "\\xe9");
    EXPECT_EQ(Call("CloseCom", {Num(id)}).value.num, 0);
    EXPECT_EQ(kv_calc_close(), 1);
}

TEST_F(BridgeTest, AnOmittedArgumentIsAMissingRecord) {
    // As in xlsheet: ComTimeOut() answers the timeout and leaves it as it was.
    Called before = Call("ComTimeOut", {Missing()});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.value.num, 2000);
    EXPECT_EQ(Call("ComTimeOut", {Num(100)}).value.num, 2000);
    EXPECT_TRUE(IsValueError(Call("SetEOLChar", {Missing()}).value));
    EXPECT_EQ(kv_calc_close(), 1);
}

TEST_F(BridgeTest, WhatNoRecordCarriesIsRefusedByTheBridge) {
    struct Case {
        const char* what;
        KvValue value;
    };
    KvValue tooLong = Str(std::string(255, 'x'));
    tooLong.len = 256;
    KvValue unknown{};
    unknown.kind = 99;
    for (const Case& c : {Case{"a text of 256 bytes", tooLong}, Case{"an unknown kind", unknown}}) {
        Called called = Call("SendCom", {Num(0), c.value});
        EXPECT_EQ(called.status, -1) << c.what;
        EXPECT_TRUE(IsValueError(called.value)) << c.what;
    }
    Called unregistered = Call("NoSuchFunction", {});
    EXPECT_EQ(unregistered.status, 0);
    EXPECT_EQ(unregistered.value.kind, KV_ERR);
    EXPECT_EQ(unregistered.value.err, 29);  // #NAME?, which the component shows as #VALUE!
    EXPECT_EQ(kv_calc_close(), 1);
}

std::vector<std::string> shown;
Called nested;

void RecordingHandler(const char* caption, const char*, uint16_t) {
    shown.push_back(caption);
    // The office's event loop runs while the box is open and may calculate again.
    nested = Call("ComTimeOut", {Num(5)});
}

TEST_F(BridgeTest, BoxesGoToTheFileAndTheHandlerInOrderAndACallFromABoxIsRefused) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("korvane-bridge-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string file = (dir / "boxes.jsonl").string();
    setenv("KORVANE_BOX_FILE", file.c_str(), 1);
    kv_calc_set_box_handler(RecordingHandler);
    Called open = Call("OpenMode", {Str("NOSUCH:9600,n,8,1")});
    EXPECT_EQ(open.status, 0);
    EXPECT_TRUE(IsValueError(open.value));
    EXPECT_EQ(shown, (std::vector<std::string>{"OpenComm", "Reason for Error"}));
    EXPECT_EQ(nested.status, -1);
    EXPECT_TRUE(IsValueError(nested.value));
    // The refused call changed nothing: the timeout is still the first one.
    EXPECT_EQ(Call("ComTimeOut", {Num(100)}).value.num, 2000);

    std::ifstream in(file);
    std::vector<std::string> lines;  // the boxes (a note of the driver's reason may follow them)
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("{\"box\":")) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"caption\":\"OpenComm\",\"text\":\"Cannot open Communications to: NOSUCH\",\"style\":48"),
              std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"caption\":\"Reason for Error\""), std::string::npos) << lines[1];
    EXPECT_EQ(kv_calc_close(), 1);
    std::filesystem::remove_all(dir);
}

TEST_F(BridgeTest, TheDriversReasonFollowsTheBoxesOfTheCall) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("korvane-bridge-notes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string file = (dir / "boxes.jsonl").string();
    setenv("KORVANE_BOX_FILE", file.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(IsValueError(Call("OpenMode", {Str("/dev/nosuchtty:9600,n,8,1")}).value));
    std::string err = testing::internal::GetCapturedStderr();
    std::size_t box = err.find("+--[ Reason for Error ]");
    std::size_t note = err.find("korvane: /dev/nosuchtty: does not exist");
    ASSERT_NE(note, std::string::npos) << err;
    EXPECT_LT(box, note) << err;
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "{\"note\":{\"device\":\"/dev/nosuchtty\",\"text\":\"does not exist\"}}");
    EXPECT_EQ(kv_calc_close(), 1);
    std::filesystem::remove_all(dir);
}

// A ComID that names no open port reads as an empty text, as it always has, and the call says once
// why, however long it polled the port.
TEST_F(BridgeTest, ACallOnAPortNotOpenSaysSoOnce) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("korvane-bridge-notopen-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string file = (dir / "boxes.jsonl").string();
    setenv("KORVANE_BOX_FILE", file.c_str(), 1);
    EXPECT_EQ(Call("ComTimeOut", {Num(50)}).value.num, 2000);
    testing::internal::CaptureStderr();
    Called read = Call("ReadCom", {Num(5), Num(1)});
    Called count = Call("cbInQue", {Num(5)});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read.value.kind, KV_STR);
    EXPECT_EQ(read.value.len, 0u);
    EXPECT_EQ(count.value.num, 0);
    EXPECT_EQ(err, "korvane: port 5 is not open\nkorvane: port 5 is not open\n");
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, std::vector<std::string>(2, "{\"note\":{\"text\":\"port 5 is not open\"}}"));
    EXPECT_EQ(kv_calc_close(), 1);
    std::filesystem::remove_all(dir);
}

TEST_F(BridgeTest, TheEndClosesPortsLeftOpenAndLaterCallsGiveValueErrors) {
    ASSERT_EQ(Call("OpenMode", {Str("LOOP2:9600,n,8,1")}).value.kind, KV_INT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kv_calc_close(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("korvane: the sheet left port 0 open; closed at exit"), std::string::npos) << err;
    EXPECT_EQ(err.find("ledger:"), std::string::npos) << err;
    Called after = Call("ComTimeOut", {Num(1)});
    EXPECT_EQ(after.status, -1);
    EXPECT_TRUE(IsValueError(after.value));
    EXPECT_EQ(kv_calc_close(), 1);  // a second end does nothing
}

TEST(BridgeLoad, AnAddInThatCannotBeLoadedGivesValueErrorsAndSaysWhy) {
    kv_calc_set_addin("/nonexistent/korvane.xll");
    testing::internal::CaptureStderr();
    Called first = Call("OpenMode", {Str("LOOP1:9600,n,8,1")});
    Called second = Call("OpenMode", {Str("LOOP1:9600,n,8,1")});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.status, -1);
    EXPECT_TRUE(IsValueError(first.value));
    EXPECT_EQ(second.status, -1);
    EXPECT_NE(err.find("korvane: cannot load the add-in /nonexistent/korvane.xll"), std::string::npos) << err;
    EXPECT_EQ(kv_calc_close(), 1);
}

// The office has no command line: the port map comes from KORVANE_PORTS, and a malformed one is
// said on standard error and gives every function #VALUE! (a name it meant to map opens nothing).
TEST_F(BridgeTest, ThePortMapComesFromTheEnvironment) {
    setenv("KORVANE_PORTS", "METER=LOOP6", 1);
    Called open = Call("OpenMode", {Str("meter:9600,n,8,1")});
    ASSERT_EQ(open.status, 0);
    ASSERT_EQ(open.value.kind, KV_INT);
    // LOOP6 is taken now, under the name METER.
    Called again = Call("OpenMode", {Str("LOOP6:9600,n,8,1")});
    EXPECT_TRUE(IsValueError(again.value));
    Call("CloseCom", {Num(open.value.num)});
    unsetenv("KORVANE_PORTS");
}

TEST_F(BridgeTest, AMalformedPortMapGivesValueErrorsAndSaysWhy) {
    setenv("KORVANE_PORTS", "COM3=rfc2217://127.0.0.1", 1);
    ::testing::internal::CaptureStderr();
    Called open = Call("OpenMode", {Str("COM3:9600,n,8,1")});
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("KORVANE_PORTS");
    EXPECT_TRUE(IsValueError(open.value));
    EXPECT_NE(err.find("korvane: KORVANE_PORTS: malformed entry 'COM3=rfc2217://127.0.0.1': the port is missing"),
              std::string::npos)
        << err;
}

// A document's replay://PATH with a relative PATH reads the recording beside the document, wherever
// the office runs; a document saved elsewhere reads from its new folder, one never saved says why,
// and one the office never told of reads the office's working directory.
TEST_F(BridgeTest, ADocumentsRelativeRecordingIsReadFromItsFolder) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("korvane-bridge-folders-" + std::to_string(::getpid()));
    for (const char* name : {"a", "b", "c", "office"}) {
        fs::create_directories(dir / name);
        std::ofstream(dir / name / "scale.csv") << "time (UTC),ms,scale,note\nx,0,from " << name << ",\n";
    }
    fs::path here = fs::current_path();
    fs::current_path(dir / "office");
    auto open = [](int32_t document) {
        KvValue mode = Str("replay://scale.csv:9600,n,8,1");
        Called c{};
        c.status = kv_calc_call_in(document, "OPENMODE", &mode, 1, &c.value);
        return c;
    };
    auto line = [](int32_t document, const KvValue& port) {
        KvValue args[2] = {Num(port.num), Num(100)};
        Called c{};
        c.status = kv_calc_call_in(document, "READCOMLINE", args, 2, &c.value);
        return std::string(c.value.text, c.value.len);
    };
    kv_calc_document_folder(1, (dir / "a").c_str());
    kv_calc_document_folder(2, (dir / "b").c_str());
    kv_calc_document_folder(3, "");
    struct Case {
        int32_t document;
        const char* line;  // null: refused
    };
    const std::vector<Case> cases = {{1, "from a"}, {2, "from b"}, {4, "from office"}, {3, nullptr}};
    std::vector<KvValue> ports;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        testing::internal::CaptureStderr();
        Called opened = open(c.document);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.line == nullptr) {
            EXPECT_TRUE(IsValueError(opened.value));
            EXPECT_NE(err.find("korvane: replay://scale.csv: the recording's path scale.csv is relative, and the "
                               "sheet has no folder yet (it was never saved): save it, or give the full path"),
                      std::string::npos)
                << err;
            continue;
        }
        ASSERT_EQ(opened.value.kind, KV_INT) << err;
        EXPECT_EQ(line(c.document, opened.value), c.line);
        ports.push_back(opened.value);
    }
    // Saved into c since: its OpenMode, calculated again, opens c's recording in place of a's; b's is
    // still the other document's.
    kv_calc_document_folder(1, (dir / "c").c_str());
    Called again = open(1);
    ASSERT_EQ(again.value.kind, KV_INT);
    EXPECT_EQ(line(1, again.value), "from c");
    kv_calc_document_folder(1, (dir / "b").c_str());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(IsValueError(open(1).value));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("already open"), std::string::npos);
    for (int32_t document : {1, 2, 3, 4}) kv_calc_close_document(document);
    EXPECT_EQ(kv_calc_close(), 1);
    fs::current_path(here);
    fs::remove_all(dir);
}

}  // namespace
