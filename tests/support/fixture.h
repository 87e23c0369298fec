// The fixture most tests stand on: a host with the built add-in loaded and opened, a test clock that
// moves one millisecond per reading (so every wait ends without sleeping), message boxes recorded, and
// at the end a check that nothing was left behind (host texts, memory blocks, open ports).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/comm.h"
#include "tests/support/scripted.h"
#include "platform/user.h"

namespace kv::test {

struct RecordedBox {
    uint16_t owner;
    std::string caption;
    std::string text;
    uint16_t style;
    bool operator==(const RecordedBox&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RecordedBox& box);

class AddinTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A scripted device registered under `name` for this test.
    std::shared_ptr<kv::comm::ScriptedDevice> Device(const std::string& name = "TEST1");
    // OpenMode(mode) through the host; fails the test unless it gives an integer ComID.
    int16_t Open(const std::string& mode);
    // A host call of a registered function by its text.
    kv::host::Value Call(const std::string& function, const std::vector<kv::host::Arg>& args) {
        return host.Call(function, args);
    }
    // A path in a fresh directory of this test, removed at the end.
    std::string TempPath(const std::string& name);

    kv::host::Host host;
    std::shared_ptr<kv::ManualClock> clock;
    std::vector<RecordedBox> boxes;  // every message box, in order, whoever owned it
    std::vector<kv::host::Alert> alerts;
    // Set to false in a test that leaves something behind on purpose.
    bool checkLedgers = true;

private:
    std::vector<std::string> scripted_;
    std::string tempDir_;
};

// Descriptors this process holds now: a file left open shows as one more.
int OpenDescriptors();
// `size` bytes running through every value, so 0x00, 0x0A, 0x0D and 0x1A are all among them.
std::string ByteRun(std::size_t size, unsigned seed = 3);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace kv::test
