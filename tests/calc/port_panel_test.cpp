// The ports panel's text through the bridge's C interface: each port a document holds with its
// figures, the last box of a call on it with the driver's reason, a capture that reads it, a port
// closed kept as closed, an OpenMode refused kept under its device, and a closed document's rows gone.
// Each test runs in a process of its own (ctest), so each starts with the add-in not yet loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "calc/bridge.h"
#include "tests/calc/values.h"

namespace {

using kv::test::Num;
using kv::test::Str;

constexpr int32_t kSheet = 7;
constexpr int32_t kOther = 8;

KvValue CallIn(int32_t document, const char* function, std::vector<KvValue> args) {
    KvValue value{};
    EXPECT_EQ(kv_calc_call_in(document, function, args.data(), static_cast<int32_t>(args.size()), &value), 0);
    return value;
}

void NoBox(const char*, const char*, uint16_t) {}

// The panel's rows, each split at its tabs.
std::vector<std::vector<std::string>> Rows() {
    int32_t size = kv_calc_ports(nullptr, 0);
    EXPECT_GE(size, 0);
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    EXPECT_EQ(kv_calc_ports(text.data(), size + 1), size);
    text.resize(static_cast<std::size_t>(size));
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        EXPECT_EQ(fields.size(), 12u) << line;
        rows.push_back(fields);
    }
    return rows;
}

enum Field { kDocument, kComId, kDevice, kMode, kState, kRead, kWritten, kQueued, kQueueSize, kError, kReason, kUse };

TEST(PortPanelTest, ShowsEachPortsFiguresItsLastBoxAndWhatBecameOfIt) {
    kv_calc_set_addin(KORVANE_XLL);
    kv_calc_set_box_handler(NoBox);
    EXPECT_TRUE(Rows().empty()) << "before the add-in is open";
    const std::string mode = "LOOP3:115200,n,8,1,xon=on";
    KvValue port = CallIn(kSheet, "OPENMODE", {Str(mode)});
    ASSERT_EQ(port.kind, KV_INT);
    KvValue other = CallIn(kOther, "OPENMODE", {Str("LOOP4:9600,n,8,1")});
    ASSERT_EQ(other.kind, KV_INT);
    CallIn(kSheet, "COMTIMEOUT", {Num(50)});
    ASSERT_EQ(CallIn(kSheet, "SENDCOM", {Num(port.num), Str("12345\r")}).num, 6);
    // The line loops back: read 3 of it once it is there.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CallIn(kSheet, "CBINQUE", {Num(port.num)}).num < 6)
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    KvValue read = CallIn(kSheet, "READCOM", {Num(port.num), Num(3)});
    ASSERT_EQ(std::string(read.text, read.len), "123");

    auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][kDocument], std::to_string(kSheet));
    EXPECT_EQ(rows[0][kComId], std::to_string(static_cast<int>(port.num)));
    EXPECT_EQ(rows[0][kDevice], "LOOP3");
    EXPECT_EQ(rows[0][kMode], mode);
    EXPECT_EQ(rows[0][kState], "open");
    EXPECT_EQ(rows[0][kRead], "3");
    EXPECT_EQ(rows[0][kWritten], "6");
    EXPECT_EQ(rows[0][kQueued], "3");
    EXPECT_EQ(rows[0][kQueueSize], "2048");
    EXPECT_EQ(rows[0][kError], "");
    EXPECT_EQ(rows[1][kDocument], std::to_string(kOther));
    EXPECT_EQ(rows[1][kDevice], "LOOP4");

    // Nothing reads the loop: its receive queue fills, XON/XOFF stops the line, and a send times out.
    std::string chunk(250, 'x');
    KvValue sent{};
    for (int i = 0; i < 40; ++i) {
        sent = CallIn(kSheet, "SENDCOM", {Num(port.num), Str(chunk)});
        if (sent.kind == KV_ERR) break;
    }
    ASSERT_EQ(sent.kind, KV_ERR) << "no send timed out";
    rows = Rows();
    EXPECT_EQ(rows[0][kError], "SendCom Error!: Timeout Writing to device!");
    KvValue queued = CallIn(kSheet, "CBINQUE", {Num(port.num)});
    EXPECT_GT(queued.num, 1000);
    EXPECT_EQ(rows[0][kQueued], std::to_string(static_cast<int>(queued.num)));
    EXPECT_EQ(rows[1][kError], "") << "a box of one port is not another's";
    int32_t capture = kv_calc_capture_open(static_cast<int32_t>(port.num));
    ASSERT_GE(capture, 0);
    EXPECT_EQ(Rows()[0][kUse], "capture");
    kv_calc_capture_close(capture);
    EXPECT_EQ(Rows()[0][kUse], "");

    ASSERT_EQ(CallIn(kSheet, "CLOSECOM", {Num(port.num)}).num, 0);
    rows = Rows();
    EXPECT_EQ(rows[0][kState], "closed");
    EXPECT_EQ(rows[0][kComId], "-1");
    EXPECT_EQ(rows[0][kRead], "3") << "a closed port keeps the figures it had";
    EXPECT_EQ(rows[0][kQueued], "0");
    EXPECT_EQ(rows[0][kError], "SendCom Error!: Timeout Writing to device!");

    // An OpenMode refused: a row of its device, with the box and the driver's reason.
    EXPECT_EQ(CallIn(kSheet, "OPENMODE", {Str("NOSUCH:9600,n,8,1")}).kind, KV_ERR);
    rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2][kDevice], "NOSUCH");
    EXPECT_EQ(rows[2][kState], "closed");
    EXPECT_EQ(rows[2][kError], "Reason for Error: The Device identifier (NOSUCH) is invalid or unsupported!");
    EXPECT_NE(rows[2][kReason].find("NOSUCH: no device of that name"), std::string::npos)
        << "the first box's reason stays with the second: " << rows[2][kReason];
    EXPECT_EQ(CallIn(kSheet, "OPENMODE", {Str("NOSUCH:9600,n,8,1")}).kind, KV_ERR);

    EXPECT_EQ(kv_calc_close_document(kSheet), 1);
    rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][kDocument], std::to_string(kOther));
    EXPECT_EQ(kv_calc_close(), 1);
}

}  // namespace
