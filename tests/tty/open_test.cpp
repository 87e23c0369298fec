// Opening: only terminals, each once, never one another process holds; every failure with its code,
// nothing left open or claimed behind it, and nothing that is not a terminal ever written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <grp.h>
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
// kind (opening some does something by itself). Finding a node with O_PATH opens no driver.
TEST_F(OpenTest, WhatIsNoTerminalIsNeverOpened) {
    std::ofstream(Temp("file"), std::ios::binary) << "data";
    std::vector<std::string> opened;
    SyscallHook hook;
    hook.open = [&](const char* path, int flags) {
        if ((flags & O_PATH) == 0) opened.push_back(path);
        return SyscallHook::Real().open(path, flags);
    };
    EXPECT_EQ(OpenComm(Temp("file").c_str(), 2048, 256), IE_BADID);
    EXPECT_EQ(OpenComm(dir_.c_str(), 2048, 256), IE_BADID);
    EXPECT_EQ(OpenComm("/dev/null", 2048, 256), IE_BADID);
    EXPECT_EQ(OpenComm("/dev/zero", 2048, 256), IE_BADID);
    EXPECT_EQ(opened, std::vector<std::string>{});
    EXPECT_EQ(kv::comm::LastReason("/dev/null"), "is no terminal (character device 1,3)");
    EXPECT_EQ(kv::comm::LastReason(Temp("file")), "is a regular file, not a serial device");
    EXPECT_EQ(kv::comm::LastReason(dir_), "is a directory, not a serial device");
}

// Terminals that are no serial line are refused by what the name leads to, and never opened: the
// terminal of whoever runs the program, the console, the pseudo-terminal multiplexer and the virtual
// consoles, under their own names and through a link.
TEST_F(OpenTest, TerminalsThatAreNoSerialLineAreRefusedByTheirDeviceNumber) {
    const struct {
        const char* path;
        unsigned major, minor;
        const char* reason;
    } cases[] = {
        {"/dev/tty", 5, 0, "is /dev/tty, the terminal of whoever runs the program, not a serial line"},
        {"/dev/console", 5, 1, "is the system console, not a serial line"},
        {"/dev/ptmx", 5, 2, "is /dev/ptmx, which makes pseudo-terminals, not a serial line"},
        {"/dev/tty0", 4, 0, "is a virtual console, not a serial line"},
        {"/dev/tty1", 4, 1, "is a virtual console, not a serial line"},
        {"/dev/tty63", 4, 63, "is a virtual console, not a serial line"},
    };
    // The nodes are made here (as root) where the machine has none; elsewhere those present are used.
    int tried = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = c.path;
        struct stat info {};
        if (stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode) || info.st_rdev != makedev(c.major, c.minor)) {
            path = Temp(fs::path(c.path).filename().string());
            if (mknod(path.c_str(), S_IFCHR | 0600, makedev(c.major, c.minor)) != 0) continue;
        }
        ++tried;
        fs::create_symlink(path, Temp("link"));
        for (const std::string& name : {path, Temp("link")}) {
            std::vector<std::string> opened;
            SyscallHook hook;
            hook.open = [&](const char* p, int flags) {
                if ((flags & O_PATH) == 0) opened.push_back(p);
                return SyscallHook::Real().open(p, flags);
            };
            EXPECT_EQ(OpenComm(name.c_str(), 2048, 256), IE_BADID) << name;
            EXPECT_EQ(opened, std::vector<std::string>{}) << name;
            EXPECT_EQ(kv::comm::LastReason(name), c.reason);
        }
        fs::remove(Temp("link"));
    }
    if (tried == 0) GTEST_SKIP() << "none of the devices is here, and device nodes cannot be made";
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
}

// The process's own controlling terminal is refused under its /dev/pts name too; another
// pseudo-terminal slave opens. Run in a child that has a session and a terminal of its own.
TEST_F(OpenTest, TheControllingTerminalIsRefusedUnderAnyName) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 1: no session; 2: no terminal; 3: not refused; 4: the other pty refused; 0: as wanted.
        if (setsid() < 0) _exit(1);
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
        std::string own = ptsname(master);
        int slave = open(own.c_str(), O_RDWR);  // no O_NOCTTY: it becomes this session's terminal
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(2);
        if (OpenComm(own.c_str(), 2048, 256) != IE_BADID) _exit(3);
        if (kv::comm::LastReason(own) != "is the terminal this program runs in, not a serial line") _exit(3);
        int16_t other = OpenComm(pty.Path().c_str(), 2048, 256);
        if (other < 0) _exit(4);
        CloseComm(other);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 setsid, 2 no terminal, 3 own terminal opened, 4 other pty refused";
}

// A link swapped to another node after the device was found changes nothing: the node found is the
// node opened, and the file the link now leads to is never opened.
TEST_F(OpenTest, ALinkSwappedAfterTheCheckIsNotFollowed) {
    std::ofstream(Temp("file"), std::ios::binary) << "precious";
    Untouched file(Temp("file"));
    fs::create_symlink(pty.Path(), Temp("link"));
    bool swapped = false;
    auto swap = [&] {
        if (swapped) return;
        swapped = true;
        fs::remove(Temp("link"));
        fs::create_symlink(Temp("file"), Temp("link"));
    };
    std::vector<std::string> opened;
    SyscallHook hook;
    hook.open = [&](const char* p, int flags) {
        int fd = SyscallHook::Real().open(p, flags);
        if (flags & O_PATH) {
            swap();
        } else {
            opened.push_back(p);
        }
        return fd;
    };
    hook.stat = [&](const char* p, struct stat* info) {
        int result = SyscallHook::Real().stat(p, info);
        swap();
        return result;
    };
    int16_t id = OpenComm(Temp("link").c_str(), 2048, 256);
    ASSERT_TRUE(swapped);
    ASSERT_GE(id, 0) << "the node found was not the node opened";
    for (const std::string& p : opened) EXPECT_NE(p, Temp("link"));
    EXPECT_EQ(WriteComm(id, "ok", 2), 2);
    EXPECT_EQ(pty.Receive(2), "ok");
    EXPECT_EQ(CloseComm(id), 0);
    file.Check();
}

// Bytes the device sent before an open that then fails (settings refused, the port closed again)
// are still there for the next reader: opening reads nothing and closing flushes no input.
TEST_F(OpenTest, AFailedOpenNeitherReadsNorFlushesTheInput) {
    int own = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(own, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(own, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(own, TCSANOW, &raw), 0);
    pty.Send("waiting");
    int16_t id = OpenComm(pty.Path().c_str(), 2048, 256);
    ASSERT_GE(id, 0);
    DCB dcb = PortDCB(id, "9600,n,8,1.5");  // 1.5 stop bits with 8 data bits: refused
    EXPECT_LT(SetCommState(&dcb), 0);
    EXPECT_EQ(CloseComm(id), 0);
    std::string got;
    WaitFor([&] {
        char buffer[64];
        ssize_t n = read(own, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        return got.size() >= 7;
    });
    EXPECT_EQ(got, "waiting");
    close(own);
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

namespace kv::test {
namespace {

// The driver's reasons: each refusal of a device keeps, in words a user can act on, why; a device
// that goes away during a call is told of once, as the port it was.
class ReasonTest : public OpenTest {
protected:
    void SetUp() override {
        OpenTest::SetUp();
        kv::comm::TakeNotes();
    }
};

TEST_F(ReasonTest, EachRefusedOpenKeepsWhy) {
    EXPECT_EQ(OpenComm(Temp("nothing").c_str(), 2048, 256), IE_BADID);
    EXPECT_EQ(kv::comm::LastReason(Temp("nothing")), "does not exist");

    kv::comm::MapDevice("COM7", Temp("nothing"));
    EXPECT_EQ(OpenComm("com7", 2048, 256), IE_BADID);
    EXPECT_EQ(kv::comm::LastReason("COM7"), "mapped to " + Temp("nothing") + ", which does not exist");
    kv::comm::MapDevice("COM7", "");

    LockInChild(pty.Path());
    EXPECT_EQ(OpenComm(pty.Path().c_str(), 2048, 256), IE_HARDWARE);
    EXPECT_EQ(kv::comm::LastReason(pty.Path()), "held by another program (process " + std::to_string(child_) +
                                                    ", " + program_invocation_short_name + ")");
    ReleaseChild();

    {
        SyscallHook hook;
        hook.open = [](const char* p, int flags) {
            if (flags & O_PATH) return SyscallHook::Real().open(p, flags);
            errno = EACCES;
            return -1;
        };
        EXPECT_EQ(OpenComm(pty.Path().c_str(), 2048, 256), IE_HARDWARE);
    }
    std::string denied = kv::comm::LastReason(pty.Path());
    EXPECT_EQ(denied.rfind("permission denied", 0), 0u) << denied;
    struct stat node {};
    ASSERT_EQ(stat(pty.Path().c_str(), &node), 0);
    group* owner = getgrgid(node.st_gid);
    bool member = getegid() == node.st_gid;
    gid_t groups[256];
    for (int i = 0, n = getgroups(256, groups); i < n; ++i) member = member || groups[i] == node.st_gid;
    if (owner != nullptr && !member) {
        EXPECT_EQ(denied, std::string("permission denied (the user is not in the group '") + owner->gr_name +
                              "' that owns it)");
    }

    // Each refusal was a note, about the device as it was named, in order.
    std::vector<kv::comm::Note> notes = kv::comm::TakeNotes();
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].device, Temp("nothing"));
    EXPECT_EQ(notes[1].device, "com7");
    EXPECT_EQ(notes[1].text, "mapped to " + Temp("nothing") + ", which does not exist");
    EXPECT_EQ(kv::comm::NoteLine(notes[1]), "com7: mapped to " + Temp("nothing") + ", which does not exist");
    EXPECT_EQ(notes[3].text, denied);
    for (const auto& note : notes) EXPECT_EQ(note.port, -1);

    // A device that opens has no reason any more.
    int16_t id = OpenComm(pty.Path().c_str(), 2048, 256);
    ASSERT_GE(id, 0);
    EXPECT_EQ(kv::comm::LastReason(pty.Path()), "");
    CloseComm(id);
}

TEST_F(ReasonTest, RefusedSettingsSayWhichAndWhy) {
    const struct {
        const char* settings;
        const char* reason;
    } cases[] = {
        {"9600,n,8,1.5", "1.5 stop bits need 5 data bits"},
        {"9600,n,5,2", "2 stop bits need 6 data bits or more (5 go with 1.5)"},
        {" baud=9600 dtr=hs", "dtr=hs is a handshake termios cannot make"},
        {" baud=9600 odsr=on", "odsr=on is a handshake termios cannot make"},
        {" baud=9600 idsr=on", "idsr=on is a handshake termios cannot make"},
        {" baud=9600 rts=tg", "rts=tg is a handshake termios cannot make"},
    };
    int16_t id = OpenComm(pty.Path().c_str(), 2048, 256);
    ASSERT_GE(id, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        DCB dcb = PortDCB(id, c.settings);
        EXPECT_LT(SetCommState(&dcb), 0);
        EXPECT_EQ(kv::comm::LastReason(pty.Path()), c.reason);
        std::vector<kv::comm::Note> notes = kv::comm::TakeNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].text, c.reason);
    }
    CloseComm(id);
}

TEST_F(ReasonTest, ADeviceThatHangsUpIsToldOfOnceAsItsPort) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    pty.CloseMaster();
    EXPECT_TRUE(WaitFor([&] { return (Status(id).error & CE_IOE) != 0; }));
    char byte = 0;
    ReadComm(id, &byte, 1);
    Status(id);
    std::vector<kv::comm::Note> notes = kv::comm::TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].device, pty.Path());
    EXPECT_EQ(notes[0].port, id);
    EXPECT_EQ(notes[0].text, "the device hung up");
    EXPECT_EQ(kv::comm::NoteLine(notes[0]), "port " + std::to_string(id) + " (" + pty.Path() + "): the device hung up");
    CloseComm(id);
}

}  // namespace
}  // namespace kv::test
