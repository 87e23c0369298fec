// The ports each Calc document owns, through the bridge's C interface as the component calls it: a
// document's OpenMode of a device it holds opens it again, another document meets the claim, a closed
// document's ports are closed (after the running call when one runs), and a port that hangs up is
// refused, its document named for calculating again, and opened again once its device is back.
// Each test runs in a process of its own (ctest), so each starts with the add-in not yet loaded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "calc/bridge.h"
#include "tests/calc/values.h"

namespace {

namespace fs = std::filesystem;

using kv::test::Num;
using kv::test::Str;

constexpr int32_t kSheet = 7;  // documents as the office numbers them
constexpr int32_t kOther = 8;

KvValue CallIn(int32_t document, const char* function, std::vector<KvValue> args) {
    KvValue value{};
    EXPECT_EQ(kv_calc_call_in(document, function, args.data(), static_cast<int32_t>(args.size()), &value), 0);
    return value;
}

bool IsValueError(const KvValue& v) { return v.kind == KV_ERR && v.err == 15; }

std::vector<std::string> boxes;
void RecordBox(const char* caption, const char*, uint16_t) { boxes.emplace_back(caption); }

std::vector<int32_t> Watch() {
    int32_t found[8];
    int32_t count = kv_calc_watch(found, 8);
    return std::vector<int32_t>(found, found + count);
}

class DocumentPortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv_calc_set_addin(KORVANE_XLL);
        kv_calc_set_box_handler(RecordBox);
        boxes.clear();
    }
};

TEST_F(DocumentPortsTest, ADocumentOpensItsOwnDeviceAgainWhereAnotherMeetsTheClaim) {
    KvValue first = CallIn(kSheet, "OPENMODE", {Str("LOOP3:9600,n,8,1")});
    ASSERT_EQ(first.kind, KV_INT);
    // The same document calculated again (a hard recalculation, the document loaded again).
    KvValue again = CallIn(kSheet, "OPENMODE", {Str("LOOP3:9600,n,8,1")});
    ASSERT_EQ(again.kind, KV_INT) << "the document met its own port's claim";
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(CallIn(kSheet, "SENDCOM", {Num(again.num), Str("ok")}).num, 2);
    // Another document, or a call from none, meets the claim as a second program would.
    EXPECT_TRUE(IsValueError(CallIn(kOther, "OPENMODE", {Str("LOOP3:9600,n,8,1")})));
    KvValue none{};
    KvValue mode = Str("LOOP3:9600,n,8,1");
    ASSERT_EQ(kv_calc_call("OPENMODE", &mode, 1, &none), 0);
    EXPECT_TRUE(IsValueError(none));
    EXPECT_EQ(boxes, (std::vector<std::string>{"OpenComm", "Reason for Error", "OpenComm", "Reason for Error"}));
    // The port the document holds still works: the old one was closed, not the new one.
    EXPECT_EQ(CallIn(kSheet, "SENDCOM", {Num(again.num), Str("ok")}).num, 2);
}

TEST_F(DocumentPortsTest, AClosedDocumentsPortsAreClosedAndNoOtherDocuments) {
    KvValue mine = CallIn(kSheet, "OPENMODE", {Str("LOOP3:9600,n,8,1")});
    KvValue theirs = CallIn(kOther, "OPENMODE", {Str("LOOP4:9600,n,8,1")});
    ASSERT_EQ(mine.kind, KV_INT);
    ASSERT_EQ(theirs.kind, KV_INT);
    EXPECT_EQ(kv_calc_close_document(kSheet), 1);
    KvValue taken = CallIn(kOther, "OPENMODE", {Str("LOOP3:9600,n,8,1")});
    EXPECT_EQ(taken.kind, KV_INT) << "the closed document's port is still open";
    EXPECT_EQ(CallIn(kOther, "SENDCOM", {Num(theirs.num), Str("ok")}).num, 2) << "the other document lost its port";
    EXPECT_TRUE(boxes.empty());
}

TEST_F(DocumentPortsTest, ADocumentClosedDuringACallHasItsPortsClosedWhenTheCallEnds) {
    ASSERT_EQ(CallIn(kSheet, "OPENMODE", {Str("LOOP3:9600,n,8,1")}).kind, KV_INT);
    // A box's event loop closes the document while the call that showed the box is running.
    static int32_t closedNow = -1;
    kv_calc_set_box_handler([](const char* caption, const char*, uint16_t) {
        boxes.emplace_back(caption);
        if (closedNow < 0) closedNow = kv_calc_close_document(kSheet);
    });
    EXPECT_TRUE(IsValueError(CallIn(kSheet, "OPENMODE", {Str("NOSUCH:9600,n,8,1")})));
    EXPECT_EQ(closedNow, 0) << "closed under the running call";
    EXPECT_EQ(CallIn(kOther, "OPENMODE", {Str("LOOP3:9600,n,8,1")}).kind, KV_INT) << "not closed after the call";
}

// The far end of a pseudo-terminal reached through a link, as /dev/serial/by-id/ leads to an adapter.
// (A link left behind could lead to another program's pseudo-terminal of the same number.)
class Adapter {
public:
    explicit Adapter(const std::string& link) : link_(link) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        std::string fresh = link + ".new";
        fs::remove(fresh);
        fs::create_symlink(ptsname(master_), fresh);
        fs::rename(fresh, link);
    }
    ~Adapter() { Pull(); }
    bool Ok() const { return master_ >= 0; }
    // The slave hangs up, and the link goes with the adapter, as udev's does.
    void Pull() {
        if (master_ < 0) return;
        fs::remove(link_);
        close(master_);
        master_ = -1;
    }

private:
    std::string link_;
    int master_ = -1;
};

TEST_F(DocumentPortsTest, APortThatHungUpIsRefusedUntilItsDeviceIsBack) {
    std::string dir = (fs::temp_directory_path() / "korvane-documents-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string link = dir + "/usb-Meter_1234-if00";
    std::string mode = link + ":9600,n,8,1";
    {
        Adapter first(link);
        ASSERT_TRUE(first.Ok());
        KvValue port = CallIn(kSheet, "OPENMODE", {Str(mode)});
        ASSERT_EQ(port.kind, KV_INT);
        first.Pull();
        // The driver notices the hang-up on its own thread; CBINQUE shows no box either way. Waited
        // for as an end state: the bridge refusing the port.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!IsValueError(CallIn(kSheet, "CBINQUE", {Num(port.num)})))
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the hang-up was never found";
        std::size_t shown = boxes.size();
        EXPECT_EQ(shown, 0u);
        for (const char* function : {"SENDCOM", "READCOMLINE", "CBINQUE", "FLUSHINQUE"}) {
            std::vector<KvValue> args{Num(port.num)};
            if (std::strcmp(function, "SENDCOM") == 0) args.push_back(Str("q\r"));
            if (std::strcmp(function, "READCOMLINE") == 0) args.push_back(Num(20));
            EXPECT_TRUE(IsValueError(CallIn(kSheet, function, args))) << function;
        }
        EXPECT_EQ(boxes.size(), shown) << "boxes after the first: " << ::testing::PrintToString(boxes);
        EXPECT_EQ(Watch(), std::vector<int32_t>{kSheet}) << "the document is to be calculated again";
        EXPECT_TRUE(Watch().empty()) << "once";
        // Calculated again while the device is away: an error, and nothing shown.
        EXPECT_TRUE(IsValueError(CallIn(kSheet, "OPENMODE", {Str(mode)})));
        EXPECT_EQ(boxes.size(), shown);
        EXPECT_TRUE(Watch().empty());
    }
    Adapter second(link);
    ASSERT_TRUE(second.Ok());
    EXPECT_EQ(Watch(), std::vector<int32_t>{kSheet}) << "the device is back";
    KvValue again = CallIn(kSheet, "OPENMODE", {Str(mode)});
    EXPECT_EQ(again.kind, KV_INT);
    EXPECT_EQ(CallIn(kSheet, "SENDCOM", {Num(again.num), Str("q\r")}).num, 2);
    EXPECT_TRUE(Watch().empty());
    fs::remove_all(dir);
}

}  // namespace

namespace {

// A replay's device runs past its "replay://" (the mode text's first ':'): two recordings a
// document replays are two devices, and opening the second leaves the first open.
TEST_F(DocumentPortsTest, TwoReplaysOfADocumentAreTwoDevices) {
    fs::path dir = fs::temp_directory_path() / ("korvane-replays-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const char* name : {"a.csv", "b.csv"}) {
        FILE* file = std::fopen((dir / name).c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("time (UTC),ms,scale,note\r\nx,1,ST,\r\n", file);
        std::fclose(file);
    }
    std::string a = "replay://" + (dir / "a.csv").string() + "?echo=1:9600,n,8,1";
    std::string b = "replay://" + (dir / "b.csv").string() + ":9600,n,8,1";
    KvValue first = CallIn(kSheet, "OPENMODE", {Str(a.c_str())});
    KvValue second = CallIn(kSheet, "OPENMODE", {Str(b.c_str())});
    ASSERT_EQ(first.kind, KV_INT);
    ASSERT_EQ(second.kind, KV_INT);
    EXPECT_NE(first.num, second.num);
    EXPECT_EQ(CallIn(kSheet, "SENDCOM", {Num(first.num), Str("ok")}).num, 2) << "the first replay was closed";
    EXPECT_TRUE(boxes.empty());
    fs::remove_all(dir);
}

}  // namespace

namespace {

// A pseudo-terminal whose far end the test holds: what the port's settings are (the master reads the
// slave's termios), and bytes the device sends.
class Peer {
public:
    Peer() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    }
    ~Peer() {
        if (master_ >= 0) close(master_);
    }
    const std::string& Path() const { return path_; }
    void Send(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Whether the port on the slave side has been closed, within `ms`.
    bool Closed(int ms) const {
        pollfd hangUp{master_, POLLIN, 0};
        return poll(&hangUp, 1, ms) == 1 && (hangUp.revents & POLLHUP) != 0;
    }
    termios Settings() const {
        termios settings{};
        tcgetattr(master_, &settings);
        return settings;
    }

private:
    int master_ = -1;
    std::string path_;
};

// CBINQUE until it shows `count` bytes waiting: the driver's thread takes them from the line.
void WaitQueued(double comId, double count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (CallIn(kSheet, "CBINQUE", {Num(comId)}).num != count)
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never " << count << " bytes waiting";
}

// Calc calculates an OpenMode cell again whenever it likes (a hard recalculation, a sheet inserted):
// the same mode text is the same port, its queue and capture untouched.
TEST_F(DocumentPortsTest, TheSameModeTextAgainIsThePortAsItIs) {
    Peer peer;
    ASSERT_FALSE(peer.Path().empty());
    std::string mode = peer.Path() + ":9600,n,8,1";
    KvValue port = CallIn(kSheet, "OPENMODE", {Str(mode)});
    ASSERT_EQ(port.kind, KV_INT);
    int32_t capture = kv_calc_capture_open(static_cast<int32_t>(port.num));
    ASSERT_GE(capture, 0);
    peer.Send("12\r\n");
    WaitQueued(port.num, 4);
    for (int again = 0; again < 2; ++again) {
        KvValue same = CallIn(kSheet, "OPENMODE", {Str(mode)});
        ASSERT_EQ(same.kind, KV_INT);
        EXPECT_EQ(same.num, port.num);
    }
    EXPECT_EQ(CallIn(kSheet, "CBINQUE", {Num(port.num)}).num, 4) << "the queue was dropped";
    EXPECT_GE(kv_calc_capture_poll(capture), 1) << "the capture ended with the port";
    KvValue line{};
    double ms = 0;
    int32_t cut = 0;
    ASSERT_EQ(kv_calc_capture_next(capture, &line, &ms, &cut), 1);
    EXPECT_EQ(std::string(line.text, line.len), "12");
    kv_calc_capture_close(capture);
    EXPECT_TRUE(boxes.empty()) << ::testing::PrintToString(boxes);
}

// A changed mode text for the device a document holds: its settings on the open port, its queue
// kept; settings the port cannot take are the add-in's OpenMode's to refuse, with its box.
TEST_F(DocumentPortsTest, AChangedModeTextAppliesItsSettingsToTheOpenPort) {
    Peer peer;
    ASSERT_FALSE(peer.Path().empty());
    KvValue port = CallIn(kSheet, "OPENMODE", {Str(peer.Path() + ":9600,n,8,1")});
    ASSERT_EQ(port.kind, KV_INT);
    termios before = peer.Settings();
    EXPECT_EQ(cfgetospeed(&before), B9600);
    peer.Send("ab");
    WaitQueued(port.num, 2);
    KvValue changed = CallIn(kSheet, "OPENMODE", {Str(peer.Path() + ":19200,n,8,2")});
    ASSERT_EQ(changed.kind, KV_INT);
    EXPECT_EQ(changed.num, port.num);
    termios settings = peer.Settings();
    EXPECT_EQ(cfgetospeed(&settings), B19200);
    EXPECT_NE(settings.c_cflag & CSTOPB, 0u);  // (a pseudo-terminal keeps no parity or data size)
    EXPECT_EQ(CallIn(kSheet, "CBINQUE", {Num(port.num)}).num, 2) << "the queue was dropped";
    EXPECT_TRUE(boxes.empty()) << ::testing::PrintToString(boxes);

    EXPECT_TRUE(IsValueError(CallIn(kSheet, "OPENMODE", {Str(peer.Path() + ":9600,q,8,1")})));
    EXPECT_EQ(boxes, std::vector<std::string>{"BuildCommDCB"});
    EXPECT_EQ(CallIn(kSheet, "OPENMODE", {Str(peer.Path() + ":9600,n,8,1")}).kind, KV_INT)
        << "the refused text left the port open";
}

// An OpenMode cell that opened another device: the port it showed before is closed once the office
// says no cell shows it, and only the document's own port; the device is free again.
TEST_F(DocumentPortsTest, ThePortACellHeldBeforeAnotherDeviceIsReleased) {
    Peer peer;
    ASSERT_FALSE(peer.Path().empty());
    KvValue old = CallIn(kSheet, "OPENMODE", {Str(peer.Path() + ":9600,n,8,1")});
    ASSERT_EQ(old.kind, KV_INT);
    KvValue other = CallIn(kSheet, "OPENMODE", {Str("LOOP3:9600,n,8,1")});
    ASSERT_EQ(other.kind, KV_INT);
    ASSERT_NE(other.num, old.num);
    EXPECT_FALSE(peer.Closed(0)) << "another device of the document closed the port by itself";

    EXPECT_EQ(kv_calc_release_port(kOther, static_cast<int32_t>(old.num)), 0) << "another document's port";
    EXPECT_EQ(kv_calc_release_port(kSheet, -1), 0);
    EXPECT_FALSE(peer.Closed(0));
    EXPECT_EQ(kv_calc_release_port(kSheet, static_cast<int32_t>(old.num)), 1);
    EXPECT_TRUE(peer.Closed(5000)) << "the peer still sees its port open";
    EXPECT_EQ(kv_calc_release_port(kSheet, static_cast<int32_t>(old.num)), 0) << "released twice";

    EXPECT_EQ(CallIn(kOther, "OPENMODE", {Str(peer.Path() + ":9600,n,8,1")}).kind, KV_INT)
        << "the device is still held";
    EXPECT_EQ(CallIn(kSheet, "SENDCOM", {Num(other.num), Str("ok")}).num, 2) << "the cell's new port was closed";
    EXPECT_TRUE(boxes.empty()) << ::testing::PrintToString(boxes);
}

// A release while a call of the add-in runs (a box's event loop) does nothing, for the office to try
// again after the call.
TEST_F(DocumentPortsTest, AReleaseDuringACallWaitsForItsEnd) {
    KvValue port = CallIn(kSheet, "OPENMODE", {Str("LOOP3:9600,n,8,1")});
    ASSERT_EQ(port.kind, KV_INT);
    static int32_t comId = -1;
    static int32_t during = 2;
    comId = static_cast<int32_t>(port.num);
    kv_calc_set_box_handler([](const char* caption, const char*, uint16_t) {
        boxes.emplace_back(caption);
        if (during == 2) during = kv_calc_release_port(kSheet, comId);
    });
    EXPECT_TRUE(IsValueError(CallIn(kSheet, "OPENMODE", {Str("NOSUCH:9600,n,8,1")})));
    EXPECT_EQ(during, -1);
    EXPECT_EQ(CallIn(kSheet, "SENDCOM", {Num(port.num), Str("ok")}).num, 2) << "released under the call";
    EXPECT_EQ(kv_calc_release_port(kSheet, comId), 1);
}

// The watch names the port whose OpenMode cell is to be calculated again, by the ComID the cell
// shows: at the hang-up, and once the device is back.
TEST_F(DocumentPortsTest, TheWatchNamesThePortThatHungUpAndCameBack) {
    std::string dir = (fs::temp_directory_path() / "korvane-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string link = dir + "/usb-Meter_1234-if00";
    KvValue other = CallIn(kSheet, "OPENMODE", {Str("LOOP4:9600,n,8,1")});
    ASSERT_EQ(other.kind, KV_INT);
    auto watch = [] {
        KvRecalculation found[8];
        int32_t count = kv_calc_watch_ports(found, 8);
        std::vector<std::pair<int32_t, int32_t>> ports;
        for (int32_t i = 0; i < count; ++i) ports.emplace_back(found[i].document, found[i].comId);
        return ports;
    };
    KvValue port{};
    {
        Adapter first(link);
        ASSERT_TRUE(first.Ok());
        port = CallIn(kSheet, "OPENMODE", {Str(link + ":9600,n,8,1")});
        ASSERT_EQ(port.kind, KV_INT);
        first.Pull();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!IsValueError(CallIn(kSheet, "CBINQUE", {Num(port.num)})))
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the hang-up was never found";
        using Ports = std::vector<std::pair<int32_t, int32_t>>;
        EXPECT_EQ(watch(), (Ports{{kSheet, static_cast<int32_t>(port.num)}}));
        EXPECT_TRUE(IsValueError(CallIn(kSheet, "OPENMODE", {Str(link + ":9600,n,8,1")})));
        EXPECT_TRUE(watch().empty());
    }
    Adapter second(link);
    ASSERT_TRUE(second.Ok());
    EXPECT_EQ(watch(), (std::vector<std::pair<int32_t, int32_t>>{{kSheet, static_cast<int32_t>(port.num)}}));
    EXPECT_EQ(CallIn(kSheet, "OPENMODE", {Str(link + ":9600,n,8,1")}).kind, KV_INT);
    EXPECT_EQ(CallIn(kSheet, "OPENMODE", {Str("LOOP4:9600,n,8,1")}).num, other.num) << "the other port";
    fs::remove_all(dir);
}

}  // namespace

namespace {

// The driver's reason for a device another document holds names that document, as the office calls it.
TEST_F(DocumentPortsTest, TheReasonForADeviceHeldNamesTheDocumentThatHoldsIt) {
    static std::vector<std::string> reasons;
    kv_calc_set_box_handler([](const char* caption, const char*, uint16_t) {
        boxes.emplace_back(caption);
        reasons.emplace_back(kv_calc_box_reason());
    });
    kv_calc_name_document(kSheet, "meter.ods");
    KvValue port = CallIn(kSheet, "OPENMODE", {Str("LOOP5:9600,n,8,1")});
    ASSERT_EQ(port.kind, KV_INT);
    EXPECT_TRUE(IsValueError(CallIn(kOther, "OPENMODE", {Str("LOOP5:9600,n,8,1")})));
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.front(), "LOOP5: already open in this program, as port " +
                                   std::to_string(static_cast<int>(port.num)) + " of the document meter.ods");
}

}  // namespace
