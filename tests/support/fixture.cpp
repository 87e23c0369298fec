/*
 * Loads the add-in into a test host for each test, with a manual clock and with message boxes and
 * alerts recorded instead of shown, and takes it all down again afterwards. SetUp installs the
 * clock and presenters before loading, so whatever the add-in does while opening is already
 * captured. TearDown checks for leftovers first, then closes ports, unloads the add-in and removes
 * scripted devices and temporary files. The free functions supply descriptor counts, byte patterns
 * and file access.
 */
#include "tests/support/fixture.h"

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/memory.h"

namespace kv::test {

std::ostream& operator<<(std::ostream& os, const RecordedBox& box) {
    return os << "{owner " << box.owner << ", caption \"" << box.caption << "\", text \"" << box.text
              << "\", style " << box.style << "}";
}

void AddinTest::SetUp() {
    host.RecordCalls(true);
    clock = std::make_shared<kv::ManualClock>(1000, 1);
    kv::SetClock(clock);
    kv::memory::FailAllocation(0);
    // The lambda is copied into both presenters, so a box raised through the host and one raised
    // through the platform land in the same list, in the order they came.
    auto record = [this](uint16_t owner, const std::string& caption, const std::string& text,
                         uint16_t style) { boxes.push_back({owner, caption, text, style}); };
    host.SetBoxPresenter(record);
    kv::SetDefaultPresenter([record](const kv::Box& box) {
        record(box.owner, box.caption, box.text, box.style);
    });
    host.SetAlertPresenter([this](const kv::host::Alert& alert) { alerts.push_back(alert); });
    std::string error;
    // A failed load ends SetUp here. The test body is then skipped but TearDown still runs, which
    // is why it asks whether the host is loaded before closing it.
    ASSERT_TRUE(host.Load(KORVANE_XLL, &error)) << error;
    host.Open();
    // Drops the calls made while loading and opening, so a test sees only its own.
    host.ClearCalls();
}

void AddinTest::TearDown() {
    // These checks must come before the closing and unloading below, which could release what a
    // test left behind and hide the leak.
    if (checkLedgers) {
        EXPECT_EQ(host.Report(), std::vector<std::string>{}) << "the host's ledger is not empty";
        EXPECT_EQ(kv::memory::BlocksOutstanding(), 0u) << "memory blocks were left allocated";
    }
    kv::comm::CloseAll();
    if (host.Loaded()) {
        host.Close();
        host.Unload();
    }
    for (const auto& name : scripted_) kv::comm::RegisterScripted(name, nullptr);
    kv::SetDefaultPresenter(nullptr);
    kv::SetClock(nullptr);
    kv::memory::FailAllocation(0);
    if (!tempDir_.empty()) std::filesystem::remove_all(tempDir_);
}

std::shared_ptr<kv::comm::ScriptedDevice> AddinTest::Device(const std::string& name) {
    auto device = std::make_shared<kv::comm::ScriptedDevice>();
    kv::comm::RegisterScripted(name, device);
    scripted_.push_back(name);
    return device;
}

int16_t AddinTest::Open(const std::string& mode) {
    kv::host::Value v = host.Call("OpenMode", {kv::host::Value::Text(mode)});
    EXPECT_EQ(v.kind, kv::host::Value::Kind::Int) << "OpenMode(\"" << mode << "\") gave no ComID";
    // After a failed open the test goes on with -1, which is no valid port id.
    return v.kind == kv::host::Value::Kind::Int ? v.integer : int16_t{-1};
}

std::string AddinTest::TempPath(const std::string& name) {
    // The directory is made on first use and shared by later calls in the same test; an empty
    // tempDir_ also tells TearDown that there is nothing to remove.
    if (tempDir_.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer.
        char* made = mkdtemp(pattern.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        tempDir_ = made;
    }
    return tempDir_ + "/" + name;
}

// The count includes the descriptor opendir itself holds, so compare two results of this function,
// not one with a fixed number. It gives -1 when the directory cannot be read.
int OpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

std::string ByteRun(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Since 7 is odd, all 256 byte values appear before the pattern repeats. Seed 1 starts 1, 8,
    // 15.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 256);
    return bytes;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kv::test
