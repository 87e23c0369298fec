// Refusals that tell the user what to do: a kernel console is never opened as a line, and a device
// that only its owner may open says so rather than pointing at a group that would not help.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "tests/tty/pty.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// A sysfs tree of the test's making, in force for the driver while it lives.
class FakeSysfs {
public:
    FakeSysfs() {
        std::string pattern = (fs::temp_directory_path() / "korvane-sysfs-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
        kv::comm::SetSysfsRoot(root_);
    }
    ~FakeSysfs() {
        kv::comm::SetSysfsRoot("");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void File(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(root_ + path).parent_path());
        std::ofstream(root_ + path) << text;
    }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

TEST(Refusals, AnActiveKernelConsoleIsRefusedWithItsReason) {
    Pty line;
    ASSERT_TRUE(line.Ok());
    struct stat node {};
    ASSERT_EQ(stat(line.Path().c_str(), &node), 0);
    const std::string number = std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
    {
        // console=tty0 console=ttyS0 on the kernel's command line; the pseudo-terminal stands for ttyS0.
        FakeSysfs sysfs;
        sysfs.File("/sys/class/tty/console/active", "tty0 ttyS0\n");
        sysfs.File("/sys/class/tty/tty0/dev", "4:0\n");
        sysfs.File("/sys/class/tty/ttyS0/dev", number + "\n");
        std::vector<kv::comm::KernelConsole> consoles = kv::comm::ActiveConsoles(sysfs.Root());
        ASSERT_EQ(consoles.size(), 2u);
        EXPECT_EQ(consoles[1].name, "ttyS0");

        EXPECT_EQ(OpenComm(line.Path().c_str(), 2048, 256), IE_BADID);
        EXPECT_EQ(kv::comm::LastReason(line.Path()),
                  "is an active kernel console (console=ttyS0): the system writes its messages there and may run a "
                  "login on it, so it is not opened as a serial line");
    }
    // The same line when it is no console: it opens.
    int16_t id = OpenComm(line.Path().c_str(), 2048, 256);
    EXPECT_GE(id, 0);
    if (id >= 0) CloseComm(id);
}

// An open as the system refuses it to a user who may not open the device: the node is found (O_PATH),
// the open for use refused with EACCES.
int RefusedOpen(const char* path, int flags) {
    if ((flags & O_PATH) == 0) {
        errno = EACCES;
        return -1;
    }
    return SyscallHook::Real().open(path, flags);
}

TEST(Refusals, PermissionDeniedSaysWhoMayOpenTheDevice) {
    Pty line;
    ASSERT_TRUE(line.Ok());
    // The device as the system would show it to a user who may not open it: its owner another user
    // (root, or where the test runs as root another one), the open refused with EACCES.
    uid_t owner = geteuid() == 0 ? 1 : 0;
    passwd* user = getpwuid(owner);
    ASSERT_NE(user, nullptr);
    const std::string ownerName = user->pw_name;
    gid_t notMine = 0;
    for (gid_t g = 20; g < 60000 && notMine == 0; ++g) {
        bool mine = getegid() == g;
        gid_t groups[256];
        int count = getgroups(256, groups);
        for (int i = 0; i < count; ++i) mine = mine || groups[i] == g;
        if (!mine && getgrgid(g) != nullptr) notMine = g;
    }
    ASSERT_NE(notMine, 0u);
    struct Case {
        mode_t mode;
        std::string why;
    };
    const std::vector<Case> cases = {
        {0600, "permission denied (only its owner (" + ownerName + ") may open it)"},
        {0660, std::string("permission denied (the user is not in the group '") + getgrgid(notMine)->gr_name +
                   "' that owns it)"},
    };
    for (const Case& c : cases) {
        SyscallHook hook;
        hook.fstat = [&](int fd, struct stat* info) {
            int result = SyscallHook::Real().fstat(fd, info);
            info->st_mode = (info->st_mode & S_IFMT) | c.mode;
            info->st_uid = owner;
            info->st_gid = notMine;
            return result;
        };
        hook.open = RefusedOpen;
        EXPECT_LT(OpenComm(line.Path().c_str(), 2048, 256), 0);
        EXPECT_EQ(kv::comm::LastReason(line.Path()), c.why) << std::oct << c.mode;
    }
}

// Which refusals pass, so that a host may wait for the device (a log started before its adapter is
// plugged in), and which stand: a device not there yet or held by another program passes; a mode
// text that cannot be read, a permission refusal, a file that is no terminal or an unknown name never.
TEST(Refusals, ARefusalThatPassesIsToldFromOneForGood) {
    Pty line;
    ASSERT_TRUE(line.Ok());
    std::string dir = (fs::temp_directory_path() / "korvane-refusals-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string file = dir + "/notes.txt";
    std::ofstream(file) << "not a line\n";
    kv::comm::MapDevice("COM7", dir + "/usb-gone");
    struct Case {
        std::string what;
        std::string device;          // as the caller names it
        std::function<void()> open;  // the open that is refused
        bool passes;
    };
    auto openComm = [](std::string device) {
        return [device] { EXPECT_LT(OpenComm(device.c_str(), 2048, 256), 0) << device; };
    };
    const std::vector<Case> cases = {
        {"not there yet", dir + "/usb-Meter", openComm(dir + "/usb-Meter"), true},
        {"mapped to a device not there yet", "COM7", openComm("COM7"), true},
        {"held by another program", line.Path(),
         [&] {
             int holder = open(line.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
             ASSERT_GE(holder, 0);
             ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
             EXPECT_LT(OpenComm(line.Path().c_str(), 2048, 256), 0);
             close(holder);
         },
         true},
        {"permission denied", line.Path(),
         [&] {
             SyscallHook hook;
             hook.open = RefusedOpen;
             EXPECT_LT(OpenComm(line.Path().c_str(), 2048, 256), 0);
         },
         false},
        {"no terminal", file, openComm(file), false},
        {"an unknown name", "NOSUCH", openComm("NOSUCH"), false},
        {"a mode text that cannot be read", line.Path(),
         [&] {
             DCB dcb{};
             EXPECT_LT(BuildCommDCB((line.Path() + ":9600,q,8,1").c_str(), &dcb), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.open();
        EXPECT_FALSE(kv::comm::LastReason(c.device).empty());
        EXPECT_EQ(kv::comm::LastReasonPasses(c.device), c.passes) << kv::comm::LastReason(c.device);
    }
    // A device that opens has no reason left, and so none that passes.
    int16_t id = OpenComm(line.Path().c_str(), 2048, 256);
    ASSERT_GE(id, 0);
    EXPECT_FALSE(kv::comm::LastReasonPasses(line.Path()));
    CloseComm(id);
    kv::comm::MapDevice("COM7", "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kv::test
