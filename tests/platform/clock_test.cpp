// The tick count: a test clock replaces the monotonic one and is undone again, readings wrap in 32
// bits, and a clock swapped while another thread polls is never freed under it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/user.h"

namespace {

uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

class ClockTest : public ::testing::Test {
protected:
    void TearDown() override { kv::SetClock(nullptr); }
};

TEST_F(ClockTest, ElapsedTimeAcrossTheWrapIsTheDifference) {
    auto clock = std::make_shared<kv::ManualClock>(0xFFFFFFF0u);
    kv::SetClock(clock);
    uint32_t start = GetTickCount();
    clock->Advance(0x20);
    uint32_t now = GetTickCount();
    EXPECT_LT(now, start) << "the count wrapped";
    EXPECT_EQ(static_cast<uint32_t>(now - start), 0x20u);
}

TEST_F(ClockTest, EachTickCountIsExactlyOneReadingOfTheClock) {
    kv::SetClock(std::make_shared<kv::ManualClock>(0xFFFFFFFEu, 1));
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFEu);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
    EXPECT_EQ(GetTickCount(), 0u);
    EXPECT_EQ(GetTickCount(), 1u);
}

TEST_F(ClockTest, SetClockNullRestoresTheMonotonicClock) {
    auto manual = std::make_shared<kv::ManualClock>(5);
    kv::SetClock(manual);
    EXPECT_EQ(GetTickCount(), 5u);
    EXPECT_EQ(&kv::CurrentClock(), manual.get());

    kv::SetClock(nullptr);
    EXPECT_NE(&kv::CurrentClock(), manual.get());
    uint32_t before = static_cast<uint32_t>(MonotonicMs());
    uint32_t tick = GetTickCount();
    uint32_t current = kv::CurrentClock().Now();
    uint32_t after = static_cast<uint32_t>(MonotonicMs());
    // Both readings lie between the two of the monotonic clock, in wrapping arithmetic.
    EXPECT_LE(static_cast<uint32_t>(tick - before), static_cast<uint32_t>(after - before));
    EXPECT_LE(static_cast<uint32_t>(current - before), static_cast<uint32_t>(after - before));
}

TEST_F(ClockTest, ATestClockIdlesWithoutWaiting) {
    auto manual = std::make_shared<kv::ManualClock>(7, 0);
    kv::SetClock(manual);
    kv::CurrentClock().Idle(60u * 1000u * 1000u);  // a minute, if it slept
    EXPECT_EQ(GetTickCount(), 7u);
}

// The real clock's Idle is the driver's way not to burn a core; a signal must not cut it short.
TEST_F(ClockTest, RealIdleSleepsItsFullTimeThroughSignals) {
    struct sigaction action {};
    struct sigaction previous {};
    static std::atomic<int> signals{0};
    signals = 0;
    action.sa_handler = [](int) { ++signals; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: nanosleep returns EINTR
    kv::SetClock(nullptr);
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 5000;
    timer.it_interval.tv_usec = 5000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    uint64_t start = MonotonicMs();
    kv::CurrentClock().Idle(40000);
    uint64_t elapsed = MonotonicMs() - start;

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GT(signals.load(), 0) << "the timer never interrupted the sleep";
    EXPECT_GE(elapsed, 39u) << "Idle returned early after a signal";
}

// A poller on another thread keeps reading while clocks are swapped and dropped by their owner: the
// platform must keep each clock alive for such a reader (run under the sanitizers to see a fault).
TEST_F(ClockTest, SwappingClocksUnderAPollingThreadIsSafe) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> inRange{0};
    std::atomic<uint64_t> strayAfterSwitch{0};
    std::thread poller([&] {
        bool switched = false;
        while (!stop.load()) {
            uint32_t t = GetTickCount();
            bool fromTestClock = t >= 1000u && t < 1000u + 500u;
            if (fromTestClock) {
                switched = true;
                inRange.fetch_add(1);
            } else if (switched) {
                strayAfterSwitch.fetch_add(1);
            }
        }
    });
    for (uint32_t i = 0; i < 500; ++i) {
        kv::SetClock(std::make_shared<kv::ManualClock>(1000u + i));
        std::this_thread::yield();
    }
    kv::SetClock(std::make_shared<kv::ManualClock>(1000u));
    while (inRange.load() == 0) std::this_thread::yield();
    stop = true;
    poller.join();
    EXPECT_EQ(strayAfterSwitch.load(), 0u) << "a reading came from no clock that was set";
}

}  // namespace
