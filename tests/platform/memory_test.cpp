// Global memory: the ledger tests read, the fail-the-Nth hook, nested locks and the way back from a
// locked address to its block (what XLAUTOFREE relies on).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace {

// Every test counts blocks against the baseline taken in SetUp, not against zero, so blocks
// already outstanding in the process do not matter. TearDown turns a forgotten GlobalFree into a
// failure of the test that forgot it.
class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv::memory::FailAllocation(0);
        baseline = kv::memory::BlocksOutstanding();
    }
    void TearDown() override {
        // Disarms the hook even when a test stopped at a failed ASSERT, so a pending failure
        // cannot hit an allocation in a later test.
        kv::memory::FailAllocation(0);
        EXPECT_EQ(kv::memory::BlocksOutstanding(), baseline) << "a test left blocks allocated";
    }
    std::size_t baseline = 0;
};

TEST_F(MemoryTest, LedgerCountsEveryBlockUntilItIsFreed) {
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 16);
    // A request for zero bytes still has to yield a nonzero handle and count as a block.
    HGLOBAL b = GlobalAlloc(GMEM_FIXED, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(kv::memory::BlocksOutstanding(), baseline + 2);

    EXPECT_EQ(GlobalFree(a), 0u);
    EXPECT_EQ(kv::memory::BlocksOutstanding(), baseline + 1);
    // Freed twice: the call fails by handing the handle back, and the ledger does not move.
    EXPECT_EQ(GlobalFree(a), a);
    EXPECT_EQ(kv::memory::BlocksOutstanding(), baseline + 1);
    EXPECT_EQ(GlobalLock(a), nullptr) << "a freed handle must name nothing";

    EXPECT_EQ(GlobalFree(b), 0u);
    EXPECT_EQ(kv::memory::BlocksOutstanding(), baseline);
}

TEST_F(MemoryTest, TheNthAllocationFailsOnceAndIsCounted) {
    // Resets the attempt count only: the ledger must keep its value, since the checks below still
    // measure from baseline.
    kv::memory::ResetCounters();
    kv::memory::FailAllocation(3);
    std::vector<HGLOBAL> got;
    for (int i = 0; i < 5; ++i) got.push_back(GlobalAlloc(GMEM_MOVEABLE, 8));

    EXPECT_NE(got[0], 0u);
    EXPECT_NE(got[1], 0u);
    EXPECT_EQ(got[2], 0u) << "the third allocation from the arming must fail";
    EXPECT_NE(got[3], 0u) << "only that one allocation fails";
    EXPECT_NE(got[4], 0u);
    // Five attempts less the failed one leave four blocks, while the attempt count below is five.
    EXPECT_EQ(kv::memory::BlocksOutstanding(), baseline + 4);
    EXPECT_EQ(kv::memory::AllocationCount(), 5u) << "the failed attempt counts too";

    for (HGLOBAL h : got) {
        if (h != 0) {
            EXPECT_EQ(GlobalFree(h), 0u);
        }
    }
    kv::memory::ResetCounters();
    EXPECT_EQ(kv::memory::AllocationCount(), 0u);
}

TEST_F(MemoryTest, ArmingWithOneFailsTheNextAndZeroDisarms) {
    kv::memory::FailAllocation(1);
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 8), 0u);

    kv::memory::FailAllocation(2);
    // Were the hook still armed with 2, the second allocation below, b, would fail.
    kv::memory::FailAllocation(0);
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 8);
    HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    GlobalFree(a);
    GlobalFree(b);
}

// The text-result round trip: lock, write a counted string, find the block again from the pointer
// alone, unlock and free it.
TEST_F(MemoryTest, LockedAddressLeadsBackToItsBlock) {
    // Six bytes hold the length byte 5 and the five letters, with no room for a NUL.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 6);
    ASSERT_NE(block, 0u);
    auto* text = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(text, nullptr);
    // The count of 6 leaves out the literal's own NUL. The \x05 escape ends at 'h' because that is
    // not a hex digit; a text starting with a to f would be swallowed into the escape.
    std::memcpy(text, "\x05hello", 6);

    EXPECT_EQ(GlobalHandle(text), block);
    EXPECT_EQ(GlobalHandle(text + 5), block) << "any offset inside the block names it";
    // Compared with the block and not with 0, because the next address might belong to some other
    // block.
    EXPECT_NE(GlobalHandle(text + 6), block) << "one past the end is not the block";
    EXPECT_EQ(GlobalHandle(nullptr), 0u);

    EXPECT_EQ(GlobalUnlock(GlobalHandle(text)), 0);
    EXPECT_EQ(GlobalFree(block), 0u);
    // The stale pointer serves only as an address to look up; it is not read through.
    EXPECT_EQ(GlobalHandle(text), 0u) << "a freed block's address names nothing";
}

TEST_F(MemoryTest, LocksNestAndEveryLockGivesTheSameAddress) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 32);
    void* first = GlobalLock(block);
    void* second = GlobalLock(block);
    EXPECT_EQ(first, second);
    EXPECT_NE(GlobalUnlock(block), 0) << "still locked once";
    EXPECT_EQ(GlobalUnlock(block), 0) << "now unlocked";
    EXPECT_EQ(GlobalUnlock(block), 0) << "an extra unlock leaves it unlocked";
    // The lock count has gone 2, 1, 0 and stayed at 0, so this lock makes it 1 and the next unlock
    // returns 0 again.
    EXPECT_EQ(GlobalLock(block), first) << "the block does not move while unlocked";
    EXPECT_EQ(GlobalUnlock(block), 0);
    EXPECT_EQ(GlobalUnlock(0), 0);
    EXPECT_EQ(GlobalLock(0), nullptr);
    GlobalFree(block);
}

TEST_F(MemoryTest, ALockedBlockIsFreedAllTheSame) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 4);
    void* address = GlobalLock(block);
    // A second lock, so the free below meets a lock count of 2 and must still succeed and drop the
    // address.
    GlobalLock(block);
    EXPECT_EQ(GlobalFree(block), 0u);
    EXPECT_EQ(kv::memory::BlocksOutstanding(), baseline);
    EXPECT_EQ(GlobalHandle(address), 0u);
}

TEST_F(MemoryTest, ZeroInitClearsTheBlock) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 300);
    const auto* bytes = static_cast<const unsigned char*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    // Both strings are built with an explicit length, so the comparison covers all 300 bytes and
    // does not stop at the first NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 300), std::string(300, '\0'));
    GlobalUnlock(block);
    GlobalFree(block);
}

// Drivers' threads and the host's thread share the ledger.
TEST_F(MemoryTest, ThreadsAllocatingAtOnceKeepTheLedgerRight) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    // One slot per thread, sized before the threads start, so they can count without a mutex. The
    // slots are read only after the joins.
    std::vector<int> mismatches(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < kRounds; ++i) {
                HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 24);
                void* p = GlobalLock(h);
                // A handle other than h would mean the address lookup found another thread's
                // block.
                if (p == nullptr || GlobalHandle(p) != h) ++mismatches[t];
                GlobalUnlock(h);
                if (GlobalFree(h) != 0) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(Lstrlen, CountsTheCharactersBeforeTheNul) {
    // 40000 is above INT16_MAX (32767); simply narrowed to 16 bits it would come out as -25536.
    const std::string longText(40000, 'a');
    const struct {
        const char* text;
        int16_t expected;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"abc", 3},
        {"ab\0cd", 2},
        {"\xff\x80", 2},
        {longText.c_str(), INT16_MAX},  // never a negative length
    };
    for (const auto& c : cases) {
        // The null check keeps std::string from being built from a null pointer, and substr keeps
        // the long text out of the failure message.
        EXPECT_EQ(lstrlen(c.text), c.expected) << (c.text ? std::string(c.text).substr(0, 10) : "null");
    }
}

}  // namespace
