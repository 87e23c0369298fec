// The receive queue alone (pure state): data goes into the queue while it has room and nothing waits
// beyond it, the rest beyond it; bytes put back come first; the room a look at the device may read.
#include <gtest/gtest.h>

#include <string>

#include "platform/comm/rxqueue.h"

namespace {

using kv::comm::ReceiveQueue;

void Store(ReceiveQueue& queue, const std::string& bytes) {
    queue.Store(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Shrinks the buffer to the count the queue reports, so asking for more than is waiting, as with
// 10, also shows that nothing further came.
std::string Take(ReceiveQueue& queue, std::size_t count) {
    std::string out(count, '\0');
    out.resize(queue.Take(reinterpret_cast<uint8_t*>(out.data()), count));
    return out;
}

TEST(ReceiveQueueTest, WhatDoesNotFitWaitsBeyondAndMovesInAsRoomComes) {
    // Room for 4 bytes in the queue and 3 beyond it, so storing six leaves "abcd" waiting, "ef"
    // beyond and 7 - 6 = 1 byte of room in all.
    ReceiveQueue queue(4, 3);
    EXPECT_EQ(queue.Room(false), 4u);
    EXPECT_EQ(queue.Room(true), 7u);
    Store(queue, "abcdef");
    EXPECT_EQ(queue.Waiting(), 4u) << "bytes beyond the queue are not waiting yet";
    EXPECT_EQ(queue.Room(false), 0u);
    EXPECT_EQ(queue.Room(true), 1u);
    EXPECT_EQ(Take(queue, 1), "a");
    EXPECT_EQ(queue.Room(false), 0u) << "no room while bytes wait beyond: they come first";
    // Taking a byte does not move the ones beyond in by itself; Refill does, and here only "e"
    // fits.
    queue.Refill();
    EXPECT_EQ(queue.Waiting(), 4u);
    EXPECT_EQ(Take(queue, 10), "bcde");
    queue.Refill();
    EXPECT_EQ(Take(queue, 10), "f");
}

TEST(ReceiveQueueTest, BytesPutBackComeFirstAndSurviveAFlushOfWhatCame) {
    ReceiveQueue queue(4, 0);
    Store(queue, "wxyz");
    EXPECT_FALSE(queue.HalfEmpty());
    ASSERT_EQ(Take(queue, 2), "wx");
    EXPECT_TRUE(queue.HalfEmpty());
    // The byte put back last is read first, so "wx" goes back as 'x', then 'w'.
    ASSERT_TRUE(queue.Unget('x'));
    ASSERT_TRUE(queue.Unget('w'));
    EXPECT_EQ(queue.Waiting(), 4u);
    EXPECT_EQ(Take(queue, 3), "wxy");
    ASSERT_TRUE(queue.Unget('!'));
    // Drops the received "z" still waiting but keeps the '!' put back, while Clear below empties
    // both.
    queue.ClearReceived();
    EXPECT_EQ(Take(queue, 10), "!");
    ASSERT_TRUE(queue.Unget('?'));
    queue.Clear();
    EXPECT_EQ(queue.Waiting(), 0u);
    for (std::size_t i = 0; i < kv::comm::PutBack::kReserve; ++i) ASSERT_TRUE(queue.Unget('r'));
    EXPECT_FALSE(queue.Unget('r')) << "the reserve is full";
}

TEST(ReceiveQueueTest, CountsSaturateAtSixteenBits) {
    const struct {
        std::size_t count;
        // A plain cast to 16 bits would show 65536 as 0 and 65535 + 256 as 255.
        uint16_t shown;
    } cases[] = {{0, 0}, {1, 1}, {65535, 65535}, {65536, 65535}, {65535 + 256, 65535}};
    for (const auto& c : cases) EXPECT_EQ(kv::comm::Count16(c.count), c.shown) << c.count;
}

}  // namespace
