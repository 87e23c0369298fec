// How long a close waits for queued bytes: their time on the line at the port's rate, plus half a
// second, whatever the rate (it was capped at 10 s, which a full queue at 300 baud outlasts).
#include <gtest/gtest.h>

#include <chrono>

#include "platform/comm/drain.h"

namespace {

using std::chrono::milliseconds;

struct DrainCase {
    std::size_t bytes;
    uint32_t rate;
    int frameBits;
    milliseconds bound;
};

TEST(DrainBoundTest, IsTheLineTimeOfTheQueuedBytesPlusHalfASecond) {
    const DrainCase cases[] = {
        {0, 9600, 10, milliseconds(500)},
        {1, 9600, 10, milliseconds(502)},          // 1.04 ms, rounded up
        {256, 9600, 10, milliseconds(767)},        // 266.7 ms
        {2100, 300, 10, milliseconds(70500)},      // a full network queue at 300 baud: 70 s
        {256, 300, 11, milliseconds(9887)},        // 8,n,2: 11 bits a byte
        {2048 + 256, 110, 11, milliseconds(230900)},
        {256, 115200, 10, milliseconds(523)},
        {65535, 4000000, 12, milliseconds(697)},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes at " + std::to_string(c.rate));
        EXPECT_EQ(kv::comm::DrainBound(c.bytes, c.rate, c.frameBits), c.bound);
    }
}

}  // namespace
