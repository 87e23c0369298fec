// The arithmetic of a line's rate: how long a close waits for queued bytes (their time on the line at
// the port's rate, plus half a second, whatever the rate: it was capped at 10 s, which a full queue at
// 300 baud outlasts), and which answered rates count as the one asked for.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/comm/linerate.h"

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

// Within 2% either way, as the kernel files a rate under a standard code.
TEST(RateTakenTest, IsWithinTwoPercentEitherWay) {
    const struct {
        uint32_t asked;
        uint32_t got;
        bool taken;
    } cases[] = {
        {9600, 9600, true},   {9600, 9792, true},     {9600, 9408, true}, {9600, 9793, false},
        {9600, 9407, false},  {115200, 117504, true}, {115200, 117505, false}, {300, 306, true}, {300, 307, false},
        {4000000, 0, false},  {0, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::comm::RateTaken(c.asked, c.got), c.taken) << c.asked << " answered " << c.got;
    }
}

}  // namespace
