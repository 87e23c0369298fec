#include "calc/bridge.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calc/document_folders.h"
#include "calc/document_ports.h"
#include "calc/exit_restore.h"
#include "calc/port_panel.h"
#include "host/capture.h"
#include "host/format.h"
#include "host/host.h"
#include "host/portmap.h"
#include "host/session_end.h"
#include "platform/comm.h"
#include "platform/user.h"

namespace kv::calc {

namespace {

constexpr const char* kPrefix = "korvane: ";
constexpr uint16_t kStopBox = 0x0010;  // a box with the stop sign (MB_ICONHAND): the host's own errors

void WriteErr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// One line appended to the box file, in one write, so that readers never see half a line.
void AppendLine(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        WriteErr(std::string(kPrefix) + "cannot write the box file " + path + ": " + std::strerror(errno) + "\n");
        return;
    }
    std::string out = line + "\n";
    ssize_t written;
    do written = write(fd, out.data(), out.size());
    while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(out.size()))
        WriteErr(std::string(kPrefix) + "cannot write the box file " + path + "\n");
    close(fd);
}

kv::host::Value Unpack(const KvValue& v, bool* ok) {
    using kv::host::Value;
    *ok = true;
    switch (v.kind) {
    case KV_NUM: return Value::Number(v.num);
    case KV_BOOL: return Value::Boolean(v.num != 0);
    case KV_STR:
        if (v.len > 255) break;  // no host text record carries more
        return Value::Text(std::string(v.text, v.len));
    case KV_MISSING: return Value::Missing();
    case KV_ERR: return Value::Error(static_cast<int16_t>(v.err));
    default: break;
    }
    *ok = false;
    return Value::Error(xlerrValue);
}

void Pack(const kv::host::Value& v, KvValue* out) {
    using Kind = kv::host::Value::Kind;
    std::memset(out, 0, sizeof *out);
    switch (v.kind) {
    case Kind::Num: out->kind = KV_NUM; out->num = v.num; break;
    case Kind::Int: out->kind = KV_INT; out->num = v.integer; break;
    case Kind::Str:
        out->kind = KV_STR;
        out->len = static_cast<uint32_t>(std::min<std::size_t>(v.str.size(), sizeof out->text - 1));
        std::memcpy(out->text, v.str.data(), out->len);
        break;
    case Kind::Bool: out->kind = KV_BOOL; out->num = v.boolean ? 1 : 0; break;
    case Kind::Err: out->kind = KV_ERR; out->err = v.err; break;
    case Kind::Nil:
    case Kind::Missing: out->kind = KV_NIL; break;
    }
}

void PackValueError(KvValue* out) { Pack(kv::host::Value::Error(xlerrValue), out); }

// The one add-in of the office process. The office calls the add-in's functions on its main thread;
// a call that comes while another is running, on another thread or on the same one (from the event
// loop of a modal box), is refused, as the add-in's one data segment is not made for two calls at
// once, and waiting for the first could hold the office for ever.
class Session {
public:
    static Session& Get() {
        static auto* session = new Session;  // never destroyed: the office may call until its very end
        return *session;
    }

    void SetAddin(const char* path) {
        std::lock_guard lock(mutex_);
        if (path != nullptr) addin_ = path;
    }
    void SetBoxHandler(KvBoxHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = handler;
    }

    int32_t Call(DocumentId document, const char* function, const KvValue* args, int32_t count, KvValue* result) {
        if (result == nullptr) return -1;
        if (inCall_ || !mutex_.try_lock()) {
            PackValueError(result);
            return -1;
        }
        std::lock_guard lock(mutex_, std::adopt_lock);
        if (function == nullptr || count < 0 || (count > 0 && args == nullptr) || exit_restore::Happened() ||
            !EnsureOpen()) {
            PackValueError(result);
            return -1;
        }
        std::vector<kv::host::Arg> values;
        for (int32_t i = 0; i < count; ++i) {
            bool ok = false;
            values.emplace_back(Unpack(args[i], &ok));
            if (!ok) {
                PackValueError(result);
                return -1;
            }
        }
        CloseDocumentsLeft();  // a document closed while the last call ran may hold this call's device
        inCall_ = true;
        kv::comm::SetRecordingFolder(DocumentFolder(document));
        ++calls_;
        call_ = CallSeen{document, strcasecmp(function, "OpenMode") == 0 && !values.empty() &&
                                           values[0].value.kind == kv::host::Value::Kind::Str
                                       ? values[0].value.str
                                       : std::string(),
                         TakesComId(function) && !values.empty() ? ComIdOf(values[0]) : int16_t{-1}};
        std::optional<kv::host::Value> answered = ports_.Before(document, function, values);
        kv::host::Value value = answered ? *answered : host_->Call(function, values);
        if (!answered) ports_.After(document, function, values, value);
        call_ = CallSeen{};
        inCall_ = false;
        DriverNotes();
        CloseDocumentsLeft();
        Pack(value, result);
        return 0;
    }

    // A document has closed. Its ports are closed now, or, when a call is running (a box's event loop
    // closed the document, or another thread is in a call), when that call has ended.
    int32_t CloseDocument(DocumentId document) {
        ForgetDocumentFolder(document);
        {
            std::lock_guard lock(closingMutex_);
            closing_.push_back(document);
        }
        if (inCall_ || !mutex_.try_lock()) return 0;
        std::lock_guard lock(mutex_, std::adopt_lock);
        CloseDocumentsLeft();
        return 1;
    }

    // A pass of the watch of ports that hung up: the ports whose OpenMode cells are to be calculated
    // again.
    std::vector<DocumentPorts::Recalculation> Watch() {
        if (exit_restore::Happened()) return {};
        if (!inCall_ && mutex_.try_lock()) {
            // A document that closed while a call ran, with no call since to close its ports.
            std::lock_guard lock(mutex_, std::adopt_lock);
            CloseDocumentsLeft();
        }
        std::vector<std::string> tried;
        std::vector<DocumentPorts::Recalculation> found = ports_.Watch(&tried);
        if (!tried.empty()) {
            // The refusals of the trials, every pass while the device is away, are not told; what else
            // the driver told meanwhile is.
            std::vector<kv::comm::Note> notes = kv::comm::TakeNotes();
            notes.erase(std::remove_if(notes.begin(), notes.end(),
                                       [&](const kv::comm::Note& note) {
                                           return note.port < 0 && std::find(tried.begin(), tried.end(),
                                                                             note.device) != tried.end();
                                       }),
                        notes.end());
            WriteNotes(notes);
        }
        WriteNotes(ports_.TakeNotes());
        return found;
    }

    // Whether a call of the add-in is running, on this thread (a box is open) or another.
    bool Busy() {
        if (inCall_ || !mutex_.try_lock()) return true;
        mutex_.unlock();
        return false;
    }

    int32_t Close() {
        if (inCall_) {
            // Only a box's own event loop can end the office in the middle of a call; the add-in
            // cannot be closed under the call that is still running.
            WriteErr(std::string(kPrefix) + "the office ended during a call; the add-in was not closed\n");
            return 0;
        }
        std::lock_guard lock(mutex_);
        bool wasOpen = state_ == State::Open;
        state_ = State::Closed;
        if (!wasOpen) return 1;
        if (exit_restore::Happened()) {
            // A signal is ending the office and the terminals have their settings back: the driver
            // takes no more calls, and the process ends without closing anything.
            WriteErr(std::string(kPrefix) + "the office is ending by a signal; the add-in was not closed\n");
            return 0;
        }
        kv::host::SessionEnd end = kv::host::EndSession(*host_);
        ports_.Clear();
        for (const std::string& note : end.Notes(kPrefix)) WriteErr(note + "\n");
        end.ClosePorts();
        DriverNotes();  // of the closes
        kv::SetDefaultPresenter(nullptr);
        host_.reset();
        return end.Clean() ? 1 : 0;
    }

    // Captures, on the office's main thread between the add-in's calls (the driver is the add-in's).
    // A box shown during a call runs the office's event loop on the calling thread, and the recorder's
    // timer may take its lines from inside it: this thread holds the session's lock then, and the call
    // the box holds up touches no capture, so those entries go on without taking the lock again
    // (taking it would wait for ever). Only the poll, which reads the port and its notes, waits for
    // the call's end.
    std::unique_lock<std::mutex> CaptureLock() {
        return inCall_ ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(mutex_);
    }

    int32_t CaptureOpen(int32_t comId) {
        auto lock = CaptureLock();
        std::vector<int16_t> open = kv::comm::OpenPorts();
        if (state_ != State::Open || std::find(open.begin(), open.end(), comId) == open.end()) return -1;
        auto capture = std::make_unique<kv::host::Capture>(std::vector<int16_t>{static_cast<int16_t>(comId)}, kCaptureLimit);
        captures_[nextCapture_] = CaptureState{std::move(capture), {}, static_cast<int16_t>(comId)};
        return nextCapture_++;
    }
    int32_t CapturePoll(int32_t handle) {
        if (inCall_ || !mutex_.try_lock()) return 0;
        std::lock_guard lock(mutex_, std::adopt_lock);
        CaptureState* c = Find(handle);
        if (c == nullptr) return -1;
        if (state_ == State::Open && c->capture->AnyOpen()) {
            std::vector<kv::host::Capture::Line> lines;
            c->capture->Poll(&lines);
            DriverNotes();
            c->lines.insert(c->lines.end(), lines.begin(), lines.end());
        }
        if (c->lines.empty() && (state_ != State::Open || !c->capture->AnyOpen())) return -1;
        return static_cast<int32_t>(c->lines.size());
    }
    int32_t CaptureNext(int32_t handle, KvValue* line, double* ms, int32_t* cut) {
        auto lock = CaptureLock();
        CaptureState* c = Find(handle);
        if (c == nullptr || c->lines.empty() || line == nullptr) return 0;
        kv::host::Capture::Line& next = c->lines.front();
        Pack(kv::host::Value::Text(next.text), line);
        if (ms != nullptr) *ms = static_cast<double>(next.ms);
        if (cut != nullptr) *cut = next.cut ? 1 : 0;
        c->lines.pop_front();
        return 1;
    }
    int32_t CaptureQueued(int32_t handle, int32_t* most, int32_t* now) {
        auto lock = CaptureLock();
        CaptureState* c = Find(handle);
        if (c == nullptr) return 0;
        if (most != nullptr) *most = c->capture->MaxQueued();
        if (now != nullptr) {
            COMSTAT stat{};
            *now = state_ == State::Open && c->capture->AnyOpen() && GetCommError(c->comId, &stat) != -1 ? stat.cbInQue : 0;
        }
        return 1;
    }
    void CaptureFinish(int32_t handle) {
        auto lock = CaptureLock();
        if (CaptureState* c = Find(handle)) {
            std::vector<kv::host::Capture::Line> lines;
            c->capture->Finish(&lines);
            c->lines.insert(c->lines.end(), lines.begin(), lines.end());
        }
    }
    void CaptureClose(int32_t handle) {
        auto lock = CaptureLock();
        captures_.erase(handle);
    }
    double CaptureNow(int32_t handle) {
        auto lock = CaptureLock();
        CaptureState* c = Find(handle);
        return c == nullptr ? -1 : static_cast<double>(c->capture->Now());
    }
    // The bytes go as they are, between the add-in's calls: the driver is the add-in's.
    int32_t PortWrite(int32_t comId, const char* data, int32_t size) {
        if (inCall_ || data == nullptr || size < 0 || size > 0x7FFF || !mutex_.try_lock()) return -1;
        std::lock_guard lock(mutex_, std::adopt_lock);
        std::vector<int16_t> open = kv::comm::OpenPorts();
        if (state_ != State::Open || std::find(open.begin(), open.end(), comId) == open.end()) return -1;
        int16_t sent = WriteComm(static_cast<int16_t>(comId), data, static_cast<int16_t>(size));
        DriverNotes();
        return sent;
    }

private:
    enum class State { Idle, Open, Failed, Closed };

    static constexpr std::size_t kCaptureLimit = 255;  // a value record's text
    struct CaptureState {
        std::unique_ptr<kv::host::Capture> capture;
        std::deque<kv::host::Capture::Line> lines;  // read, not yet taken
        int16_t comId = -1;
    };
    CaptureState* Find(int32_t handle) {
        auto it = captures_.find(handle);
        return it == captures_.end() ? nullptr : &it->second;
    }

    bool EnsureOpen() {
        if (state_ == State::Open) return true;
        if (state_ != State::Idle) return false;
        state_ = State::Failed;
        exit_restore::Install();
        if (const char* file = std::getenv("KORVANE_BOX_FILE")) boxFile_ = file;
        host_ = std::make_unique<kv::host::Host>();
        host_->SetBoxPresenter([this](uint16_t owner, const std::string& caption, const std::string& text,
                                      uint16_t style) { Present(owner, caption, text, style); });
        // Boxes the add-in shows before it knows the host's window have no owner; they are shown all the same.
        kv::SetDefaultPresenter([this](const kv::Box& box) { Present(box.owner, box.caption, box.text, box.style); });
        host_->SetAlertPresenter([this](const kv::host::Alert& alert) {
            WriteErr(kv::host::FramedBox("Alert", alert.text, false, "OK"));
            AppendLine(boxFile_, kv::host::AlertEvent(alert));
        });
        std::string error;
        // The office has no command line: the port map comes from the environment alone. A malformed
        // one stops the add-in, as it stops xlsheet: a name it meant to map would otherwise open the
        // device of its default meaning.
        std::optional<std::vector<kv::host::PortMapping>> portMap = kv::host::PortMapFromEnvironment(&error);
        if (!portMap) {
            LoadError(kv::host::Visible(error, true) + "; the add-in's functions give #VALUE!");
            kv::SetDefaultPresenter(nullptr);
            host_.reset();
            return false;
        }
        kv::host::ApplyPortMap(*portMap);
        if (addin_.empty()) error = "no add-in was named";
        if (!error.empty() || !host_->Load(addin_, &error)) {
            LoadError("cannot load the add-in " + addin_ + ": " + error + "; its functions give #VALUE!");
            kv::SetDefaultPresenter(nullptr);
            host_.reset();
            return false;
        }
        host_->Open();
        state_ = State::Open;
        return true;
    }

    // Why the add-in cannot be opened: on standard error, and in the office's window as a box of the
    // host's own (a person using Calc sees no standard error).
    void LoadError(const std::string& text) {
        WriteErr(kPrefix + text + "\n");
        if (handler_ != nullptr) handler_("Korvane", text.c_str(), kStopBox);
    }

    // Why the driver refused a device, or that one hung up: after the boxes of the call, on standard
    // error (control bytes shown, not obeyed) and in the box file. Those a box of the call has
    // already shown in the window were kept for this.
    void DriverNotes() {
        std::vector<kv::comm::Note> notes = std::move(shown_);
        shown_.clear();
        for (kv::comm::Note& note : kv::comm::TakeNotes()) {
            // The watch's trial opens of a device that is away are refused every pass: not told again.
            if (note.port < 0 && ports_.Away(note.device)) continue;
            note.text = ports_.Explain(note.text);
            notes.push_back(std::move(note));
        }
        for (kv::comm::Note& note : ports_.TakeNotes()) notes.push_back(std::move(note));
        WriteNotes(notes);
    }
    void WriteNotes(const std::vector<kv::comm::Note>& notes) {
        for (const kv::comm::Note& note : notes) {
            WriteErr(kPrefix + kv::host::Visible(kv::comm::NoteLine(note), true) + "\n");
            AppendLine(boxFile_, kv::host::NoteEvent(note));
        }
    }

    // Under mutex_, between calls.
    void CloseDocumentsLeft() {
        std::vector<DocumentId> documents;
        {
            std::lock_guard lock(closingMutex_);
            documents.swap(closing_);
        }
        if (state_ != State::Open || exit_restore::Happened()) return;
        for (DocumentId document : documents) {
            ports_.CloseDocument(document);
            panel_.Forget(document);
        }
        if (!documents.empty()) DriverNotes();
    }

    // The add-in's CloseCom, whose close gives queued bytes the driver's bounded chance to leave.
    void ClosePort(int16_t comId) { host_->Call("CloseCom", {kv::host::Value::Integer(comId)}); }

    // The add-in has no call that changes the settings of an open port, and its OpenMode of the
    // device would meet the port's own claim: a document's new mode text for a port it holds is
    // applied here, completed as OpenMode completes the settings of a port it opens (XON/XOFF both
    // ways unless the text chose, the same characters and limits).
    static bool Reconfigure(int16_t comId, const std::string& mode) {
        DCB dcb{};
        if (mode.find('\0') != std::string::npos || BuildCommDCB(mode.c_str(), &dcb) < 0) return false;
        dcb.Id = static_cast<uint8_t>(comId & 0xFF);
        if (!dcb.fXonChosen) {
            dcb.fOutX = 1;
            dcb.fInX = 1;
        }
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 512;
        dcb.XoffLim = 1024;
        return SetCommState(&dcb) >= 0;
    }

    bool TakesComId(std::string_view function) const {
        const kv::host::Registration* found = nullptr;
        for (const kv::host::Registration& r : host_->Registrations())
            if (r.functionText.size() == function.size() &&
                strncasecmp(r.functionText.data(), function.data(), function.size()) == 0)
                found = &r;
        if (found == nullptr) return false;
        std::string first = found->argumentText.substr(0, found->argumentText.find(','));
        return strcasecmp(first.c_str(), "ComID") == 0;
    }

    void Present(uint16_t owner, const std::string& caption, const std::string& text, uint16_t style) {
        WriteErr(kv::host::FramedBox(caption, text, (style & MB_ICONEXCLAMATION) == MB_ICONEXCLAMATION, "OK"));
        AppendLine(boxFile_, kv::host::BoxEvent(owner, caption, text, style));
        if (handler_ == nullptr) return;
        // The reasons told so far go with this box in the window; standard error and the box file
        // still get them after the call's boxes.
        boxReason_.clear();
        for (kv::comm::Note& note : kv::comm::TakeNotes()) {
            note.text = ports_.Explain(note.text);
            boxReason_ += (boxReason_.empty() ? "" : "\n") + kv::host::Visible(kv::comm::NoteLine(note), true);
            shown_.push_back(std::move(note));
        }
        panel_.Boxed(calls_, call_.document, call_.comId, call_.mode, caption, text, boxReason_);
        handler_(caption.c_str(), text.c_str(), style);
        boxReason_.clear();
    }

public:
    const char* BoxReason() const { return boxReason_.c_str(); }
    // A port the document's OpenMode cell held before it opened another device: 1 when it was closed,
    // 0 when the document holds no such port, -1 when a call is running (nothing done).
    int32_t ReleasePort(DocumentId document, int32_t comId) {
        if (inCall_ || !mutex_.try_lock()) return -1;
        std::lock_guard lock(mutex_, std::adopt_lock);
        if (state_ != State::Open || exit_restore::Happened() || comId < 0 || comId > INT16_MAX) return 0;
        bool closed = ports_.Release(document, static_cast<int16_t>(comId));
        DriverNotes();
        return closed ? 1 : 0;
    }

    void NameDocument(DocumentId document, const char* name) {
        if (name != nullptr) ports_.NameDocument(document, name);
    }

    // The ports panel's text, or -1 while a call runs (its ports are the call's).
    int32_t Ports(char* out, int32_t capacity) {
        if (inCall_ || !mutex_.try_lock()) return -1;
        std::lock_guard lock(mutex_, std::adopt_lock);
        std::string text;
        if (state_ == State::Open) {
            std::set<int16_t> captured;
            for (const auto& [handle, c] : captures_)
                if (c.capture->AnyOpen()) captured.insert(c.comId);
            text = panel_.Text(ports_.Ports(), captured);
        }
        if (out != nullptr && capacity > 0) {
            std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity - 1));
            std::memcpy(out, text.data(), n);
            out[n] = '\0';
        }
        return static_cast<int32_t>(text.size());
    }

private:
    std::mutex mutex_;
    static thread_local bool inCall_;
    State state_ = State::Idle;
    std::string addin_;
    std::string boxFile_;
    KvBoxHandler handler_ = nullptr;
    std::string boxReason_;                // the reasons going with the box being shown
    std::vector<kv::comm::Note> shown_;    // notes shown with a box, reported after the call
    std::unique_ptr<kv::host::Host> host_;
    DocumentPorts ports_{[this](int16_t comId) { ClosePort(comId); },
                         [this](std::string_view function) { return TakesComId(function); }, Reconfigure};
    std::mutex closingMutex_;  // the documents closed while a call ran, to close their ports after it
    std::vector<DocumentId> closing_;
    std::map<int32_t, CaptureState> captures_;
    int32_t nextCapture_ = 0;
    // The call running, for the ports panel's record of its boxes: its document, its OpenMode's mode
    // text, the ComID it names.
    struct CallSeen {
        DocumentId document = 0;
        std::string mode;
        int16_t comId = -1;
    };
    CallSeen call_;
    uint64_t calls_ = 0;
    PortPanel panel_;
};

thread_local bool Session::inCall_ = false;

}  // namespace

}  // namespace kv::calc

KV_CALC_API void kv_calc_set_addin(const char* path) { kv::calc::Session::Get().SetAddin(path); }
KV_CALC_API void kv_calc_set_box_handler(KvBoxHandler handler) { kv::calc::Session::Get().SetBoxHandler(handler); }
KV_CALC_API int32_t kv_calc_call(const char* function, const KvValue* args, int32_t count, KvValue* result) {
    return kv::calc::Session::Get().Call(0, function, args, count, result);
}
KV_CALC_API int32_t kv_calc_call_in(int32_t document, const char* function, const KvValue* args, int32_t count,
                                    KvValue* result) {
    return kv::calc::Session::Get().Call(document, function, args, count, result);
}
KV_CALC_API int32_t kv_calc_close_document(int32_t document) {
    return kv::calc::Session::Get().CloseDocument(document);
}
KV_CALC_API int32_t kv_calc_watch(int32_t* documents, int32_t capacity) {
    if (documents == nullptr || capacity <= 0) return 0;
    int32_t count = 0;
    for (const kv::calc::DocumentPorts::Recalculation& port : kv::calc::Session::Get().Watch()) {
        if (std::find(documents, documents + count, port.document) != documents + count) continue;
        if (count == capacity) break;
        documents[count++] = port.document;
    }
    return count;
}
KV_CALC_API int32_t kv_calc_busy() { return kv::calc::Session::Get().Busy() ? 1 : 0; }
KV_CALC_API int32_t kv_calc_close() { return kv::calc::Session::Get().Close(); }
KV_CALC_API const char* kv_calc_box_reason() { return kv::calc::Session::Get().BoxReason(); }

KV_CALC_API int32_t kv_calc_capture_open(int32_t comId) { return kv::calc::Session::Get().CaptureOpen(comId); }
KV_CALC_API int32_t kv_calc_capture_poll(int32_t handle) { return kv::calc::Session::Get().CapturePoll(handle); }
KV_CALC_API int32_t kv_calc_capture_next(int32_t handle, KvValue* line, double* ms, int32_t* cut) {
    return kv::calc::Session::Get().CaptureNext(handle, line, ms, cut);
}
KV_CALC_API int32_t kv_calc_capture_queued(int32_t handle, int32_t* most, int32_t* now) {
    return kv::calc::Session::Get().CaptureQueued(handle, most, now);
}
KV_CALC_API void kv_calc_capture_finish(int32_t handle) { kv::calc::Session::Get().CaptureFinish(handle); }
KV_CALC_API void kv_calc_capture_close(int32_t handle) { kv::calc::Session::Get().CaptureClose(handle); }

KV_CALC_API int32_t kv_calc_watch_ports(KvRecalculation* ports, int32_t capacity) {
    if (ports == nullptr || capacity <= 0) return 0;
    int32_t count = 0;
    for (const kv::calc::DocumentPorts::Recalculation& port : kv::calc::Session::Get().Watch()) {
        if (count == capacity) break;
        ports[count++] = KvRecalculation{port.document, port.comId};
    }
    return count;
}
KV_CALC_API void kv_calc_name_document(int32_t document, const char* name) {
    kv::calc::Session::Get().NameDocument(document, name);
}
KV_CALC_API int32_t kv_calc_release_port(int32_t document, int32_t comId) {
    return kv::calc::Session::Get().ReleasePort(document, comId);
}
KV_CALC_API double kv_calc_capture_now(int32_t handle) { return kv::calc::Session::Get().CaptureNow(handle); }
KV_CALC_API int32_t kv_calc_port_write(int32_t comId, const char* data, int32_t size) {
    return kv::calc::Session::Get().PortWrite(comId, data, size);
}
KV_CALC_API int32_t kv_calc_ports(char* out, int32_t capacity) { return kv::calc::Session::Get().Ports(out, capacity); }
