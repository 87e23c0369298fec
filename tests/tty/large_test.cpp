// Transfers past 4 GiB through a pseudo-terminal, counted at the far end: SendFromFile of a sparse
// file of 2^32 + 1000 bytes, and ReadToFile of as many bytes from a far end that writes them. Each
// moves 4 GiB and takes a minute or more, so they run only when KORVANE_TEST_4GIB=1; the default run
// checks the same counts on a scripted port (tests/unit/files_count_test.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/support/fixture.h"
#include "tests/tty/pty.h"

namespace kv::test {
namespace {

using kv::host::Value;

constexpr uint64_t kSize = (uint64_t{1} << 32) + 1000;  // 4,294,968,296 bytes

class LargeTest : public AddinTest {
protected:
    void SetUp() override {
        const char* wanted = std::getenv("KORVANE_TEST_4GIB");
        if (wanted == nullptr || std::string(wanted) != "1") GTEST_SKIP() << "moves 4 GiB: set KORVANE_TEST_4GIB=1";
        if (access("/dev/ptmx", F_OK) != 0) GTEST_SKIP() << "no /dev/ptmx: pseudo-terminals are not available";
        ASSERT_TRUE(pty.Ok());
        AddinTest::SetUp();
        if (HasFatalFailure()) return;
        kv::SetClock(nullptr);  // the real clock: a wait of the far end is a real wait
        id = Open(pty.Path() + ":baud=115200 parity=N data=8 stop=1 xon=off");
    }
    void TearDown() override {
        if (id >= 0) {
            EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
        }
        if (farEnd.joinable()) farEnd.join();
        AddinTest::TearDown();
    }

    Pty pty;
    int16_t id = -1;
    std::thread farEnd;
};

TEST_F(LargeTest, SendFromFileCountsEveryByteOf4GiB) {
    std::string path = TempPath("sparse.bin");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);  // a hole: no disk, only zeros to read
    close(fd);
    std::atomic<uint64_t> received{0};
    farEnd = std::thread([&] {
        std::vector<char> piece(1 << 16);
        while (received < kSize) {
            pollfd data{pty.Master(), POLLIN, 0};
            if (poll(&data, 1, static_cast<int>(kPatience.count())) != 1) break;
            ssize_t n = read(pty.Master(), piece.data(), piece.size());
            if (n <= 0) break;
            received += static_cast<uint64_t>(n);
        }
    });
    EXPECT_EQ(Call("SendFromFile", {Value::Integer(id), Value::Text(path)}), Value::Number(static_cast<double>(kSize)));
    farEnd.join();
    EXPECT_EQ(received, kSize);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(LargeTest, ReadToFileCountsEveryByteOf4GiB) {
    std::atomic<uint64_t> sent{0};
    farEnd = std::thread([&] {
        std::vector<char> piece(1 << 16, '\0');
        while (sent < kSize) {
            std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(piece.size(), kSize - sent));
            pollfd room{pty.Master(), POLLOUT, 0};
            if (poll(&room, 1, static_cast<int>(kPatience.count())) != 1) break;
            ssize_t put = write(pty.Master(), piece.data(), n);
            if (put <= 0) break;
            sent += static_cast<uint64_t>(put);
        }
    });
    EXPECT_EQ(Call("ReadToFile", {Value::Integer(id), Value::Text("/dev/null"), Value::Number(static_cast<double>(kSize))}),
              Value::Number(static_cast<double>(kSize)));
    farEnd.join();
    EXPECT_EQ(sent, kSize);
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
}  // namespace kv::test
