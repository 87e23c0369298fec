// Message boxes, bounded text formatting and the millisecond tick count, as the add-in's system
// provides them, plus the hooks the host and tests use: window presenters and a replaceable clock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/export.h"

using HWND = uint16_t;  // 0 is no window
constexpr uint16_t MB_OK = 0x0000;
constexpr uint16_t MB_ICONEXCLAMATION = 0x0030;
constexpr int16_t IDOK = 1;

extern "C" {
// Shows a modal box owned by `owner` (0: no owner) and returns when it is dismissed. IDOK.
KV_PLATFORM_API int16_t MessageBox(HWND owner, const char* text, const char* caption, uint16_t style);
// Formats into `buffer` of `size` bytes, never past it, always NUL-terminated when size > 0. Returns the
// characters written, without the NUL. Conversions: %% %c %s %d %i %u %x %X, with the flags '-' and
// '0', a width, and 'l' for 32-bit values. Without 'l', %d %i %u %x take 16-bit values (the argument
// is an int, cut to 16 bits): %d of 65535 prints -1.
KV_PLATFORM_API int wvsnprintf(char* buffer, std::size_t size, const char* format, va_list args);
KV_PLATFORM_API int wsnprintf(char* buffer, std::size_t size, const char* format, ...);
// Milliseconds since an arbitrary start, in 32 bits that wrap.
KV_PLATFORM_API uint32_t GetTickCount();
}

// The classic form, for a buffer whose size the compiler knows: it can never write past the array.
template <std::size_t N, class... Args>
int wsprintf(char (&buffer)[N], const char* format, Args... args) {
    return wsnprintf(buffer, N, format, args...);
}

namespace kv {

// A message box as a presenter sees it.
struct Box {
    HWND owner;
    std::string caption;
    std::string text;
    uint16_t style;
};
using Presenter = std::function<void(const Box&)>;

// The window `hwnd` (nonzero) is owned by a presenter, which shows its boxes; a box whose owner has no
// presenter (owner 0 too) goes to the default presenter. Registering an empty presenter removes it.
KV_PLATFORM_API void RegisterWindow(HWND hwnd, Presenter presenter);
KV_PLATFORM_API void SetDefaultPresenter(Presenter presenter);

// The source of GetTickCount. `Idle` is how a caller with nothing to do waits a moment (a log between
// its passes, the loopback line until its next byte): the real clock sleeps, a test clock returns at
// once (or moves itself on).
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t Now() = 0;
    virtual void Idle(uint32_t microseconds) = 0;
    // A driver waited up to `microseconds` on its device itself (not through Idle) and nothing came.
    // Real time passed by itself; a test clock that stands in for it may move on.
    virtual void Waited(uint32_t /*microseconds*/) {}
    // Whether the ticks are the machine's time, so that a driver's wait for a port's events may sleep
    // the whole time it was given (WaitForCommChange). A test clock's ticks are not: there such a wait
    // stands for one tick at most, so that a test's time moves only as the test moves it.
    virtual bool Real() const { return false; }
};

// A clock for tests: starts where it is set, moves by hand, or by a step on every reading.
class ManualClock : public Clock {
public:
    explicit ManualClock(uint32_t start = 0, uint32_t step = 0) : now_(start), step_(step) {}
    uint32_t Now() override {
        uint32_t t = now_;
        now_ += step_;
        return t;
    }
    void Idle(uint32_t) override {}
    void Set(uint32_t t) { now_ = t; }
    void Advance(uint32_t ms) { now_ += ms; }
    void SetStep(uint32_t step) { step_ = step; }
    uint32_t Peek() const { return now_; }
    uint32_t Step() const { return step_; }

private:
    uint32_t now_;
    uint32_t step_;
};

// Replaces the clock (nullptr restores the monotonic one). The platform keeps the clock alive.
KV_PLATFORM_API void SetClock(std::shared_ptr<Clock> clock);
KV_PLATFORM_API Clock& CurrentClock();

}  // namespace kv
