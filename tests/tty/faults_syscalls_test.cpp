// Every system call the terminal driver makes, made to fail in turn with an errno that call really
// gives (through the driver's replaceable table): OpenComm answers the code of what went wrong and
// leaves nothing open or claimed; each worksheet transfer ends within its timeout with its result, its
// error or the data it had, and keeps no descriptor. A call merely interrupted by a signal changes
// nothing at all.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/tty/pty.h"

namespace kv::test {
namespace {

using kv::host::Value;
namespace sys = kv::comm::sys;

enum class Kind { Open, Close, Read, Write, Ioctl, GetAttr, SetAttr, Flush, Lock, Poll, FileStat, PathStat };

const char* Name(Kind k) {
    static const char* const kNames[] = {"open",  "close", "read",  "write", "ioctl", "tcgetattr",
                                         "tcsetattr", "tcflush", "flock", "poll", "fstat", "stat"};
    return kNames[static_cast<int>(k)];
}

// What each call gives when the device fails under it, when memory or descriptors run out, and when
// what is there is no terminal. A call the class has no errno for fails as the device failing.
using ErrnoClass = int (*)(Kind);
int DeviceFails(Kind k) {
    switch (k) {
        case Kind::Open: return EBUSY;
        case Kind::Lock: return EWOULDBLOCK;  // another process holds the device
        case Kind::PathStat: return EACCES;
        default: return EIO;
    }
}
int NoResources(Kind k) { return k == Kind::Open ? EMFILE : ENOMEM; }
int NoTerminal(Kind k) {
    switch (k) {
        case Kind::PathStat:
        case Kind::Open: return ENOENT;
        case Kind::GetAttr:
        case Kind::Ioctl: return ENOTTY;
        default: return EIO;
    }
}
int Interrupted(Kind) { return EINTR; }

// The code OpenComm owes a failure of this errno: missing or no terminal, no memory, or the device
// cannot be had.
int16_t CodeOf(int error) {
    switch (error) {
        case ENOENT:
        case ENOTTY: return IE_BADID;
        case ENOMEM:
        case EMFILE: return IE_MEMORY;
        default: return IE_HARDWARE;
    }
}

// Replaces the whole table: counts every call and fails the one numbered `failAt` (1 = the first
// after Arm). A failed close still releases its descriptor, as Linux does whatever close answers.
class Injector {
public:
    Injector() : saved_(sys::Calls()), savedInline_(sys::InlineIo()) {
        // The calls are counted in the order of this thread's driver calls: the I/O runs inline.
        sys::SetInlineIo(true);
        active_ = this;
        sys::SetCalls(Table());
    }
    ~Injector() {
        sys::SetCalls(saved_);
        active_ = nullptr;
        sys::SetInlineIo(savedInline_);
    }
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    void Arm(unsigned failAt, ErrnoClass errors) {
        armed_ = true;
        failAt_ = failAt;
        failedIndex_ = 0;
        errors_ = errors;
        calls_.clear();
    }
    void Disarm() {
        failAt_ = 0;
        armed_ = false;
    }
    bool Failed() const { return failedIndex_ != 0; }
    Kind FailedKind() const { return calls_.at(failedIndex_ - 1); }
    int FailedErrno() const { return errors_(FailedKind()); }
    // Whether the failed call was the first of its kind (the claiming flock, the terminal check).
    bool FailedFirstOfKind() const {
        for (unsigned i = 0; i + 1 < failedIndex_; ++i) {
            if (calls_[i] == FailedKind()) return false;
        }
        return true;
    }
    std::string Trace() const {
        std::ostringstream out;
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            bool failed = i + 1 == failedIndex_;
            out << (failed ? "[" : "") << Name(calls_[i]) << (failed ? "]" : "") << ' ';
        }
        return out.str();
    }

private:
    // True when this call is the one to fail; errno is then set.
    static bool Fail(Kind kind) {
        Injector* self = active_;
        if (self == nullptr || !self->armed_) return false;
        self->calls_.push_back(kind);
        if (self->calls_.size() != self->failAt_) return false;
        self->failedIndex_ = self->failAt_;
        errno = self->errors_(kind);
        return true;
    }
    static const sys::Table& Real() { return sys::SystemCalls(); }

    static sys::Table Table() {
        sys::Table t{};
        t.open = [](const char* p, int f) { return Fail(Kind::Open) ? -1 : Real().open(p, f); };
        t.close = [](int fd) {
            bool fail = Fail(Kind::Close);
            int error = errno;
            int result = Real().close(fd);
            if (!fail) return result;
            errno = error;
            return -1;
        };
        t.read = [](int fd, void* b, size_t n) -> ssize_t { return Fail(Kind::Read) ? -1 : Real().read(fd, b, n); };
        t.write = [](int fd, const void* b, size_t n) -> ssize_t {
            return Fail(Kind::Write) ? -1 : Real().write(fd, b, n);
        };
        t.ioctl = [](int fd, unsigned long r, void* a) { return Fail(Kind::Ioctl) ? -1 : Real().ioctl(fd, r, a); };
        t.tcgetattr = [](int fd, termios* s) { return Fail(Kind::GetAttr) ? -1 : Real().tcgetattr(fd, s); };
        t.tcsetattr = [](int fd, int w, const termios* s) {
            return Fail(Kind::SetAttr) ? -1 : Real().tcsetattr(fd, w, s);
        };
        t.tcflush = [](int fd, int q) { return Fail(Kind::Flush) ? -1 : Real().tcflush(fd, q); };
        t.flock = [](int fd, int op) { return Fail(Kind::Lock) ? -1 : Real().flock(fd, op); };
        t.poll = [](pollfd* f, nfds_t n, int ms) { return Fail(Kind::Poll) ? -1 : Real().poll(f, n, ms); };
        t.fstat = [](int fd, struct stat* s) { return Fail(Kind::FileStat) ? -1 : Real().fstat(fd, s); };
        t.stat = [](const char* p, struct stat* s) { return Fail(Kind::PathStat) ? -1 : Real().stat(p, s); };
        return t;
    }

    static Injector* active_;
    sys::Table saved_;
    bool savedInline_;
    bool armed_ = false;
    unsigned failAt_ = 0;
    unsigned failedIndex_ = 0;
    ErrnoClass errors_ = DeviceFails;
    std::vector<Kind> calls_;
};
Injector* Injector::active_ = nullptr;

struct Flavour {
    const char* name;
    ErrnoClass errors;
};
const Flavour kFlavours[] = {
    {"device fails", DeviceFails},
    {"no resources", NoResources},
    {"no terminal", NoTerminal},
};

// ----- OpenComm -----

using OpenFaultTest = PtyTest;

TEST_F(OpenFaultTest, EachFailingCallGivesItsCodeAndLeavesNothingBehind) {
    const int descriptors = OpenDescriptors();
    for (const Flavour& flavour : kFlavours) {
        unsigned failAt = 1;
        for (;; ++failAt) {
            Injector inject;
            inject.Arm(failAt, flavour.errors);
            int16_t result = OpenComm(pty.Path().c_str(), 2048, 256);
            inject.Disarm();
            SCOPED_TRACE(std::string(flavour.name) + ": " + inject.Trace() + "-> " + std::to_string(result));
            if (!inject.Failed()) {
                EXPECT_GE(result, 0);
                EXPECT_EQ(CloseComm(result), 0);
                break;
            }
            Kind kind = inject.FailedKind();
            int16_t owed = CodeOf(inject.FailedErrno());
            bool claiming = kind == Kind::PathStat || kind == Kind::Open || kind == Kind::FileStat ||
                            (kind == Kind::Lock && inject.FailedFirstOfKind()) ||
                            (kind == Kind::GetAttr && inject.FailedFirstOfKind());
            if (claiming) {
                // Finding, opening and claiming the device: the errno is the whole story.
                EXPECT_EQ(result, owed);
            } else if (result < 0) {
                // Setting the line up: its own code, or the refused defaults.
                EXPECT_TRUE(result == owed || result == IE_DEFAULT || result == IE_BAUDRATE ||
                            result == IE_BYTESIZE);
            } else if ((Status(result).error & CE_IOE) == 0) {
                // A call the driver may do without (a rate it only remembers): the port works. Else
                // the device failed once open, and the port says so at once.
                EXPECT_EQ(WriteComm(result, "ok", 2), 2);
                EXPECT_EQ(pty.Receive(2, milliseconds(1000)), "ok");
                EXPECT_EQ(CloseComm(result), 0);
            } else {
                EXPECT_EQ(CloseComm(result), 0);
            }
            EXPECT_TRUE(kv::comm::OpenPorts().empty());
            EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor was left open";
            // Nothing stays claimed: the device opens at once.
            int16_t again = OpenComm(pty.Path().c_str(), 2048, 256);
            EXPECT_GE(again, 0);
            CloseComm(again);
            pty.ReceiveFor(milliseconds(0));
        }
        EXPECT_GT(failAt, 8u) << flavour.name << ": OpenComm made fewer calls than finding and claiming take";
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// Every call is made again after a signal, so an interrupted open is an open.
TEST_F(OpenFaultTest, AnInterruptedCallStillOpens) {
    for (unsigned failAt = 1;; ++failAt) {
        Injector inject;
        inject.Arm(failAt, Interrupted);
        int16_t result = OpenComm(pty.Path().c_str(), 2048, 256);
        inject.Disarm();
        SCOPED_TRACE(inject.Trace() + "-> " + std::to_string(result));
        EXPECT_GE(result, 0);
        EXPECT_EQ(CloseComm(result), 0);
        if (!inject.Failed()) break;
    }
}

// ----- Transfers through the worksheet functions -----

class TransferFaultTest : public AddinTest {
protected:
    static constexpr double kTimeoutMs = 20;

    void SetUp() override {
        if (access("/dev/ptmx", F_OK) != 0) GTEST_SKIP() << "no /dev/ptmx: pseudo-terminals are not available";
        AddinTest::SetUp();
        if (HasFatalFailure()) return;
        Call("ComTimeOut", {Value::Number(kTimeoutMs)});
        path = TempPath("file.bin");
    }

    struct Transfer {
        const char* name;
        std::string incoming;  // what the far end has sent before the call
        std::function<Value(int16_t id)> call;
    };
    std::vector<Transfer> Transfers() {
        return {
            {"ReadCom", "hello", [this](int16_t id) { return Call("ReadCom", {Value::Integer(id), Value::Integer(5)}); }},
            {"ReadComLine", "OK\r", [this](int16_t id) {
                 return Call("ReadComLine", {Value::Integer(id), Value::Integer(10)});
             }},
            {"SendCom", "", [this](int16_t id) { return Call("SendCom", {Value::Integer(id), Value::Text("AT\\r")}); }},
            {"SendFromFile", "", [this](int16_t id) {
                 WriteFile(path, Pattern(300));
                 return Call("SendFromFile", {Value::Integer(id), Value::Text(path)});
             }},
            {"ReadToFile", "12345678", [this](int16_t id) {
                 return Call("ReadToFile", {Value::Integer(id), Value::Text(path), Value::Number(8)});
             }},
            {"cbInQue", "abc", [this](int16_t id) { return Call("cbInQue", {Value::Integer(id)}); }},
            {"FlushOutQue", "", [this](int16_t id) { return Call("FlushOutQue", {Value::Integer(id)}); }},
            {"CloseCom", "", [this](int16_t id) { return Call("CloseCom", {Value::Integer(id)}); }},
        };
    }

    // One run: a fresh pty and port, the far end's bytes in the kernel, the call with the `failAt`th
    // system call failing. Returns false once the call made fewer calls than that.
    bool Run(const Transfer& t, unsigned failAt, ErrnoClass errors, Value* result, std::string* peer) {
        Pty pty;
        EXPECT_TRUE(pty.Ok());
        // A new pty echoes in the kernel. Closing the port gives it those settings back, and bytes the
        // kernel had not yet passed to the line would then come back to the far end as if we sent them.
        termios settings = pty.Settings();
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        tcsetattr(pty.Master(), TCSANOW, &settings);
        int descriptors = OpenDescriptors();
        int16_t id = Open(pty.Path() + ":9600,n,8,1");
        pty.Send(t.incoming);
        boxes.clear();
        bool failed = false;
        {
            Injector inject;
            inject.Arm(failAt, errors);
            uint32_t start = clock->Peek();
            *result = t.call(id);
            uint32_t took = clock->Peek() - start;
            inject.Disarm();
            failed = inject.Failed();
            SCOPED_TRACE(std::string(t.name) + ": " + inject.Trace());
            // The clock moves only while a wait runs: a failure may cost one wait, never more, and a
            // wait ends a few readings past the timeout.
            EXPECT_LE(took, kTimeoutMs + 5) << "the call outlasted its timeout";
        }
        CloseCom(id);
        *peer = pty.ReceiveFor(milliseconds(5));
        pty.CloseMaster();
        EXPECT_EQ(OpenDescriptors() + 1, descriptors) << "a descriptor was left open";  // +1: the master
        EXPECT_EQ(host.Report(), std::vector<std::string>{});
        return failed;
    }
    void CloseCom(int16_t id) { Call("CloseCom", {Value::Integer(id)}); }

    // What a failing line may give instead of the sound result: an error, or part of it (a prefix
    // of its text, no more than its count); never more and never other bytes.
    static void ExpectNoMoreThan(const Value& result, const Value& sound) {
        if (result.IsError(xlerrValue)) return;
        ASSERT_EQ(result.kind, sound.kind) << result;
        switch (result.kind) {
            case Value::Kind::Str: EXPECT_EQ(sound.str.compare(0, result.str.size(), result.str), 0) << result; break;
            case Value::Kind::Num: EXPECT_LE(result.num, sound.num); break;
            case Value::Kind::Int: EXPECT_LE(result.integer, sound.integer); break;
            default: break;
        }
    }

    std::string path;
};

TEST_F(TransferFaultTest, EachFailingCallEndsTheTransferInTimeAndKeepsNothing) {
    for (const Transfer& t : Transfers()) {
        for (const Flavour& flavour : kFlavours) {
            SCOPED_TRACE(std::string(t.name) + ", " + flavour.name);
            Value sound;
            std::string soundPeer;
            ASSERT_FALSE(Run(t, 0, flavour.errors, &sound, &soundPeer));
            unsigned failAt = 1;
            for (;; ++failAt) {
                SCOPED_TRACE("call " + std::to_string(failAt) + " fails");
                Value result;
                std::string peer;
                if (!Run(t, failAt, flavour.errors, &result, &peer)) break;
                ExpectNoMoreThan(result, sound);
                EXPECT_EQ(soundPeer.compare(0, peer.size(), peer), 0) << "the far end got bytes never sent";
            }
            EXPECT_GT(failAt, 1u) << "the transfer made no call to fail";
        }
    }
}

TEST_F(TransferFaultTest, AnInterruptedCallChangesNothing) {
    for (const Transfer& t : Transfers()) {
        Value sound;
        std::string soundPeer;
        ASSERT_FALSE(Run(t, 0, Interrupted, &sound, &soundPeer));
        std::vector<RecordedBox> soundBoxes = boxes;
        for (unsigned failAt = 1;; ++failAt) {
            SCOPED_TRACE(std::string(t.name) + ", call " + std::to_string(failAt) + " interrupted");
            Value result;
            std::string peer;
            if (!Run(t, failAt, Interrupted, &result, &peer)) break;
            EXPECT_EQ(result, sound);
            EXPECT_EQ(peer, soundPeer);
            EXPECT_EQ(boxes, soundBoxes);
        }
    }
}

}  // namespace
}  // namespace kv::test
