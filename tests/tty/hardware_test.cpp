// A real serial port, when KORVANE_TEST_PORT names one with a loopback plug (transmit wired to
// receive): every byte value comes back at each rate. Skipped otherwise.
#include <cstdlib>

#include "tests/tty/pty.h"

namespace kv::test {
namespace {

TEST(HardwareTest, LoopbackPlugReturnsEveryByteAtEachRate) {
    const char* port = std::getenv("KORVANE_TEST_PORT");
    if (port == nullptr || *port == '\0') GTEST_SKIP() << "KORVANE_TEST_PORT names no port with a loopback plug";
    int16_t id = OpenComm(port, 2048, 256);
    ASSERT_GE(id, 0) << "OpenComm(" << port << ")";
    for (const char* settings : {"9600,n,8,1", "115200,n,8,1", "19200,e,8,2", "57600,n,7,1"}) {
        SCOPED_TRACE(settings);
        DCB dcb{};
        std::string mode = std::string(port) + ":" + settings;
        ASSERT_EQ(BuildCommDCB(mode.c_str(), &dcb), 0);
        dcb.Id = static_cast<uint8_t>(id);  // no XON/XOFF: the plug would send our own XOFF back to us
        ASSERT_EQ(SetCommState(&dcb), 0);
        ASSERT_EQ(FlushComm(id, 1), 0);
        std::string bytes = AllBytes();
        if (dcb.ByteSize == 7) {
            for (char& b : bytes) b = static_cast<char>(b & 0x7f);
        }
        ASSERT_EQ(WriteComm(id, bytes.data(), 256), 256);
        EXPECT_EQ(ReadFromPort(id, 256), bytes);
        EXPECT_TRUE(WaitFor([&] { return Status(id).out == 0; }));
    }
    EXPECT_EQ(CloseComm(id), 0);
}

}  // namespace
}  // namespace kv::test
