// Opening: only terminals, each once, never one another process holds; every failure with its code,
// nothing left open or claimed behind it, and nothing that is not a terminal ever written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/tty/pty.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

class OpenTest : public PtyTest {
protected:
    void SetUp() override {
        PtyTest::SetUp();
        if (IsSkipped()) return;
        std::string pattern = (fs::temp_directory_path() / "korvane-tty-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        ReleaseChild();
        PtyTest::TearDown();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string Temp(const std::string& name) const { return dir_ + "/" + name; }

    // A child process that holds an exclusive lock on `path` until ReleaseChild.
    void LockInChild(const std::string& path) {
        int locked[2], release[2];
        ASSERT_EQ(pipe(locked), 0);
        ASSERT_EQ(pipe(release), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            close(release[1]);  // or the read below would never see the end of the pipe
            close(locked[0]);
            int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!write(locked[1], &ok, 1);
            (void)!read(release[0], &ok, 1);
            _exit(0);
        }
        close(locked[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 'n';
        ASSERT_EQ(read(locked[0], &ok, 1), 1);
        close(locked[0]);
        ASSERT_EQ(ok, 'y') << "the child could not lock " << path;
    }
    void ReleaseChild() {
        if (child_ <= 0) return;
        close(release_);
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
    }

    std::string dir_;
    pid_t child_ = -1;
    int release_ = -1;
};

struct Untouched {
    explicit Untouched(const std::string& p) : path(p) {
        stat(path.c_str(), &before);
        std::ifstream in(path, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    void Check() const {
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_mode, before.st_mode);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
    std::string path;
    struct stat before {};
    std::string content;
};

TEST_F(OpenTest, WhatIsNoFreeTerminalIsRefusedWithItsCode) {
    std::ofstream(Temp("file"), std::ios::binary) << "AT\r\n precious contents";
    fs::create_directory(Temp("dir"));
    fs::create_symlink(pty.Path(), Temp("link"));
    Untouched file(Temp("file"));

    const struct {
        const char* what;
        std::string device;
        int16_t expected;
        bool openFirst;  // the pty is open through the driver already
        bool lockElsewhere;
    } cases[] = {
        {"missing path", Temp("nothing-here"), IE_BADID, false, false},
        {"missing directory", Temp("nothing/tty0"), IE_BADID, false, false},
        {"path through a file", Temp("file/tty0"), IE_BADID, false, false},
        {"regular file", Temp("file"), IE_BADID, false, false},
        {"directory", Temp("dir"), IE_BADID, false, false},
        {"character device that is no terminal", "/dev/null", IE_BADID, false, false},
        {"the same pty through a symlink", Temp("link"), IE_OPEN, true, false},
        {"the same pty through another spelling", "/dev//pts/" + pty.Path().substr(9), IE_OPEN, true, false},
        {"locked by another process", pty.Path(), IE_HARDWARE, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int16_t first = -1;
        if (c.openFirst) {
            first = OpenComm(pty.Path().c_str(), 2048, 256);
            ASSERT_GE(first, 0);
        }
        if (c.lockElsewhere) {
            LockInChild(pty.Path());
        }
        EXPECT_EQ(OpenComm(c.device.c_str(), 2048, 256), c.expected);
        EXPECT_EQ(kv::comm::OpenPorts(), (first >= 0 ? std::vector<int16_t>{first} : std::vector<int16_t>{}));
        ReleaseChild();
        if (first >= 0) {
            EXPECT_EQ(CloseComm(first), 0);
        }
        // The failure claimed nothing: the pty opens now.
        int16_t id = OpenComm(pty.Path().c_str(), 2048, 256);
        EXPECT_GE(id, 0);
        EXPECT_EQ(CloseComm(id), 0);
    }
    file.Check();
}

// Only terminals are ever opened: not a regular file, a directory, nor a character device of another
// kind (opening some does something by itself).
TEST_F(OpenTest, WhatIsNoTerminalIsNeverOpened) {
    std::ofstream(Temp("file"), std::ios::binary) << "data";
    std::vector<std::string> opened;
    SyscallHook hook;
    hook.open = [&](const char* path, int flags) {
        opened.push_back(path);
        return SyscallHook::Real().open(path, flags);
    };
    EXPECT_EQ(OpenComm(Temp("file").c_str(), 2048, 256), IE_BADID);
    EXPECT_EQ(OpenComm(dir_.c_str(), 2048, 256), IE_BADID);
    EXPECT_EQ(OpenComm("/dev/null", 2048, 256), IE_BADID);
    EXPECT_EQ(OpenComm("/dev/zero", 2048, 256), IE_BADID);
    EXPECT_EQ(opened, std::vector<std::string>{});
}

TEST_F(OpenTest, ErrnoOfTheOpenBecomesItsCode) {
    const struct {
        int error;
        int16_t expected;
    } cases[] = {
        {EACCES, IE_HARDWARE}, {EPERM, IE_HARDWARE}, {EBUSY, IE_HARDWARE}, {EIO, IE_HARDWARE},
        {ENXIO, IE_HARDWARE},  {ENOENT, IE_BADID},   {ENOTDIR, IE_BADID},  {ENOMEM, IE_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        SyscallHook hook;
        hook.open = [&](const char*, int) {
            errno = c.error;
            return -1;
        };
        EXPECT_EQ(OpenComm(pty.Path().c_str(), 2048, 256), c.expected);
        EXPECT_TRUE(kv::comm::OpenPorts().empty());
    }
    int16_t id = OpenComm(pty.Path().c_str(), 2048, 256);
    EXPECT_GE(id, 0) << "a failed open left the device claimed";
}

TEST_F(OpenTest, InterruptedCallsAreMadeAgain) {
    // Every other call of each of these is interrupted by a signal before it did anything.
    int calls[4] = {};
    auto interrupting = [](auto real, int& count) {
        return [real, &count](auto... args) {
            if (count++ % 2 == 0) {
                errno = EINTR;
                return static_cast<decltype(real(args...))>(-1);
            }
            return real(args...);
        };
    };
    SyscallHook hook;
    hook.open = interrupting(SyscallHook::Real().open, calls[0]);
    hook.flock = interrupting(SyscallHook::Real().flock, calls[1]);
    hook.read = interrupting(SyscallHook::Real().read, calls[2]);
    hook.write = interrupting(SyscallHook::Real().write, calls[3]);
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    pty.Send("ping");
    EXPECT_EQ(ReadAll(id, 4), "ping");
    EXPECT_EQ(WriteComm(id, "pong", 4), 4);
    EXPECT_EQ(pty.Receive(4), "pong");
    EXPECT_EQ(pty.ReceiveFor(), "");
    for (int count : calls) EXPECT_GE(count, 2);
}

}  // namespace
}  // namespace kv::test
