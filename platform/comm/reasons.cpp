// The driver's reasons: the explanation of the call in hand, the last reason per device and the
// queue of notes the host has not taken yet.
#include "platform/comm/reasons.h"

#include "platform/comm/backend.h"
#include "platform/comm/fork.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace kv::comm {
namespace {

// A host that never takes its notes must not make them a leak: the oldest go first.
constexpr std::size_t kNotesKept = 64;

thread_local std::string explanation;
thread_local bool explanationPasses = false;

struct Reason {
    std::string text;
    bool passes = false;
};

std::mutex mutex;
std::map<std::string, Reason> lastReasons;  // by device, as named and after mapping
std::deque<Note> pending;
std::set<int16_t> notOpenTold;  // ComIDs whose "not open" note the host has not taken yet

void QueueLocked(const Note& note) {
    if (pending.size() == kNotesKept) pending.pop_front();
    pending.push_back(note);
}

}  // namespace

void Explain(std::string why) {
    explanation = std::move(why);
    explanationPasses = false;
}

void ExplainPassing(std::string why) {
    explanation = std::move(why);
    explanationPasses = true;
}

bool ExplanationPasses() { return explanationPasses && !explanation.empty(); }

std::string TakeExplanation() {
    explanationPasses = false;
    return std::exchange(explanation, std::string());
}

void Tell(const Note& note, const std::string& key, bool passes) {
    std::lock_guard<std::mutex> lock(mutex);
    lastReasons[note.device] = Reason{note.text, passes};
    if (!key.empty()) lastReasons[key] = Reason{note.text, passes};
    QueueLocked(note);
}

void TellNotOpen(int16_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!notOpenTold.insert(id).second) return;
    QueueLocked(Note{"", -1, "port " + std::to_string(id) + " is not open"});
}

void ForgetReason(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    lastReasons.erase(key);
}

namespace {

const Reason* FindReasonLocked(const std::string& device, const std::string& key) {
    auto named = lastReasons.find(device);
    if (named != lastReasons.end()) return &named->second;
    auto resolved = lastReasons.find(key);
    return resolved != lastReasons.end() ? &resolved->second : nullptr;
}

}  // namespace

std::string LastReason(const std::string& device) {
    std::string key = ResolveDevice(device);
    std::lock_guard<std::mutex> lock(mutex);
    const Reason* reason = FindReasonLocked(device, key);
    return reason != nullptr ? reason->text : std::string();
}

bool LastReasonPasses(const std::string& device) {
    std::string key = ResolveDevice(device);
    std::lock_guard<std::mutex> lock(mutex);
    const Reason* reason = FindReasonLocked(device, key);
    return reason != nullptr && reason->passes;
}

std::vector<Note> TakeNotes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Note> notes(pending.begin(), pending.end());
    pending.clear();
    notOpenTold.clear();
    return notes;
}

void atfork::HoldNotes() { mutex.lock(); }
void atfork::ReleaseNotes() { mutex.unlock(); }

std::string NoteLine(const Note& note) {
    std::string subject = note.port >= 0 ? "port " + std::to_string(note.port) + " (" + note.device + ")" : note.device;
    return subject.empty() ? note.text : subject + ": " + note.text;
}

}  // namespace kv::comm

extern "C" void TellNote(const char* text) {
    if (text == nullptr || *text == '\0') return;
    std::lock_guard<std::mutex> lock(kv::comm::mutex);
    kv::comm::QueueLocked(kv::comm::Note{"", -1, text});
}
