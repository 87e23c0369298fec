// The scripted test device: what the line delivers and when, how fast the transmit queue drains, the
// results the driver is made to give, and a record of every call.
//
// Choices made here:
// - Bytes that have arrived wait "on the line" while the receive queue (of the size OpenComm asked)
//   is full, and enter it as reads make room, as behind a peer that flow control holds: cbInQue never
//   claims more than the queue holds (unless ReportInQue says so) and no byte is lost. Unread() counts
//   them all. Bytes that arrive before the first open wait the same way.
// - Bytes arrive in the order of their ticks (earlier first, then in the order given); Arrive without
//   a tick counts as arriving at the tick at which the device next looks.
// - The device keeps its state across a close and a new open: the test owns it, not the port.
// - GetCommError drains first, then counts: the counts are those after this poll's drain.
// - ScriptReads and ScriptWrites replace what was left of an earlier script.
// - Opens() counts the opens that gave a port; a forced refusal is no open.
// - Bytes put back (UngetCommChar) wait before the receive queue, outside its size; a scripted read
//   result limits a read that gives them as any other. Unread() shows them first.
#include "tests/support/scripted.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/comm/backend.h"
#include "platform/comm/putback.h"
#include "platform/user.h"

namespace kv::comm {

struct ScriptedDevice::State {
    std::mutex mutex;

    struct Arrival {
        uint32_t tick;
        bool immediate;
        std::string bytes;
    };
    std::vector<Arrival> scheduled;  // not yet arrived, in the order given
    std::deque<uint8_t> line;        // arrived, waiting for room in the receive queue
    std::deque<uint8_t> receive;
    PutBack putBack;
    uint32_t lastTick = 0;  // the latest tick the device has seen

    bool drainEverything = true;
    uint16_t drainPerPoll = 0;
    uint32_t pending = 0;  // bytes in the transmit queue
    std::optional<uint16_t> transmitCapacity;
    int reportIn = -1;
    int reportOut = -1;

    int16_t forceOpen = 0;
    int16_t forceSetState = 0;
    std::optional<int16_t> forceFlush;
    int16_t forceClose = 0;
    uint16_t pollError = 0;  // the next Poll's error word
    std::deque<int16_t> reads;
    std::deque<int16_t> writes;

    std::string written;
    std::vector<std::string> offered;
    std::vector<int16_t> readRequests;
    std::size_t writeCalls = 0;
    std::size_t ungets = 0;
    std::size_t pollCalls = 0;
    std::vector<DCB> states;
    std::vector<int16_t> flushes;
    int opens = 0;
    int closes = 0;
    bool open = false;
    uint16_t receiveQueueSize = 0;
    uint16_t transmitQueueSize = 0;

    // Moves what has arrived by `now` onto the line, and from the line into the receive queue as far
    // as it has room. Called with the lock held.
    void Deliver(uint32_t now) {
        lastTick = now;
        auto due = [now](const Arrival& a) {
            return a.immediate || static_cast<int32_t>(now - a.tick) >= 0;
        };
        std::vector<Arrival> arrived;
        std::vector<Arrival> later;
        for (auto& a : scheduled) (due(a) ? arrived : later).push_back(std::move(a));
        scheduled = std::move(later);
        // Earlier ticks first; how far back a tick lies is measured from now, so the order holds
        // across the wrap of the tick count.
        auto age = [now](const Arrival& a) { return a.immediate ? 0u : now - a.tick; };
        std::stable_sort(arrived.begin(), arrived.end(),
                         [&age](const Arrival& a, const Arrival& b) { return age(a) > age(b); });
        for (const auto& a : arrived) line.insert(line.end(), a.bytes.begin(), a.bytes.end());
        std::size_t room = receive.size() < receiveQueueSize ? receiveQueueSize - receive.size() : 0;
        std::size_t n = std::min(room, line.size());
        receive.insert(receive.end(), line.begin(), line.begin() + static_cast<std::ptrdiff_t>(n));
        line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(n));
    }
};

namespace {

using State = ScriptedDevice::State;
using Lock = std::lock_guard<std::mutex>;

uint16_t Count(int reported, std::size_t actual) {
    if (reported >= 0) return static_cast<uint16_t>(std::min(reported, 65535));
    return static_cast<uint16_t>(std::min<std::size_t>(actual, 65535));
}

class ScriptedPort : public Port {
public:
    explicit ScriptedPort(std::shared_ptr<State> state) : state_(std::move(state)) {}

    int16_t Apply(const DCB& dcb) override {
        Lock lock(state_->mutex);
        state_->states.push_back(dcb);
        return state_->forceSetState;
    }

    uint16_t Poll(COMSTAT& stat) override {
        State& s = *state_;
        Lock lock(s.mutex);
        ++s.pollCalls;
        if (s.drainEverything) {
            s.pending = 0;
        } else {
            s.pending -= std::min<uint32_t>(s.pending, s.drainPerPoll);
        }
        s.Deliver(GetTickCount());
        stat.status = 0;
        stat.cbInQue = Count(s.reportIn, s.putBack.Size() + s.receive.size());
        stat.cbOutQue = Count(s.reportOut, s.pending);
        return std::exchange(s.pollError, 0);
    }

    int16_t Read(uint8_t* buffer, int16_t count) override {
        State& s = *state_;
        Lock lock(s.mutex);
        s.readRequests.push_back(count);
        s.Deliver(GetTickCount());
        int limit = count;
        if (!s.reads.empty()) {
            int16_t scripted = s.reads.front();
            s.reads.pop_front();
            if (scripted < 0) return scripted;
            limit = std::min<int>(limit, scripted);
        }
        std::size_t back = s.putBack.Take(buffer, static_cast<std::size_t>(limit));
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(limit) - back, s.receive.size());
        std::copy_n(s.receive.begin(), n, buffer + back);
        s.receive.erase(s.receive.begin(), s.receive.begin() + static_cast<std::ptrdiff_t>(n));
        s.Deliver(s.lastTick);  // the room just made takes what waits on the line
        return static_cast<int16_t>(back + n);
    }

    int16_t Unget(uint8_t byte) override {
        State& s = *state_;
        Lock lock(s.mutex);
        ++s.ungets;
        return s.putBack.Push(byte) ? 0 : -2;
    }

    int16_t Write(const uint8_t* bytes, int16_t count) override {
        State& s = *state_;
        Lock lock(s.mutex);
        ++s.writeCalls;
        s.offered.push_back(count > 0 ? std::string(reinterpret_cast<const char*>(bytes),
                                                    static_cast<std::size_t>(count))
                                      : std::string());
        int limit = count;
        if (!s.writes.empty()) {
            int16_t scripted = s.writes.front();
            s.writes.pop_front();
            if (scripted < 0) return scripted;
            limit = std::min<int>(limit, scripted);
        }
        uint32_t capacity = s.transmitCapacity ? *s.transmitCapacity : s.transmitQueueSize;
        uint32_t room = capacity > s.pending ? capacity - s.pending : 0;
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(limit), room);
        s.written.append(reinterpret_cast<const char*>(bytes), n);
        s.pending += n;
        return static_cast<int16_t>(n);
    }

    int16_t Flush(int16_t queue) override {
        State& s = *state_;
        Lock lock(s.mutex);
        s.flushes.push_back(queue);
        int16_t result = 0;
        if (queue == 0) {
            s.pending = 0;
        } else if (queue == 1) {
            s.Deliver(GetTickCount());
            s.receive.clear();
            s.putBack.Clear();
        } else {
            result = -1;
        }
        return s.forceFlush ? *s.forceFlush : result;
    }

    int16_t Close() override {
        Lock lock(state_->mutex);
        ++state_->closes;
        state_->open = false;
        return state_->forceClose;
    }

    // Tests run on a ManualClock: there is nothing to wait for, and bytes come as the clock moves.
    bool Wait(uint32_t /*milliseconds*/) override { return false; }

private:
    std::shared_ptr<State> state_;
};

std::string Upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<ScriptedDevice>> byName;  // upper-case names

    std::shared_ptr<ScriptedDevice> Find(const std::string& name) {
        Lock lock(mutex);
        auto it = byName.find(Upper(name));
        return it != byName.end() ? it->second : nullptr;
    }
};

Registry& TheRegistry() {
    // Never destroyed: ports closed at exit may still look their device up.
    static Registry* registry = new Registry;
    return *registry;
}

class ScriptedBackend : public Backend {
public:
    bool Serves(const std::string& device) const override {
        return !device.empty() && TheRegistry().Find(device) != nullptr;
    }

    int16_t Open(const std::string& device, uint16_t receiveQueue, uint16_t transmitQueue,
                 std::unique_ptr<Port>& port) override {
        std::shared_ptr<ScriptedDevice> scripted = TheRegistry().Find(device);
        if (scripted == nullptr) return IE_BADID;
        State& s = *scripted->state_;
        Lock lock(s.mutex);
        if (s.forceOpen < 0) return s.forceOpen;
        if (s.open) return IE_OPEN;
        s.open = true;
        ++s.opens;
        s.receiveQueueSize = receiveQueue;
        s.transmitQueueSize = transmitQueue;
        port = std::make_unique<ScriptedPort>(scripted->state_);
        return 0;
    }
};

}  // namespace

ScriptedDevice::ScriptedDevice() : state_(std::make_shared<State>()) {}

void ScriptedDevice::Arrive(uint32_t tick, const std::string& bytes) {
    if (bytes.empty()) return;
    Lock lock(state_->mutex);
    state_->scheduled.push_back({tick, false, bytes});
}

void ScriptedDevice::Arrive(const std::string& bytes) {
    if (bytes.empty()) return;
    Lock lock(state_->mutex);
    state_->scheduled.push_back({0, true, bytes});
}

void ScriptedDevice::SetDrainPerPoll(uint16_t perPoll) {
    Lock lock(state_->mutex);
    state_->drainEverything = false;
    state_->drainPerPoll = perPoll;
}

void ScriptedDevice::DrainAll() {
    Lock lock(state_->mutex);
    state_->pending = 0;
}

void ScriptedDevice::SetPending(uint16_t bytes) {
    Lock lock(state_->mutex);
    state_->pending = bytes;
}

void ScriptedDevice::ReportInQue(int value) {
    Lock lock(state_->mutex);
    state_->reportIn = value;
}

void ScriptedDevice::ReportOutQue(int value) {
    Lock lock(state_->mutex);
    state_->reportOut = value;
}

void ScriptedDevice::ForceOpen(int16_t code) {
    Lock lock(state_->mutex);
    state_->forceOpen = code;
}

void ScriptedDevice::ForceSetState(int16_t code) {
    Lock lock(state_->mutex);
    state_->forceSetState = code;
}

void ScriptedDevice::ForceFlush(int16_t code) {
    Lock lock(state_->mutex);
    state_->forceFlush = code;
}

void ScriptedDevice::ForceClose(int16_t code) {
    Lock lock(state_->mutex);
    state_->forceClose = code;
}

void ScriptedDevice::ForcePollError(uint16_t error) {
    Lock lock(state_->mutex);
    state_->pollError = error;
}

void ScriptedDevice::ScriptReads(std::deque<int16_t> results) {
    Lock lock(state_->mutex);
    state_->reads = std::move(results);
}

void ScriptedDevice::ScriptWrites(std::deque<int16_t> results) {
    Lock lock(state_->mutex);
    state_->writes = std::move(results);
}

void ScriptedDevice::SetTransmitCapacity(uint16_t bytes) {
    Lock lock(state_->mutex);
    state_->transmitCapacity = bytes;
}

const std::string& ScriptedDevice::Written() const {
    Lock lock(state_->mutex);
    return state_->written;
}

const std::vector<std::string>& ScriptedDevice::Writes() const {
    Lock lock(state_->mutex);
    return state_->offered;
}

std::string ScriptedDevice::Unread() const {
    Lock lock(state_->mutex);
    state_->Deliver(GetTickCount());
    std::string bytes;
    for (std::size_t i = 0; i < state_->putBack.Size(); ++i) bytes.push_back(static_cast<char>(state_->putBack.At(i)));
    bytes.append(state_->receive.begin(), state_->receive.end());
    bytes.append(state_->line.begin(), state_->line.end());
    return bytes;
}

std::size_t ScriptedDevice::ReadCalls() const {
    Lock lock(state_->mutex);
    return state_->readRequests.size();
}

std::size_t ScriptedDevice::WriteCalls() const {
    Lock lock(state_->mutex);
    return state_->writeCalls;
}

std::size_t ScriptedDevice::UngetCalls() const {
    Lock lock(state_->mutex);
    return state_->ungets;
}

std::size_t ScriptedDevice::PollCalls() const {
    Lock lock(state_->mutex);
    return state_->pollCalls;
}

std::vector<int16_t> ScriptedDevice::ReadRequests() const {
    Lock lock(state_->mutex);
    return state_->readRequests;
}

const std::vector<DCB>& ScriptedDevice::States() const {
    Lock lock(state_->mutex);
    return state_->states;
}

std::vector<int16_t> ScriptedDevice::Flushes() const {
    Lock lock(state_->mutex);
    return state_->flushes;
}

int ScriptedDevice::Opens() const {
    Lock lock(state_->mutex);
    return state_->opens;
}

int ScriptedDevice::Closes() const {
    Lock lock(state_->mutex);
    return state_->closes;
}

bool ScriptedDevice::IsOpen() const {
    Lock lock(state_->mutex);
    return state_->open;
}

uint16_t ScriptedDevice::ReceiveQueueSize() const {
    Lock lock(state_->mutex);
    return state_->receiveQueueSize;
}

uint16_t ScriptedDevice::TransmitQueueSize() const {
    Lock lock(state_->mutex);
    return state_->transmitQueueSize;
}

void RegisterScripted(const std::string& name, std::shared_ptr<ScriptedDevice> device) {
    if (name.empty()) return;
    // The backend joins the driver's table once, with the first device.
    static const bool registered = [] {
        RegisterBackend(std::make_shared<ScriptedBackend>());
        return true;
    }();
    (void)registered;
    Registry& registry = TheRegistry();
    Lock lock(registry.mutex);
    if (device == nullptr) {
        registry.byName.erase(Upper(name));
    } else {
        registry.byName[Upper(name)] = std::move(device);
    }
}

}  // namespace kv::comm
