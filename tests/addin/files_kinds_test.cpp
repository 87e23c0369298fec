// The kinds of file SendFromFile and ReadToFile meet, against a scripted port: regular files (and
// symlinks to them), FIFOs with and without a process at the other end, and /dev/null are used;
// directories, terminals and sockets are refused with the function's "cannot open" message, at once.
// No open or transfer ever hangs on a FIFO, and a FIFO's reader that goes away is a write error, not
// the end of the process.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kv::host::Value;
using kv::test::ByteRun;
using kv::test::OpenDescriptors;
using kv::test::ReadFile;
using kv::test::RecordedBox;
using kv::test::WriteFile;
using Clock = std::chrono::steady_clock;

// Long enough for any peer on a loaded machine; only a broken transfer ever waits it out.
constexpr std::chrono::seconds kPatience{10};

// The other end of a FIFO, played by a thread of the test: it holds its descriptor from the start (so
// the FIFO has its peer before the call opens it) and does its part in the background.
class Peer {
public:
    ~Peer() { Join(); }
    // A writer that sends `bytes`, waits until they have been read, and closes: the reader sees the end.
    void Writer(const std::string& path, std::string bytes) {
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK);  // a writer that needs no reader to open
        ASSERT_GE(fd_, 0);
        held_ = true;
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        thread_ = std::thread([this] {
            auto end = Clock::now() + kPatience;
            int waiting = 1;
            while (Clock::now() < end && ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            Leave();
        });
    }
    // A reader that takes everything until `count` bytes have come, then closes.
    void Reader(const std::string& path, std::size_t count) {
        received_.clear();
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
        held_ = true;
        thread_ = std::thread([this, count] {
            auto end = Clock::now() + kPatience;
            char chunk[4096];
            while (Clock::now() < end && received_.size() < count) {
                pollfd wait{fd_, POLLIN, 0};
                if (poll(&wait, 1, 10) <= 0) continue;
                ssize_t n = read(fd_, chunk, sizeof chunk);
                if (n > 0) received_.append(chunk, static_cast<std::size_t>(n));
            }
            Leave();
        });
    }
    // A reader that takes nothing and goes away once bytes wait for it.
    void LeavingReader(const std::string& path) {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
        held_ = true;
        thread_ = std::thread([this] {
            auto end = Clock::now() + kPatience;
            int waiting = 0;
            while (Clock::now() < end && ioctl(fd_, FIONREAD, &waiting) == 0 && waiting < 4096) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            Leave();
        });
    }
    // A peer that holds the FIFO open and neither reads nor writes.
    void Stalled(const std::string& path, int mode) {
        fd_ = open(path.c_str(), mode | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
        held_ = true;
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        held_ = false;
    }
    // Whether the peer holds a descriptor, until Join.
    bool Held() const { return held_; }
    const std::string& Received() const { return received_; }

private:
    void Leave() {
        close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    bool held_ = false;
    std::thread thread_;
    std::string received_;
};

class FileKindsTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        device = Device("TEST1");
        id = Open("TEST1:9600,n,8,1");
        ASSERT_EQ(Call("ComTimeOut", {Value::Number(100)}), Value::Number(2000));
    }
    std::string Fifo(const char* name) {
        std::string path = TempPath(name);
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return path;
    }
    std::string Socket() {
        std::string path = TempPath("socket");
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockets.push_back(fd);
        return path;
    }
    // The slave of a fresh pseudo-terminal: a terminal that no test of this room would disturb.
    std::string Terminal() {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
        sockets.push_back(master);
        return ptsname(master);
    }
    void TearDown() override {
        peer.Join();
        for (int fd : sockets) close(fd);
        AddinTest::TearDown();
    }

    std::shared_ptr<kv::comm::ScriptedDevice> device;
    int16_t id = -1;
    Peer peer;
    std::vector<int> sockets;
};

struct KindCase {
    const char* name;
    std::function<std::string()> make;  // the path, and any peer it needs
    std::string box;     // the message, with the path where "%s" stands; empty: none
    std::string result;  // SendFromFile: what reaches the device; ReadToFile: what the peer or file got
    // The timeout of the call: long where a peer thread must act while the call waits, so that a
    // loaded machine cannot make the call give up first.
    double timeout = 100;
};

TEST_F(FileKindsTest, SendFromFile) {
    const std::string content = ByteRun(300);
    const KindCase cases[] = {
        {"regular file", [&] {
             std::string path = TempPath("plain.bin");
             WriteFile(path, content);
             return path;
         }, "", content},
        {"symlink to a regular file", [&] {
             std::string path = TempPath("target.bin");
             WriteFile(path, content);
             std::filesystem::create_symlink(path, TempPath("link.bin"));
             return TempPath("link.bin");
         }, "", content},
        {"/dev/null", [&] { return std::string("/dev/null"); }, "", ""},
        {"FIFO with a writer", [&] {
             std::string path = Fifo("with-writer");
             peer.Writer(path, content);
             return path;
         }, "", content, 10000},
        {"FIFO without a writer", [&] { return Fifo("no-writer"); },
         "SendFromFile|Cannot open file: %s", ""},
        {"FIFO whose writer never writes", [&] {
             std::string path = Fifo("stalled-writer");
             peer.Stalled(path, O_RDWR);
             return path;
         }, "SendFromFile Error!|Timeout Reading file: %s", ""},
        {"directory", [&] { return std::filesystem::path(TempPath("x")).parent_path().string(); },
         "SendFromFile|Cannot open file: %s", ""},
        {"socket", [&] { return Socket(); }, "SendFromFile|Cannot open file: %s", ""},
        {"terminal", [&] { return Terminal(); }, "SendFromFile|Cannot open file: %s", ""},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.make();
        if (path.empty()) continue;  // no pseudo-terminals here
        Call("ComTimeOut", {Value::Number(c.timeout)});
        boxes.clear();
        std::string before = device->Written();
        int descriptors = OpenDescriptors() - (peer.Held() ? 1 : 0);
        Value v = Call("SendFromFile", {Value::Integer(id), Value::Text(path)});
        peer.Join();
        EXPECT_EQ(OpenDescriptors(), descriptors) << "the file was left open";
        EXPECT_EQ(device->Written(), before + c.result);
        if (c.box.empty()) {
            EXPECT_EQ(v, Value::Number(static_cast<double>(c.result.size())));
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        EXPECT_TRUE(v.IsError(xlerrValue)) << kv::host::Display(v);
        std::string caption = c.box.substr(0, c.box.find('|'));
        std::string text = c.box.substr(c.box.find('|') + 1);
        text.replace(text.find("%s"), 2, path);
        EXPECT_EQ(boxes, (std::vector<RecordedBox>{{host.Window(), caption, text, 0}}));
    }
}

TEST_F(FileKindsTest, ReadToFile) {
    const std::string bytes = ByteRun(300);
    const std::string many = ByteRun(200000);  // more than a FIFO holds
    std::string stored;  // the path of a case whose bytes land in a file
    const struct {
        KindCase kind;
        const std::string& arriving;
    } cases[] = {
        {{"regular file", [&] { return stored = TempPath("plain.bin"); }, "", bytes}, bytes},
        {{"symlink to a regular file", [&] {
              stored = TempPath("target.bin");
              WriteFile(stored, "");
              std::filesystem::create_symlink(stored, TempPath("link.bin"));
              return TempPath("link.bin");
          }, "", bytes}, bytes},
        {{"/dev/null", [&] { return std::string("/dev/null"); }, "", ""}, bytes},
        {{"FIFO with a reader", [&] {
              std::string path = Fifo("with-reader");
              peer.Reader(path, bytes.size());
              return path;
          }, "", bytes}, bytes},
        {{"FIFO without a reader", [&] { return Fifo("no-reader"); },
          "Cannot open file: %s", ""}, bytes},
        {{"FIFO whose reader never reads", [&] {
              std::string path = Fifo("stalled-reader");
              peer.Stalled(path, O_RDONLY);
              return path;
          }, "Timeout Writing file: %s", ""}, many},
        {{"FIFO whose reader goes away", [&] {
              std::string path = Fifo("leaving-reader");
              peer.LeavingReader(path);
              return path;
          }, "Cannot write file: %s", "", 10000}, many},
        {{"directory", [&] { return std::filesystem::path(TempPath("x")).parent_path().string(); },
          "Cannot open file: %s", ""}, bytes},
        {{"socket", [&] { return Socket(); }, "Cannot open file: %s", ""}, bytes},
        {{"terminal", [&] { return Terminal(); }, "Cannot open file: %s", ""}, bytes},
    };
    for (const auto& [c, arriving] : cases) {
        SCOPED_TRACE(c.name);
        stored.clear();
        std::string path = c.make();
        if (path.empty()) continue;  // no pseudo-terminals here
        Call("FlushInQue", {Value::Integer(id)});
        device->Arrive(arriving);
        Call("ComTimeOut", {Value::Number(c.timeout)});
        boxes.clear();
        int descriptors = OpenDescriptors() - (peer.Held() ? 1 : 0);
        Value v = Call("ReadToFile", {Value::Integer(id), Value::Text(path), Value::Number(static_cast<double>(arriving.size()))});
        peer.Join();
        EXPECT_EQ(OpenDescriptors(), descriptors) << "the file was left open";
        if (c.box.empty()) {
            EXPECT_EQ(v, Value::Number(static_cast<double>(arriving.size())));
            EXPECT_TRUE(boxes.empty());
            std::string got = !stored.empty() ? ReadFile(stored) : path == "/dev/null" ? "" : peer.Received();
            EXPECT_TRUE(got == c.result) << got.size() << " bytes";
            continue;
        }
        EXPECT_TRUE(v.IsError(xlerrValue)) << kv::host::Display(v);
        std::string text = c.box;
        text.replace(text.find("%s"), 2, path);
        EXPECT_EQ(boxes, (std::vector<RecordedBox>{{host.Window(), "ReadToFile", text, 0}}));
        EXPECT_FALSE(std::filesystem::is_regular_file(path)) << "a refused file was created";
    }
}

// ReadToFile follows a symbolic link only to a file that exists and never creates a file through
// one: a link in a shared directory points where its owner chose. The refusal says why in a note, and
// nothing is read from the port.
TEST_F(FileKindsTest, ReadToFileNeverCreatesAFileThroughALink) {
    struct Case {
        const char* name;
        std::string link;
        std::vector<std::pair<std::string, std::string>> links;  // link -> target, made in order
        std::string target;                                      // where a file must not appear
    };
    const Case cases[] = {
        {"to a missing file", TempPath("dangling"), {{TempPath("dangling"), TempPath("theirs.bin")}},
         TempPath("theirs.bin")},
        {"to a link to a missing file", TempPath("chain"),
         {{TempPath("far"), TempPath("far.bin")}, {TempPath("chain"), TempPath("far")}}, TempPath("far.bin")},
        {"relative, to a missing file", TempPath("relative"), {{TempPath("relative"), "near.bin"}}, TempPath("near.bin")},
        {"into a missing directory", TempPath("deep"), {{TempPath("deep"), TempPath("nodir/x.bin")}},
         TempPath("nodir/x.bin")},
    };
    const std::string bytes = ByteRun(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [link, target] : c.links) std::filesystem::create_symlink(target, link);
        Call("FlushInQue", {Value::Integer(id)});
        device->Arrive(bytes);
        boxes.clear();
        kv::comm::TakeNotes();
        Value v = Call("ReadToFile", {Value::Integer(id), Value::Text(c.link), Value::Number(300)});
        EXPECT_TRUE(v.IsError(xlerrValue)) << kv::host::Display(v);
        EXPECT_EQ(boxes, (std::vector<RecordedBox>{{host.Window(), "ReadToFile", "Cannot open file: " + c.link, 0}}));
        std::vector<kv::comm::Note> notes = kv::comm::TakeNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(kv::comm::NoteLine(notes[0]),
                  c.link + ": a symbolic link to a file that does not exist, and no file is created through a link");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.target))) << "created through the link";
        EXPECT_EQ(device->Unread(), bytes);
    }
    // A link to a file that exists is followed, and the file is written in place.
    std::string target = TempPath("mine.bin");
    WriteFile(target, std::string(400, 'o'));
    std::filesystem::create_symlink(target, TempPath("mine"));
    Call("FlushInQue", {Value::Integer(id)});
    device->Arrive(bytes);
    EXPECT_EQ(Call("ReadToFile", {Value::Integer(id), Value::Text(TempPath("mine")), Value::Number(300)}),
              Value::Number(300));
    EXPECT_EQ(ReadFile(target), bytes + std::string(100, 'o'));
    EXPECT_TRUE(std::filesystem::is_symlink(TempPath("mine")));
}

// Every file either function refuses says why, in the system's words where it gave them.
TEST_F(FileKindsTest, ARefusedFileSaysWhyInANote) {
    std::string directory = std::filesystem::path(TempPath("x")).parent_path().string();
    const struct {
        const char* function;
        std::string path;
        std::string why;
    } cases[] = {
        {"SendFromFile", TempPath("missing.bin"), "No such file or directory"},
        {"SendFromFile", directory, "a directory"},
        {"SendFromFile", Fifo("no-writer"), "a FIFO that no process writes to"},
        {"ReadToFile", TempPath("nodir/new.bin"), "No such file or directory"},
        {"ReadToFile", directory, "Is a directory"},
        {"ReadToFile", Fifo("no-reader"), "No such device or address"},
        {"ReadToFile", Socket(), "No such device or address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " of " + c.path);
        kv::comm::TakeNotes();
        std::vector<kv::host::Arg> args = {Value::Integer(id), Value::Text(c.path)};
        if (std::string(c.function) == "ReadToFile") args.push_back(Value::Number(10));
        EXPECT_TRUE(Call(c.function, args).IsError(xlerrValue));
        std::vector<kv::comm::Note> notes = kv::comm::TakeNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(kv::comm::NoteLine(notes[0]), c.path + ": " + c.why);
    }
}

// A path the functions refuse is never opened: opening some devices does something by itself
// (/dev/ptmx makes a pseudo-terminal, a serial port's open raises DTR and RTS). inotify sees every open
// of a watched file, and every pseudo-terminal made (an entry made in /dev/pts).
TEST_F(FileKindsTest, ARefusedDeviceIsNeverOpened) {
    int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    sockets.push_back(watcher);
    ASSERT_GE(inotify_add_watch(watcher, "/dev/pts", IN_CREATE), 0);
    auto events = [&] {
        std::size_t count = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(watcher, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
                ++count;
        }
        return count;
    };
    std::string terminal = Terminal();
    ASSERT_FALSE(terminal.empty());
    const std::string directory = std::filesystem::path(TempPath("x")).parent_path().string();
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"the pseudo-terminal multiplexer", "/dev/ptmx"},
        {"a terminal", terminal},
        {"a directory", directory},
    };
    for (const auto& c : cases) {
        for (const char* function : {"SendFromFile", "ReadToFile"}) {
            SCOPED_TRACE(std::string(function) + " of " + c.what);
            int watch = inotify_add_watch(watcher, c.path.c_str(), IN_OPEN);
            ASSERT_GE(watch, 0);
            events();  // none before the call
            std::vector<kv::host::Arg> args = {Value::Integer(id), Value::Text(c.path)};
            if (std::string(function) == "ReadToFile") args.push_back(Value::Number(10));
            boxes.clear();
            EXPECT_TRUE(Call(function, args).IsError(xlerrValue));
            EXPECT_EQ(boxes.size(), 1u);
            EXPECT_EQ(events(), 0u) << "the path was opened (or a pseudo-terminal made) before it was refused";
            inotify_rm_watch(watcher, watch);
            events();
        }
    }
    kv::comm::TakeNotes();
}

// A FIFO gives each byte once, so a call that fails must not have taken more from it than it sent:
// 5000 bytes wait in the FIFO and the peer holds our output (as with its XOFF), so the transmit
// queue fills and the call times out. What did not go out is still in the FIFO, in its order.
TEST_F(FileKindsTest, SendFromFileOfAFifoThatFailsLeavesTheUnsentBytesInIt) {
    std::string path = Fifo("held");
    int writer = open(path.c_str(), O_RDWR | O_NONBLOCK);  // the writer, which can read what is left
    ASSERT_GE(writer, 0);
    sockets.push_back(writer);
    const std::string bytes = ByteRun(5000);
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    device->SetDrainPerPoll(0);
    EXPECT_TRUE(Call("SendFromFile", {Value::Integer(id), Value::Text(path)}).IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{{host.Window(), "SendFromFile Error!", "Timeout Writing to device!", 0}}));
    std::string rest;
    char piece[4096];
    for (ssize_t n; (n = read(writer, piece, sizeof piece)) > 0;) rest.append(piece, static_cast<std::size_t>(n));
    EXPECT_FALSE(device->Written().empty());
    EXPECT_EQ(device->Written().size() + rest.size(), bytes.size()) << "bytes taken from the FIFO and never sent";
    EXPECT_TRUE(device->Written() + rest == bytes) << "reordered";
}

}  // namespace
