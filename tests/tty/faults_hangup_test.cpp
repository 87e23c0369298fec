// The far end of a pseudo-terminal hanging up at a random point of a transfer, a hundred times over
// (seeded, so a failure can be replayed): every worksheet call returns, every byte the driver took
// from the line is in the file or the text, what went out is what the file holds, and no descriptor,
// memory block or host text is left behind.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <random>
#include <string>
#include <thread>

#include "platform/memory.h"
#include "tests/support/fixture.h"
#include "tests/tty/pty.h"

namespace kv::test {
namespace {

using kv::host::Value;

constexpr unsigned kSeed = 20240607;
constexpr int kTransfers = 100;

// The far end on the master side, in a thread of its own: sends `outgoing` and takes whatever comes,
// and hangs up (closes the master) once `hangUpAfter` bytes have passed either way, or when stopped.
class FarEnd {
public:
    static constexpr std::size_t kPiece = 64;
    FarEnd(Pty& pty, std::string outgoing, std::size_t hangUpAfter)
        : pty_(pty), outgoing_(std::move(outgoing)), hangUpAfter_(hangUpAfter) {
        thread_ = std::thread([this] { Run(); });
    }
    ~FarEnd() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // After Stop.
    const std::string& Received() const { return received_; }
    bool HungUp() const { return hungUp_; }

private:
    void Run() {
        std::size_t sent = 0;
        int fd = pty_.Master();
        while (!stop_) {
            if (sent + received_.size() >= hangUpAfter_) {
                pty_.CloseMaster();
                hungUp_ = true;
                return;
            }
            std::size_t budget = hangUpAfter_ - sent - received_.size();
            short events = POLLIN;
            if (sent < outgoing_.size()) events |= POLLOUT;
            pollfd ready{fd, events, 0};
            poll(&ready, 1, 2);
            if (ready.revents & POLLOUT) {
                // In small pieces with a breath between them, as a line delivers, so that the hang-up
                // comes while the driver is taking bytes rather than after a burst it never saw: the
                // kernel drops what the slave had not read yet when the master closes.
                std::size_t n = std::min({outgoing_.size() - sent, budget, kPiece});
                ssize_t done = write(fd, outgoing_.data() + sent, n);
                if (done > 0) sent += static_cast<std::size_t>(done);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (ready.revents & POLLIN) {
                char chunk[512];  // a reader a little slower than the writer, so the kernel fills up
                std::size_t n = std::min(sizeof chunk, hangUpAfter_ - sent - received_.size());
                ssize_t got = n > 0 ? read(fd, chunk, n) : 0;
                if (got > 0) received_.append(chunk, static_cast<std::size_t>(got));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    Pty& pty_;
    std::string outgoing_;
    std::size_t hangUpAfter_;
    std::string received_;
    std::atomic<bool> stop_{false};
    bool hungUp_ = false;
    std::thread thread_;
};

class HangUpTest : public AddinTest {
protected:
    void SetUp() override {
        if (access("/dev/ptmx", F_OK) != 0) GTEST_SKIP() << "no /dev/ptmx: pseudo-terminals are not available";
        AddinTest::SetUp();
        if (HasFatalFailure()) return;
        Call("ComTimeOut", {Value::Number(20)});
    }
};

TEST_F(HangUpTest, EveryTransferEndsAndKeepsEveryByteTaken) {
    std::mt19937 random(kSeed);
    auto between = [&](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random);
    };
    const int descriptors = OpenDescriptors();
    int hungUp = 0;
    std::size_t takenInAll = 0;
    for (int i = 0; i < kTransfers; ++i) {
        // A file of its own: ReadToFile writes from the first byte and never truncates.
        std::string path = TempPath("transfer-" + std::to_string(i) + ".bin");
        Pty pty;
        ASSERT_TRUE(pty.Ok());
        int16_t id = Open(pty.Path() + ":9600,n,8,1");
        ASSERT_GE(id, 0);
        // What the driver took from the line and gave to it.
        std::string taken, given;
        SyscallHook hook;
        hook.read = [&](int fd, void* buffer, size_t count) {
            ssize_t got = SyscallHook::Real().read(fd, buffer, count);
            if (got > 0) taken.append(static_cast<const char*>(buffer), static_cast<std::size_t>(got));
            return got;
        };
        hook.write = [&](int fd, const void* bytes, size_t count) {
            ssize_t put = SyscallHook::Real().write(fd, bytes, count);
            if (put > 0) given.append(static_cast<const char*>(bytes), static_cast<std::size_t>(put));
            return put;
        };
        boxes.clear();

        switch (i % 3) {
            case 0: {
                std::string incoming = Pattern(between(1, 4096));
                std::size_t at = between(0, incoming.size());
                SCOPED_TRACE("transfer " + std::to_string(i) + ": ReadToFile of " +
                             std::to_string(incoming.size()) + ", hang-up after " + std::to_string(at));
                FarEnd far(pty, incoming, at);
                Value got = Call("ReadToFile", {Value::Integer(id), Value::Text(path),
                                                Value::Number(static_cast<double>(incoming.size()))});
                far.Stop();
                hungUp += far.HungUp();
                EXPECT_EQ(ReadFile(path), taken) << "a byte taken from the line was not stored";
                if (!got.IsError(xlerrValue)) {
                    EXPECT_EQ(got, Value::Number(static_cast<double>(taken.size())));
                }
                EXPECT_EQ(incoming.compare(0, taken.size(), taken), 0);
                break;
            }
            case 1: {
                std::string line = Pattern(between(1, 200)) + "\r";
                std::size_t at = between(0, line.size());
                SCOPED_TRACE("transfer " + std::to_string(i) + ": ReadComLine of " + std::to_string(line.size()) +
                             ", hang-up after " + std::to_string(at));
                FarEnd far(pty, line, at);
                Value got = Call("ReadComLine", {Value::Integer(id), Value::Integer(256)});
                far.Stop();
                hungUp += far.HungUp();
                std::string stored = taken;
                if (!stored.empty() && stored.back() == '\r') stored.pop_back();
                EXPECT_EQ(got, Value::Text(stored)) << "a byte taken from the line is missing from the text";
                break;
            }
            case 2: {
                // Up to twice what the kernel holds between the two ends, so that the driver is still
                // sending when the far end goes.
                std::string outgoing = Pattern(between(1, 128 * 1024));
                std::size_t at = between(0, outgoing.size());
                SCOPED_TRACE("transfer " + std::to_string(i) + ": SendFromFile of " +
                             std::to_string(outgoing.size()) + ", hang-up after " + std::to_string(at));
                WriteFile(path, outgoing);
                FarEnd far(pty, "", at);
                Value got = Call("SendFromFile", {Value::Integer(id), Value::Text(path)});
                far.Stop();
                hungUp += far.HungUp();
                EXPECT_TRUE(got.IsError(xlerrValue) || got.kind == Value::Kind::Num) << got;
                EXPECT_EQ(outgoing.compare(0, given.size(), given), 0) << "bytes went out that the file does not hold";
                EXPECT_EQ(given.compare(0, far.Received().size(), far.Received()), 0);
                break;
            }
        }
        takenInAll += taken.size();
        EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
        EXPECT_EQ(host.Report(), std::vector<std::string>{});
        EXPECT_EQ(kv::memory::BlocksOutstanding(), 0u);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors were left open";
    // The far end hangs up in the middle of most transfers (one that ended first, at a silence or with
    // everything sent into the kernel, proves less); a loaded machine makes some end first.
    EXPECT_GT(hungUp, kTransfers / 4);
    EXPECT_GT(takenInAll, 0u) << "no transfer received anything: the test proved nothing";
}

}  // namespace
}  // namespace kv::test
