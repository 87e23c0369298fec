// Message boxes, bounded formatting and the tick count, as the add-in's system provides them.
#include "platform/user.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Presenters

struct Presenters {
    std::mutex mutex;
    std::unordered_map<HWND, kv::Presenter> byWindow;
    kv::Presenter fallback;
};

Presenters& ThePresenters() {
    // Never destroyed, so a box shown from a static destructor elsewhere still finds its way.
    static Presenters* presenters = new Presenters;
    return *presenters;
}

// With nobody to show a box, it still must not vanish: it goes to stderr, framed under its caption.
void PrintBox(const kv::Box& box) {
    std::string out = "+-- " + box.caption + " --\n";
    std::size_t begin = 0;
    while (begin <= box.text.size()) {
        std::size_t end = box.text.find('\n', begin);
        if (end == std::string::npos) end = box.text.size();
        out += "| " + box.text.substr(begin, end - begin) + "\n";
        begin = end + 1;
    }
    out += "+--\n";
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------
// Formatting

// Writes into a buffer of `capacity` characters (the NUL's byte is kept aside by the caller).
class Output {
public:
    Output(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    bool Full() const { return written_ >= capacity_; }
    void Put(char c) {
        if (!Full()) buffer_[written_++] = c;
    }
    void Put(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n && !Full(); ++i) buffer_[written_++] = text[i];
    }
    void Repeat(char c, std::size_t n) {
        for (std::size_t i = 0; i < n && !Full(); ++i) buffer_[written_++] = c;
    }
    std::size_t Written() const { return written_; }

private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t written_ = 0;
};

struct Conversion {
    bool left = false;
    bool zero = false;
    std::size_t width = 0;
};

// A width beyond any buffer this system formats into; it only keeps the digit loop from overflowing.
constexpr std::size_t kMaxWidth = 1 << 20;

// `sign` is '-' or 0; zero padding goes between the sign and the digits.
void Field(Output& out, const Conversion& conv, char sign, const char* body, std::size_t n) {
    std::size_t length = n + (sign != 0 ? 1 : 0);
    std::size_t pad = conv.width > length ? conv.width - length : 0;
    if (conv.left) {
        if (sign != 0) out.Put(sign);
        out.Put(body, n);
        out.Repeat(' ', pad);
    } else if (conv.zero) {
        if (sign != 0) out.Put(sign);
        out.Repeat('0', pad);
        out.Put(body, n);
    } else {
        out.Repeat(' ', pad);
        if (sign != 0) out.Put(sign);
        out.Put(body, n);
    }
}

void Unsigned(Output& out, const Conversion& conv, char sign, uint32_t value, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[16];
    std::size_t n = 0;
    do {
        text[sizeof text - 1 - n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    Field(out, conv, sign, text + sizeof text - n, n);
}

void Signed(Output& out, const Conversion& conv, int32_t value) {
    // The magnitude in 32 unsigned bits, so that INT32_MIN needs no special case.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    Unsigned(out, conv, value < 0 ? '-' : 0, magnitude, 10, false);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------------------------
// Clock

uint32_t MonotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

class MonotonicClock : public kv::Clock {
public:
    uint32_t Now() override { return MonotonicNow(); }
    bool Real() const override { return true; }
    void Idle(uint32_t microseconds) override {
        timespec wait{static_cast<time_t>(microseconds / 1000000u),
                      static_cast<long>(microseconds % 1000000u) * 1000L};
        while (nanosleep(&wait, &wait) == -1 && errno == EINTR) {
        }
    }
};

kv::Clock& RealClock() {
    static kv::Clock* real = new MonotonicClock;  // never destroyed, like every clock set below
    return *real;
}

// GetTickCount is polled in tight loops, so it reads one atomic pointer and takes no lock; null
// stands for the real clock. To keep that pointer valid for a reader on another thread that loaded
// it just before a SetClock, every clock ever set is kept until the process ends (test clocks are a
// few bytes each).
std::atomic<kv::Clock*> currentClock{nullptr};

struct KeptClocks {
    std::mutex mutex;
    std::vector<std::shared_ptr<kv::Clock>> clocks;
};

KeptClocks& TheKeptClocks() {
    static KeptClocks* kept = new KeptClocks;
    return *kept;
}

}  // namespace

extern "C" {

int16_t MessageBox(HWND owner, const char* text, const char* caption, uint16_t style) {
    kv::Box box{owner, caption != nullptr ? caption : "", text != nullptr ? text : "", style};
    kv::Presenter presenter;
    {
        Presenters& presenters = ThePresenters();
        std::lock_guard<std::mutex> lock(presenters.mutex);
        auto it = owner != 0 ? presenters.byWindow.find(owner) : presenters.byWindow.end();
        presenter = it != presenters.byWindow.end() ? it->second : presenters.fallback;
    }
    // Shown outside the lock: a presenter may itself register windows or show another box.
    if (presenter) {
        presenter(box);
    } else {
        PrintBox(box);
    }
    return IDOK;
}

// A conversion it does not know (or a '%' at the very end) is copied as written and takes no
// argument, so a bad format cannot make it read past the arguments given.
int wvsnprintf(char* buffer, std::size_t size, const char* format, va_list args) {
    if (buffer == nullptr || size == 0) return 0;
    Output out(buffer, size - 1);
    const char* p = format != nullptr ? format : "";
    while (*p != '\0' && !out.Full()) {
        if (*p != '%') {
            out.Put(*p++);
            continue;
        }
        const char* start = p++;
        Conversion conv;
        for (;; ++p) {
            if (*p == '-') {
                conv.left = true;
            } else if (*p == '0') {
                conv.zero = true;
            } else {
                break;
            }
        }
        for (; IsDigit(*p); ++p) {
            conv.width = conv.width * 10 + static_cast<std::size_t>(*p - '0');
            if (conv.width > kMaxWidth) conv.width = kMaxWidth;
        }
        bool isLong = false;
        if (*p == 'l') {
            isLong = true;
            ++p;
        }
        switch (*p) {
        case '%':
            out.Put('%');
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            Conversion plain = conv;
            plain.zero = false;
            Field(out, plain, 0, &c, 1);
            break;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            if (s == nullptr) s = "(null)";
            Conversion plain = conv;
            plain.zero = false;
            Field(out, plain, 0, s, std::strlen(s));
            break;
        }
        case 'd':
        case 'i':
            // 'l' takes a long and keeps its low 32 bits: a 32-bit argument read as a long has
            // undefined upper bits on this ABI. Without 'l' the value is a 16-bit one.
            if (isLong) {
                Signed(out, conv, static_cast<int32_t>(static_cast<uint32_t>(va_arg(args, long))));
            } else {
                Signed(out, conv, static_cast<int16_t>(va_arg(args, int)));
            }
            break;
        case 'u':
        case 'x':
        case 'X': {
            uint32_t value = isLong ? static_cast<uint32_t>(va_arg(args, unsigned long))
                                    : static_cast<uint16_t>(va_arg(args, unsigned int));
            Unsigned(out, conv, 0, value, *p == 'u' ? 10 : 16, *p == 'X');
            break;
        }
        default:
            out.Put(start, static_cast<std::size_t>(p - start));
            if (*p == '\0') continue;
            out.Put(*p);
            break;
        }
        ++p;
    }
    buffer[out.Written()] = '\0';
    return static_cast<int>(out.Written());
}

int wsnprintf(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = wvsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

uint32_t GetTickCount() {
    kv::Clock* clock = currentClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock->Now() : MonotonicNow();
}

}  // extern "C"

namespace kv {

// Window 0 is no window: its boxes go to the default presenter, so it cannot be registered.
void RegisterWindow(HWND hwnd, Presenter presenter) {
    if (hwnd == 0) return;
    Presenters& presenters = ThePresenters();
    std::lock_guard<std::mutex> lock(presenters.mutex);
    if (presenter) {
        presenters.byWindow[hwnd] = std::move(presenter);
    } else {
        presenters.byWindow.erase(hwnd);
    }
}

void SetDefaultPresenter(Presenter presenter) {
    Presenters& presenters = ThePresenters();
    std::lock_guard<std::mutex> lock(presenters.mutex);
    presenters.fallback = std::move(presenter);
}

void SetClock(std::shared_ptr<Clock> clock) {
    KeptClocks& kept = TheKeptClocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (clock && (kept.clocks.empty() || kept.clocks.back() != clock)) kept.clocks.push_back(clock);
    currentClock.store(clock.get(), std::memory_order_release);
}

Clock& CurrentClock() {
    Clock* clock = currentClock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : RealClock();
}

}  // namespace kv
