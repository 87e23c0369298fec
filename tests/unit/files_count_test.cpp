// The counts of the file transfer loops past 4 GiB, without moving 4 GiB: each loop adds to a count
// its caller starts, so a count that starts just below 2^32 crosses it within a few hundred bytes.
// The loops run on a scripted port and a test clock, as in the worksheet functions' own tests; the
// whole 4 GiB through a pseudo-terminal is tests/tty/large_test.cpp, outside the default run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "files/transfer.h"
#include "platform/user.h"
#include "tests/support/fixture.h"
#include "tests/support/scripted.h"

namespace {

constexpr uint64_t FourGiB = uint64_t{1} << 32;

class FileCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<kv::ManualClock>(1000, 1);
        kv::SetClock(clock);
        device = std::make_shared<kv::comm::ScriptedDevice>();
        kv::comm::RegisterScripted("COUNT1", device);
        id = OpenComm("COUNT1", 2048, 256);
        ASSERT_GE(id, 0);
        dir = std::filesystem::temp_directory_path() / ("korvane-count-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        kv::comm::CloseAll();
        kv::comm::RegisterScripted("COUNT1", nullptr);
        kv::SetClock(nullptr);
        std::filesystem::remove_all(dir);
    }

    std::shared_ptr<kv::ManualClock> clock;
    std::shared_ptr<kv::comm::ScriptedDevice> device;
    int16_t id = -1;
    std::filesystem::path dir;
    char buffer[512];
};

TEST_F(FileCountTest, SendFromFileCountsPast4GiB) {
    std::string path = (dir / "out.bin").string();
    kv::test::WriteFile(path, kv::test::ByteRun(300));
    SendFile file{open(path.c_str(), O_RDONLY), RegularFile, 0, 0};
    ASSERT_GE(file.handle, 0);
    uint64_t total = FourGiB - 100;
    EXPECT_EQ(SendChunks(id, file, buffer, total), SendComplete);
    close(file.handle);
    EXPECT_EQ(total, FourGiB + 200);
    EXPECT_EQ(device->Written(), kv::test::ByteRun(300));
}

// The target is compared in 64 bits as well: one past 4 GiB is reached by the bytes that cross it,
// and one beyond them leaves the call to the silence.
TEST_F(FileCountTest, ReadToFileCountsAndReachesItsTargetPast4GiB) {
    struct Case {
        uint64_t target;
        bool bySilence;
    };
    for (const Case& c : {Case{FourGiB + 100, false}, Case{FourGiB + 500, true}}) {
        SCOPED_TRACE("target " + std::to_string(c.target));
        device->Arrive(kv::test::ByteRun(300));
        ReceiveFile file{open("/dev/null", O_WRONLY), DeviceFile};
        ASSERT_GE(file.handle, 0);
        uint64_t total = FourGiB - 100;
        uint32_t start = clock->Peek();
        EXPECT_EQ(ReceiveChunks(id, file, buffer, true, c.target, total), ReceiveEnded);
        close(file.handle);
        EXPECT_EQ(total, FourGiB + 200);
        EXPECT_EQ(clock->Peek() - start > 2000, c.bySilence);
    }
}

}  // namespace
