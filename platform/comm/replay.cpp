// replay://PATH[?speed=N&loop=1&echo=1&eol=crlf]: a capture log saved as CSV (the files xlsheet
// --capture --csv writes) played back as a port, so that a sheet can be built and tried with no
// instrument. Like the loopback it has no thread: its lines come in the calls, by the tick count.
//
// Choices made here:
// - The whole log is read and checked when the port opens, so that a file that is not a capture log
//   refuses the open with the reason (IE_BADID: the name leads to no recording), and nothing after
//   the open touches the file again. Its contents are only data: each row's line column is sent as
//   bytes, and nothing else of it is read.
// - PATH is the file as the user names it: relative to the working directory, or to the folder the
//   host set for its sheet (SetRecordingFolder; the device table places the name before it opens,
//   so that two sheets' scale.csv in two folders are two devices). It must be a regular
//   file: a FIFO, a device or a directory would not be a recording, and opening a FIFO for reading
//   would block, so the file is opened without blocking and checked before a byte is read. A log
//   over kMaxBytes is refused rather than held in memory whole.
// - The header is `time (...)`, `ms`, one line column, `note`, then any field columns (which are
//   only the line split again, so they are not read). A log of several ports' columns has no one
//   stream to play and is refused.
// - Line i is due at the open plus its `ms` divided by the speed. Its bytes then land in the receive
//   queue at once (a recorded time is when the whole line had come). A due line waits while the
//   receive queue is full: a recording loses nothing, it only falls behind.
// - With loop=1 the log starts again one average spacing of its lines after its last line; without,
//   the port stays open and quiet after the last line, as an instrument that stopped talking.
// - A capture cuts lines at CR, LF or CR LF and keeps no word of which, so each line goes out with
//   CR LF, the commonest end of an instrument's line, unless eol= says cr or lf.
// - A text a spreadsheet would take for a formula was written with a ' in front (a scale's
//   `+0120.0 g` as `'+0120.0 g`); that ' is taken off again, so the line goes out as it came.
// - A row with an empty line and a note (a query that had no answer) is no line of the device's and
//   is not played. Times that go back (two captures appended to one file) refuse the open: which of
//   the two orders was meant cannot be told.
// - What is written to the port is taken and dropped, or with echo=1 comes back in the receive
//   queue as far as it has room (a write takes no more than that). Settings are taken as they come:
//   the recording has its own pace, so no rate or frame changes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comm/builtin.h"
#include "platform/comm/fork.h"
#include "platform/comm/netname.h"
#include "platform/comm/putback.h"
#include "platform/comm/reasons.h"
#include "platform/comm/ring.h"
#include "platform/user.h"

namespace kv::comm {
namespace {

constexpr std::string_view kScheme = "replay://";
// The largest log read: a capture of a day at 100 lines a second is well within it.
constexpr off_t kMaxBytes = 64 * 1024 * 1024;
// Speeds from a thousandth to ten thousand times the recorded pace, in thousandths.
constexpr uint64_t kMaxSpeedMilli = 10000u * 1000u;

// "10", "0.5", "2.25": a positive number with at most three decimals, in thousandths.
std::optional<uint64_t> ParseSpeed(std::string_view text) {
    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
        if (whole > kMaxSpeedMilli) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    uint64_t milli = whole * 1000;
    if (i < text.size() && text[i] == '.') {
        ++i;
        uint64_t scale = 100;
        std::size_t digits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            if (digits == 3) return std::nullopt;
            milli += scale * static_cast<uint64_t>(text[i] - '0');
            scale /= 10;
        }
        if (digits == 0) return std::nullopt;
    }
    if (i != text.size() || milli == 0 || milli > kMaxSpeedMilli) return std::nullopt;
    return milli;
}

std::optional<bool> ParseSwitch(std::string_view text) {
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

// One CSV record from `at` on (fields split at ',', quoted ones with "" for a quote), to the end of
// its line; false at the end of the text. A quote left open is an error, told by *open.
bool NextRecord(std::string_view text, std::size_t& at, std::vector<std::string>& fields, bool* open) {
    fields.clear();
    *open = false;
    if (at >= text.size()) return false;
    std::string field;
    bool quoted = false;
    while (at < text.size()) {
        char c = text[at++];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (at < text.size() && text[at] == '"') {
                field += '"';
                ++at;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\n') {
            break;
        } else if (c != '\r' || at >= text.size() || text[at] != '\n') {
            field += c;
        }
    }
    *open = quoted;
    fields.push_back(std::move(field));
    return true;
}

// The rest of a text after its first character is a number, as a spreadsheet reads one: then a
// leading sign made no formula and was written without a '.
bool IsNumber(const std::string& text) {
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
    char* end = nullptr;
    (void)std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// The line as it came: a log writes a ' before a text that would be taken for a formula.
std::string Unmarked(const std::string& text) {
    if (text.size() < 2 || text.front() != '\'') return text;
    std::string rest = text.substr(1);
    char c = rest.front();
    bool formula = c == '=' || c == '@' || ((c == '+' || c == '-') && !IsNumber(rest));
    return formula ? rest : text;
}

std::optional<uint64_t> ParseMs(const std::string& text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    uint64_t ms = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + static_cast<uint64_t>(c - '0');
    }
    return ms;
}

std::optional<std::string> ReadWhole(const std::string& path, std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<std::string> {
        *why = std::move(reason);
        return std::nullopt;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) return fail("the recording " + path + " does not exist");
        return fail("cannot read the recording " + path + ": " + std::strerror(error));
    }
    struct stat info {};
    std::string text;
    std::string reason;
    if (::fstat(fd, &info) != 0) {
        reason = std::string("cannot read the recording ") + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        reason = "the recording " + path + " is not a file";
    } else if (info.st_size > kMaxBytes) {
        reason = "the recording " + path + " is larger than 64 MiB";
    } else {
        text.resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                reason = std::string("cannot read the recording ") + path + ": " + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!reason.empty()) return fail(reason);
    return text;
}

// A replay's name, taken apart.
struct ReplayName {
    std::string path;
    uint64_t speedMilli = 1000;  // the speed in thousandths: 1000 plays at the recorded pace
    bool loop = false;
    bool echo = false;
    std::string eol = "\r\n";
};

// One line of the recording: its time since the capture began and its bytes.
struct RecordedLine {
    uint64_t ms = 0;
    std::string text;
};

}  // namespace

bool IsReplayName(const std::string& name) { return StartsWithFolded(name, kScheme); }

namespace {

std::optional<ReplayName> ParseReplayName(const std::string& name, std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<ReplayName> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    if (!IsReplayName(name)) return fail("a replay is replay://PATH");
    std::string_view rest = std::string_view(name).substr(kScheme.size());
    std::size_t query = rest.find('?');
    ReplayName parsed;
    parsed.path = std::string(rest.substr(0, query));
    if (parsed.path.empty()) return fail("the path of the recording is missing (replay://PATH)");
    if (query == std::string_view::npos) return parsed;
    std::string_view options = rest.substr(query + 1);
    std::set<std::string> seen;
    while (true) {
        std::size_t amp = options.find('&');
        std::string_view option = options.substr(0, amp);
        std::size_t eq = option.find('=');
        std::string key(option.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view{} : option.substr(eq + 1));
        if (eq == std::string_view::npos || key.empty())
            return fail("'" + std::string(option) + "' is no option (speed=N, loop=1, echo=1, eol=crlf|cr|lf)");
        if (!seen.insert(key).second) return fail("the option " + key + " is given twice");
        if (key == "speed") {
            std::optional<uint64_t> speed = ParseSpeed(value);
            if (!speed) return fail("speed=" + value + " is not a number from 0.001 to 10000");
            parsed.speedMilli = *speed;
        } else if (key == "loop" || key == "echo") {
            std::optional<bool> on = ParseSwitch(value);
            if (!on) return fail(key + "=" + value + " is neither 0 nor 1");
            (key == "loop" ? parsed.loop : parsed.echo) = *on;
        } else if (key == "eol") {
            if (value == "crlf") {
                parsed.eol = "\r\n";
            } else if (value == "cr") {
                parsed.eol = "\r";
            } else if (value == "lf") {
                parsed.eol = "\n";
            } else {
                return fail("eol=" + value + " is none of crlf, cr, lf");
            }
        } else {
            return fail("no option " + key + " (speed=N, loop=1, echo=1, eol=crlf|cr|lf)");
        }
        if (amp == std::string_view::npos) break;
        options.remove_prefix(amp + 1);
    }
    return parsed;
}

std::optional<std::vector<RecordedLine>> ParseRecording(std::string_view text, std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<std::vector<RecordedLine>> {
        *why = std::move(reason);
        return std::nullopt;
    };
    std::size_t at = 0;
    std::vector<std::string> fields;
    bool open = false;
    if (!NextRecord(text, at, fields, &open) || open || fields.size() < 4 || fields[0].rfind("time (", 0) != 0 ||
        fields[1] != "ms")
        return fail("not a capture log: its first line is not the header time (UTC),ms,COLUMN,note");
    // The first "note" after a line column: a port's column may be named note itself.
    auto note = std::find(fields.begin() + 3, fields.end(), "note");
    if (note == fields.end()) return fail("not a capture log: its header has no note column");
    std::size_t lineColumns = static_cast<std::size_t>(note - fields.begin()) - 2;
    if (lineColumns != 1)
        return fail("the log holds " + std::to_string(lineColumns) + " ports' lines; a replay plays one");
    std::vector<RecordedLine> lines;
    std::size_t row = 1;
    while (NextRecord(text, at, fields, &open)) {
        ++row;
        if (fields.size() == 1 && fields[0].empty()) continue;  // a blank line, as at the end
        std::string where = "row " + std::to_string(row) + " of the log";
        if (open) return fail(where + " has a quote that never closes");
        if (fields.size() < 4) return fail(where + " has " + std::to_string(fields.size()) + " fields, not 4 or more");
        std::optional<uint64_t> ms = ParseMs(fields[1]);
        if (!ms) return fail(where + ": the ms '" + fields[1] + "' is not a whole number");
        if (!lines.empty() && *ms < lines.back().ms)
            return fail(where + ": the ms goes back (from " + std::to_string(lines.back().ms) + " to " + fields[1] + ")");
        if (fields[2].empty() && !fields[3].empty()) continue;
        lines.push_back({*ms, Unmarked(fields[2])});
    }
    if (lines.empty()) return fail("the log holds no lines");
    return lines;
}

class ReplayPort;

// The replays open now, for the fork protocol: a call on one may hold its lock at the fork.
struct ReplayLines {
    std::mutex mutex;
    std::set<ReplayPort*> lines;
};

ReplayLines& Replays() {
    static ReplayLines* lines = new ReplayLines;  // never destroyed: ports closed at exit still find it
    return *lines;
}

class ReplayPort : public Port {
public:
    ReplayPort(ReplayName name, std::vector<RecordedLine> lines, uint16_t receiveQueue)
        : name_(std::move(name)), lines_(std::move(lines)), receive_(receiveQueue), lastTick_(GetTickCount()) {
        uint64_t first = lines_.front().ms;
        uint64_t last = lines_.back().ms;
        uint64_t gap = lines_.size() > 1 ? (last - first) / (lines_.size() - 1) : 1000;
        cycle_ = std::max<uint64_t>(last + gap, 1);
        std::lock_guard<std::mutex> lock(Replays().mutex);
        Replays().lines.insert(this);
    }
    ~ReplayPort() override {
        std::lock_guard<std::mutex> lock(Replays().mutex);
        Replays().lines.erase(this);
    }
    void Hold() { mutex_.lock(); }
    void Unhold() { mutex_.unlock(); }

    int16_t Apply(const DCB& dcb) override {
        // As every port: the two could not be told apart.
        if (dcb.XonChar == dcb.XoffChar) {
            Explain("XON and XOFF would be the same character");
            return -1;
        }
        return 0;
    }

    uint16_t Poll(COMSTAT& stat) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Advance();
        came_ = false;
        stat.status = 0;
        stat.cbInQue = static_cast<uint16_t>(std::min<std::size_t>(Queued(), 0xFFFF));
        stat.cbOutQue = 0;
        return 0;
    }

    int16_t Read(uint8_t* buffer, int16_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Advance();
        std::size_t wanted = static_cast<std::size_t>(count);
        std::size_t back = putBack_.Take(buffer, wanted);
        std::size_t n = receive_.Take(buffer + back, wanted - back);
        return static_cast<int16_t>(back + n);
    }

    int16_t Unget(uint8_t byte) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return putBack_.Push(byte) ? 0 : -2;
    }

    int16_t Write(const uint8_t* bytes, int16_t count) override {
        if (!name_.echo) return count;
        std::lock_guard<std::mutex> lock(mutex_);
        Advance();
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), receive_.Free());
        receive_.Append(bytes, n);
        came_ = came_ || n > 0;
        return static_cast<int16_t>(n);
    }

    int16_t Flush(int16_t queue) override {
        if (queue == 0) return 0;
        if (queue != 1) return -1;
        std::lock_guard<std::mutex> lock(mutex_);
        Advance();
        receive_.Clear();
        putBack_.Clear();
        return 0;
    }

    int16_t Close() override { return 0; }

    // The recording moves by the tick count alone: a wait lasts until its next line is due.
    bool Wait(uint32_t milliseconds) override {
        if (WaitsCut()) return false;
        uint64_t wait = milliseconds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Advance();
            wait = std::min(wait, ToNextLine());
        }
        if (CurrentClock().Real()) {
            SleepUnlessCut(static_cast<uint32_t>(wait));
        } else {
            CurrentClock().Idle(static_cast<uint32_t>(wait * 1000u));
        }
        return wait < milliseconds;  // the next line is due within the wait
    }

    uint32_t Watch(int, uint32_t milliseconds) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Advance();
        return static_cast<uint32_t>(std::min<uint64_t>(milliseconds, ToNextLine()));
    }

private:
    std::size_t Queued() const { return putBack_.Size() + receive_.Size(); }
    bool Ended() const { return !name_.loop && round_ > 0; }

    // When the next line is due, in thousandths of a recorded millisecond since the open.
    uint64_t DueMilli() const { return (round_ * cycle_ + lines_[next_].ms) * 1000u; }

    // Milliseconds until the port has something new: 0 when bytes came since the last Poll, else the
    // time until the line in hand is due (a millisecond while it waits for room); a long time once
    // the recording has ended.
    uint64_t ToNextLine() const {
        if (came_) return 0;
        if (Ended()) return UINT32_MAX;
        uint64_t played = elapsed_ * name_.speedMilli;
        uint64_t due = DueMilli();
        if (due <= played) return receive_.Free() > 0 ? 0 : 1;
        return (due - played + name_.speedMilli - 1) / name_.speedMilli;
    }

    // Moves the lines due by now into the receive queue, as far as it has room.
    void Advance() {
        uint32_t now = GetTickCount();
        elapsed_ += now - lastTick_;  // wraps with the tick count
        lastTick_ = now;
        uint64_t played = elapsed_ * name_.speedMilli;
        while (!Ended() && DueMilli() <= played && receive_.Free() > 0) {
            const std::string& text = lines_[next_].text;
            std::size_t whole = text.size() + name_.eol.size();
            while (sent_ < whole && receive_.Free() > 0) {
                const std::string& part = sent_ < text.size() ? text : name_.eol;
                std::size_t from = sent_ < text.size() ? sent_ : sent_ - text.size();
                std::size_t n = std::min(part.size() - from, receive_.Free());
                receive_.Append(reinterpret_cast<const uint8_t*>(part.data()) + from, n);
                sent_ += n;
                came_ = true;
            }
            if (sent_ < whole) break;
            sent_ = 0;
            if (++next_ == lines_.size()) {
                next_ = 0;
                ++round_;
            }
        }
    }

    std::mutex mutex_;
    const ReplayName name_;
    const std::vector<RecordedLine> lines_;
    Ring receive_;
    PutBack putBack_;
    uint64_t cycle_ = 1;      // recorded milliseconds from one start of the log to the next
    uint32_t lastTick_;
    uint64_t elapsed_ = 0;    // milliseconds since the open
    std::size_t next_ = 0;    // the line in hand
    std::size_t sent_ = 0;    // its bytes already in the receive queue
    uint64_t round_ = 0;      // times the whole log has been played
    bool came_ = false;       // bytes came since the last Poll
};

class ReplayBackend : public Backend {
public:
    bool Serves(const std::string& device) const override { return IsReplayName(device); }

    int16_t Open(const std::string& device, uint16_t receiveQueue, uint16_t transmitQueue,
                 std::unique_ptr<Port>& port) override {
        if (receiveQueue == 0 || transmitQueue == 0) return IE_MEMORY;
        std::string why;
        std::optional<ReplayName> name = ParseReplayName(device, &why);
        if (!name) {
            Explain(why);
            return IE_BADID;
        }
        std::optional<std::string> text = ReadWhole(name->path, &why);
        if (!text) {
            Explain(why);
            return IE_BADID;
        }
        std::optional<std::vector<RecordedLine>> lines = ParseRecording(*text, &why);
        if (!lines) {
            Explain(name->path + ": " + why);
            return IE_BADID;
        }
        port = std::make_unique<ReplayPort>(std::move(*name), std::move(*lines), receiveQueue);
        return 0;
    }
};

}  // namespace

std::shared_ptr<Backend> MakeReplayBackend() { return std::make_shared<ReplayBackend>(); }

bool IsReplay(const std::string& device) { return IsReplayName(device); }

std::optional<std::string> PlacedReplayName(const std::string& name, const std::optional<std::string>& folder,
                                            std::string* why) {
    std::string_view rest = std::string_view(name).substr(std::min(name.size(), kScheme.size()));
    if (!IsReplayName(name) || !folder || rest.empty() || rest.front() == '/') return name;
    if (folder->empty()) {
        *why = "the recording's path " + std::string(rest.substr(0, rest.find('?'))) +
               " is relative, and the sheet has no folder yet (it was never saved): save it, or give the "
               "full path";
        return std::nullopt;
    }
    if (folder->find('?') != std::string::npos) {
        // The name's options would begin inside the folder.
        *why = "the sheet's folder " + *folder + " holds a '?', which a replay's name cannot: give the full path";
        return std::nullopt;
    }
    std::string placed = name.substr(0, kScheme.size()) + *folder;
    if (placed.back() != '/') placed += '/';
    return placed + std::string(rest);
}

std::string ReplayNameProblem(const std::string& name) {
    std::string why;
    return ParseReplayName(name, &why) ? std::string() : why;
}

void atfork::HoldReplays() {
    Replays().mutex.lock();
    for (ReplayPort* line : Replays().lines) line->Hold();
}

void atfork::ReleaseReplays() {
    for (ReplayPort* line : Replays().lines) line->Unhold();
    Replays().mutex.unlock();
}

}  // namespace kv::comm

extern "C" size_t ModeTextDevice(const char* text, size_t length) {
    if (text == nullptr) return 0;
    std::string_view mode(text, length);
    // A replay's first ':' is its scheme's own.
    std::size_t from = kv::comm::StartsWithFolded(mode, kv::comm::kScheme) ? kv::comm::kScheme.size() : 0;
    std::size_t colon = mode.find(':', from);
    return colon == std::string_view::npos ? length : colon;
}
