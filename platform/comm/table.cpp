// The driver's device table: which backend a name stands for, which port a ComID names, and the
// driver calls that reach a port through it.
//
// Choices made here:
// - A ComID is the lowest free number from 0 up to 255: SetCommState finds its port by the DCB's
//   8-bit Id, so a larger number could never be configured. With all 256 in use OpenComm answers
//   IE_MEMORY (there is no room for another port's queues).
// - The table's lock is held only to look a slot up or to note what a call found, never across a call
//   into a port (see OpenPort), so a call that waits for its device holds up no other caller, of
//   this port or another. Across fork() the table's lock is held, so the child's copy is whole.
// - A port being opened or closed holds its ComID and its device name until its device is done: a
//   second open of the device meanwhile is IE_OPEN, a call on the ComID answers -1 like any port not
//   open. A backend opens, vets and closes without the table's lock, so it may call the table.
// - ReadComm and WriteComm with a negative count, or with no buffer for a positive count, answer -1
//   without reaching the device: no backend has to guard its buffer arithmetic against them.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/comm.h"
#include "platform/comm/backend.h"
#include "platform/comm/builtin.h"
#include "platform/comm/fork.h"
#include "platform/comm/reasons.h"
#include "platform/comm/syscalls.h"
#include "platform/user.h"

namespace kv::comm {
namespace {

constexpr int kPorts = 256;

std::string Upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A slot of the table. Every field is guarded by the table's lock, which is held only to look a slot
// up or to note what a call found, never across a call into the port: the port serialises its own
// state, so a caller that waits in its port (a WaitForCommChange, a close's drain, an open's connect)
// holds up no other caller, and fork() never finds the table held by a thread that waits.
struct OpenPort {
    std::shared_ptr<Port> port;  // null while the device opens, and once its close has begun
    std::string device;          // the resolved name, to refuse a second open
    std::string name;            // as the caller named it, for its notes
    bool placed = false;         // a replay's relative path put in the sheet's folder: no mapping
    bool troubleTold = false;    // the note that the device failed has gone out

    // What the notes of a working port need: its settings as SetCommState last took them, and which
    // of the notes have gone out.
    uint16_t receiveQueue = 0;
    bool flow = false;           // XON/XOFF either way
    uint8_t xon = 0x11;
    uint8_t xoff = 0x13;
    uint16_t xonLim = 0;         // the count the receive queue drains to before XON goes out again
    bool flowBytesTold = false;  // once a port: bytes sent held its flow characters
    bool fullTold = false;       // once per filling: the receive queue was found full

    // What went through the port since it opened: bytes ReadComm gave the caller, bytes WriteComm
    // took for sending (a front end shows them beside the port).
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
    uint16_t keptError = 0;  // the error word a look at the port's figures found, for the next GetCommError
};

// What a call on a ComID that names no open port answers; the host hears of it once per call.
int16_t NotOpen(int id) {
    TellNotOpen(static_cast<int16_t>(id));
    return -1;
}

void Zero(COMSTAT* stat) {
    if (stat != nullptr) std::memset(stat, 0, sizeof *stat);
}

class Table {
public:
    Table() {
        builtIn_.push_back(MakeLoopBackend());
        // Before the terminals: a network name and a replay's hold '/' too.
        builtIn_.push_back(MakeReplayBackend());
        builtIn_.push_back(MakeNetBackend());
        if (auto tty = MakeTtyBackend()) builtIn_.push_back(tty);
    }

    void Register(std::shared_ptr<Backend> backend) {
        if (backend == nullptr) return;
        std::lock_guard<std::mutex> lock(mutex_);
        registered_.push_back(std::move(backend));
    }

    void Map(const std::string& name, const std::string& device) {
        // A name with ':' can never reach the table: OpenMode ends the device part at the first ':'.
        if (name.empty() || name.find(':') != std::string::npos) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (device.empty()) {
            mappings_.erase(Upper(name));
        } else {
            mappings_[Upper(name)] = device;
        }
    }

    void SetRecordingFolder(std::optional<std::string> folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        recordingFolder_ = std::move(folder);
    }

    std::string Resolve(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string device = ResolveLocked(name);
        // As Open places it: a sheet's relative recording is the file in the sheet's folder, so the
        // same name in two folders is two devices.
        if (mappings_.count(Upper(name)) == 0) {
            std::string why;
            if (std::optional<std::string> placed = PlacedReplayName(device, recordingFolder_, &why)) return *placed;
        }
        return device;
    }

    int16_t Open(const char* name, uint16_t receiveQueue, uint16_t transmitQueue) {
        if (name == nullptr || *name == '\0') return IE_BADID;
        std::shared_ptr<Backend> backend;
        std::shared_ptr<OpenPort> open = std::make_shared<OpenPort>();
        open->name = name;
        open->receiveQueue = receiveQueue;
        int slot = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open->device = ResolveLocked(name);
            if (mappings_.count(Upper(name)) == 0) {
                std::string why;
                std::optional<std::string> placed = PlacedReplayName(open->device, recordingFolder_, &why);
                if (!placed) {
                    Refused(*open, why);
                    return IE_BADID;
                }
                open->placed = *placed != open->device;
                open->device = std::move(*placed);
            }
            backend = ServingLocked(open->device);
            if (backend == nullptr) {
                Refused(*open, "no device of that name (a path such as /dev/ttyUSB0, COM1 to COM9, LOOP1 to LOOP9)");
                return IE_BADID;
            }
            for (int id = kPorts - 1; id >= 0; --id) {
                if (ports_[id] == nullptr) {
                    slot = id;
                } else if (ports_[id]->device == open->device) {
                    Refused(*open, "already open in this program, as port " + std::to_string(id));
                    return IE_OPEN;
                }
            }
            if (slot < 0) {
                Refused(*open, "no port left: all 256 are open");
                return IE_MEMORY;
            }
            // The ComID and the device are taken while the device opens (which may take a moment
            // for a real one), without holding up the other ports; calls on it answer -1 until then.
            ports_[slot] = open;
        }
        std::unique_ptr<Port> port;
        TakeExplanation();
        int16_t result = backend->Open(open->device, receiveQueue, transmitQueue, port);
        if (result >= 0 && port == nullptr) result = IE_HARDWARE;  // success without a port
        if (result >= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            open->port = std::move(port);
        }
        if (result >= 0) {
            ForgetReason(open->name);
            ForgetReason(open->device);
            return static_cast<int16_t>(slot);
        }
        bool passes = ExplanationPasses();
        Refused(*open, TakeExplanation(), passes);
        std::lock_guard<std::mutex> lock(mutex_);
        ports_[slot].reset();
        return result;
    }

    // A refused open's note, about the device as the caller named it; a name that maps to another
    // device says which. Nothing is told without a reason.
    static void Refused(const OpenPort& open, const std::string& why, bool passes = false) {
        if (why.empty()) return;
        bool mapped = !open.placed && Upper(open.name) != Upper(open.device);
        std::string text = !mapped                  ? why
                           : why == kDoesNotExist ? "mapped to " + open.device + ", which does not exist"
                                                    : "mapped to " + open.device + ": " + why;
        Note note{open.name, -1, text};
        note.absent = why == kDoesNotExist;
        Tell(note, open.device, passes);
    }

    // The slot and its port for a call; both null when the ComID names no open port. The port stays
    // alive for the call even when another thread closes it meanwhile (the call then fails as on a
    // port closed).
    struct Reached {
        std::shared_ptr<OpenPort> open;
        std::shared_ptr<Port> port;
    };
    Reached Reach(int id) {
        if (id < 0 || id >= kPorts) return {};
        std::lock_guard<std::mutex> lock(mutex_);
        if (ports_[id] == nullptr || ports_[id]->port == nullptr) return {};
        return {ports_[id], ports_[id]->port};
    }

    // Runs `note` on a slot under the table's lock.
    template <class Note>
    void Noting(OpenPort& open, Note note) {
        std::lock_guard<std::mutex> lock(mutex_);
        note(open);
    }

    int16_t Close(int16_t id) {
        if (id < 0 || id >= kPorts) return NotOpen(id);
        std::shared_ptr<OpenPort> open;
        std::shared_ptr<Port> port;
        {
            // The slot keeps its ComID and device until the device is done; calls answer -1 from now.
            std::lock_guard<std::mutex> lock(mutex_);
            open = ports_[id];
            if (open == nullptr || open->port == nullptr) return NotOpen(id);
            port = std::move(open->port);
        }
        // The close's word on what it could not do (bytes that never left) is a note about the port.
        TakeExplanation();
        int16_t result = port->Close();
        std::string why = TakeExplanation();
        if (!why.empty()) Tell(Note{open->name, id, why}, open->device);
        std::lock_guard<std::mutex> lock(mutex_);
        if (ports_[id] == open) ports_[id].reset();
        return result;
    }

    // fork(): the child gets the table whole.
    void Hold() { mutex_.lock(); }
    void Unhold() { mutex_.unlock(); }

    std::vector<int16_t> Ids() {
        std::vector<int16_t> ids;
        std::lock_guard<std::mutex> lock(mutex_);
        for (int id = 0; id < kPorts; ++id) {
            if (ports_[id] != nullptr) ids.push_back(static_cast<int16_t>(id));
        }
        return ids;
    }

private:
    // Built-in names after the registered backends' own: COM1..COM9 are the first nine serial ports,
    // LOOP1..LOOP9 the loopback lines; anything else (a path) stands for itself.
    std::string BuiltInLocked(const std::string& name) const {
        std::string key = Upper(name);
        if (RegisteredServes(name)) return key;
        if (key.size() == 4 && key.compare(0, 3, "COM") == 0 && key[3] >= '1' && key[3] <= '9') {
            return "/dev/ttyS" + std::string(1, static_cast<char>(key[3] - 1));
        }
        if (key.size() == 5 && key.compare(0, 4, "LOOP") == 0 && key[4] >= '1' && key[4] <= '9') {
            return key;
        }
        return name;
    }

    std::string ResolveLocked(const std::string& name) const {
        if (name.empty()) return name;
        if (RegisteredServes(name)) return Upper(name);
        auto mapped = mappings_.find(Upper(name));
        // A mapping is followed once: its target is a built-in name or a path, never another mapping,
        // so no set of mappings can loop.
        return BuiltInLocked(mapped != mappings_.end() ? mapped->second : name);
    }

    bool RegisteredServes(const std::string& name) const {
        for (const auto& backend : registered_) {
            if (backend->Serves(name)) return true;
        }
        return false;
    }

    std::shared_ptr<Backend> ServingLocked(const std::string& device) const {
        if (device.empty()) return nullptr;
        for (const auto* list : {&registered_, &builtIn_}) {
            for (const auto& backend : *list) {
                if (backend->Serves(device)) return backend;
            }
        }
        return nullptr;
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Backend>> registered_;  // by the host or a test, asked first
    std::vector<std::shared_ptr<Backend>> builtIn_;
    std::unordered_map<std::string, std::string> mappings_;  // upper-case name -> device
    std::optional<std::string> recordingFolder_;              // SetRecordingFolder: nullopt, the working directory
    std::shared_ptr<OpenPort> ports_[kPorts];
};

void CloseEverything();

Table& TheTable() {
    // Never destroyed: a driver call from another library's static destructor still finds it. The
    // ports are closed at exit instead, so their devices are restored and their queues get a chance.
    static Table* table = [] {
        Table* t = new Table;
        std::atexit(CloseEverything);
        return t;
    }();
    return *table;
}

// After a call of an open port: a device that failed is told of once, by the port's own words.
void TellTrouble(int16_t id, const Table::Reached& at, bool failed) {
    if (!failed) return;
    bool first = false;
    TheTable().Noting(*at.open, [&](OpenPort& open) {
        first = !open.troubleTold;
        open.troubleTold = true;
    });
    if (!first) return;
    std::string why = at.port->Trouble();
    Tell(Note{at.open->name, id, why.empty() ? "the device failed or went away" : why}, at.open->device);
}

// Hex as a person reads a byte: "0x13".
std::string Hex(uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 15];
}

// Bytes taken for sending on a port with XON/XOFF that hold its flow characters: a peer that does
// XON/XOFF takes them for flow control, not as data, which no box says. Told once a port, as binary
// data sends them again and again.
void TellFlowBytes(int16_t id, const Table::Reached& at, const void* bytes, int16_t taken) {
    if (taken <= 0) return;
    bool watch = false;
    uint8_t xon = 0;
    uint8_t xoff = 0;
    TheTable().Noting(*at.open, [&](OpenPort& open) {
        watch = open.flow && !open.flowBytesTold;
        xon = open.xon;
        xoff = open.xoff;
    });
    if (!watch) return;
    std::size_t size = static_cast<std::size_t>(taken);
    bool holdsXon = std::memchr(bytes, xon, size) != nullptr;
    bool holdsXoff = std::memchr(bytes, xoff, size) != nullptr;
    if (!holdsXon && !holdsXoff) return;
    bool first = false;
    TheTable().Noting(*at.open, [&](OpenPort& open) {
        first = !open.flowBytesTold;
        open.flowBytesTold = true;
    });
    if (!first) return;
    std::string which = holdsXon && holdsXoff ? Hex(xon) + " (XON) and " + Hex(xoff) + " (XOFF), flow characters"
                        : holdsXon            ? Hex(xon) + " (XON), a flow character"
                                              : Hex(xoff) + " (XOFF), a flow character";
    Tell(Note{at.open->name, id,
              "the bytes sent hold " + which + " on this port (XON/XOFF is on): the peer may take "
              "them for flow control, not data; binary data needs xon=off in the mode text (COM1:9600,n,8,1,xon=off)"},
         at.open->device);
}

// A poll that found the receive queue full: the device is held back, and what a read returns now
// came long ago, which neither the data nor any box shows. Told once per filling: again only after
// a poll found the queue drained to the XON limit (a quarter of the queue without settings).
void TellFull(int16_t id, const Table::Reached& at, uint16_t inQue) {
    bool tell = false;
    uint16_t size = 0;
    TheTable().Noting(*at.open, [&](OpenPort& open) {
        size = open.receiveQueue;
        uint16_t drained = open.xonLim != 0 ? open.xonLim : static_cast<uint16_t>(open.receiveQueue / 4);
        if (size != 0 && inQue >= size && !open.fullTold) {
            open.fullTold = true;
            tell = true;
        } else if (inQue <= drained) {
            open.fullTold = false;
        }
    });
    if (!tell) return;
    Tell(Note{at.open->name, id,
              "the receive queue is full (" + std::to_string(size) + " bytes): the device is held back, and what a "
              "read returns now is old; read the port more often, or empty the queue (FlushInQue) before a query"},
         at.open->device);
}

void CloseEverything() {
    for (int16_t id : TheTable().Ids()) TheTable().Close(id);
}

}  // namespace

void atfork::HoldTable() { TheTable().Hold(); }
void atfork::ReleaseTable() { TheTable().Unhold(); }

void RegisterBackend(std::shared_ptr<Backend> backend) { TheTable().Register(std::move(backend)); }
std::string ResolveDevice(const std::string& name) { return TheTable().Resolve(name); }
void MapDevice(const std::string& name, const std::string& device) { TheTable().Map(name, device); }
void SetRecordingFolder(std::optional<std::string> folder) { TheTable().SetRecordingFolder(std::move(folder)); }
std::vector<int16_t> OpenPorts() { return TheTable().Ids(); }
bool PortFiguresOf(int16_t id, PortFigures* figures) {
    Table::Reached at = TheTable().Reach(id);
    if (at.port == nullptr || figures == nullptr) return false;
    COMSTAT now;
    std::memset(&now, 0, sizeof now);
    uint16_t error = at.port->Poll(now);
    TheTable().Noting(*at.open, [&](OpenPort& open) {
        open.keptError |= error;
        figures->read = open.bytesRead;
        figures->written = open.bytesWritten;
        figures->receiveQueue = open.receiveQueue;
    });
    figures->inQue = now.cbInQue;
    figures->outQue = now.cbOutQue;
    return true;
}
void CloseAll() { CloseEverything(); }

}  // namespace kv::comm

using kv::comm::TheTable;
using Reached = kv::comm::Table::Reached;

extern "C" {

int16_t OpenComm(const char* device, uint16_t receiveQueue, uint16_t transmitQueue) {
    return TheTable().Open(device, receiveQueue, transmitQueue);
}

int16_t SetCommState(const DCB* dcb) {
    if (dcb == nullptr) return -1;
    Reached at = TheTable().Reach(dcb->Id);
    if (at.port == nullptr) return kv::comm::NotOpen(dcb->Id);
    kv::comm::TakeExplanation();
    int16_t result = at.port->Apply(*dcb);
    if (result < 0) {
        std::string why = kv::comm::TakeExplanation();
        if (!why.empty()) kv::comm::Tell(kv::comm::Note{at.open->name, -1, why}, at.open->device);
        return result;
    }
    TheTable().Noting(*at.open, [&](kv::comm::OpenPort& open) {
        open.flow = dcb->fOutX != 0 || dcb->fInX != 0;
        open.xon = static_cast<uint8_t>(dcb->XonChar);
        open.xoff = static_cast<uint8_t>(dcb->XoffChar);
        open.xonLim = dcb->XonLim;
    });
    return result;
}

int16_t GetCommError(int16_t id, COMSTAT* stat) {
    Reached at = TheTable().Reach(id);
    if (at.port == nullptr) {
        kv::comm::Zero(stat);
        return kv::comm::NotOpen(id);
    }
    COMSTAT now;
    std::memset(&now, 0, sizeof now);
    uint16_t error = at.port->Poll(now);
    TheTable().Noting(*at.open, [&](kv::comm::OpenPort& open) { error |= std::exchange(open.keptError, 0); });
    kv::comm::TellTrouble(id, at, (error & CE_IOE) != 0);
    kv::comm::TellFull(id, at, now.cbInQue);
    if (stat != nullptr) *stat = now;
    return static_cast<int16_t>(error);
}

int16_t ReadComm(int16_t id, void* buffer, int16_t count) {
    Reached at = TheTable().Reach(id);
    if (at.port == nullptr) return kv::comm::NotOpen(id);
    if (count < 0 || (buffer == nullptr && count > 0)) return -1;
    int16_t result = at.port->Read(static_cast<uint8_t*>(buffer), count);
    if (result > 0) TheTable().Noting(*at.open, [&](kv::comm::OpenPort& open) { open.bytesRead += result; });
    kv::comm::TellTrouble(id, at, result < 0 && !at.port->Trouble().empty());
    return result;
}

int16_t UngetCommChar(int16_t id, char ch) {
    Reached at = TheTable().Reach(id);
    if (at.port == nullptr) return kv::comm::NotOpen(id);
    int16_t result = at.port->Unget(static_cast<uint8_t>(ch));
    return result;
}

int16_t WriteComm(int16_t id, const void* bytes, int16_t count) {
    Reached at = TheTable().Reach(id);
    if (at.port == nullptr) return kv::comm::NotOpen(id);
    if (count < 0 || (bytes == nullptr && count > 0)) return -1;
    int16_t result = at.port->Write(static_cast<const uint8_t*>(bytes), count);
    if (result > 0) TheTable().Noting(*at.open, [&](kv::comm::OpenPort& open) { open.bytesWritten += result; });
    kv::comm::TellFlowBytes(id, at, bytes, result);
    kv::comm::TellTrouble(id, at, result < 0 && !at.port->Trouble().empty());
    return result;
}

int16_t FlushComm(int16_t id, int16_t queue) {
    Reached at = TheTable().Reach(id);
    if (at.port == nullptr) return kv::comm::NotOpen(id);
    return at.port->Flush(queue);
}

int16_t CloseComm(int16_t id) { return TheTable().Close(id); }

int16_t WaitForCommChange(int16_t id, uint32_t timeoutMs) {
    // On a test clock a wait stands for one tick at most: the test's time moves as its clock does.
    uint32_t wait = kv::CurrentClock().Real() ? timeoutMs : std::min<uint32_t>(timeoutMs, 1);
    Reached at = TheTable().Reach(id);
    if (at.port == nullptr) {
        kv::comm::SleepUnlessCut(wait);
        return -1;
    }
    if (kv::comm::WaitsCut()) return 0;
    return at.port->Wait(wait) ? 1 : 0;
}

int16_t WaitForCommChanges(const int16_t* ids, int16_t count, uint32_t timeoutMs) {
    bool real = kv::CurrentClock().Real();
    uint32_t wait = real ? timeoutMs : std::min<uint32_t>(timeoutMs, 1);
    if (kv::comm::WaitsCut()) return 0;
    // One eventfd that every watched port writes when it has something new: the ports' own wake-ups,
    // as a lone wait has them, so that a cut of the waits (which wakes every port's waiters) ends
    // this one too.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<std::shared_ptr<kv::comm::Port>> watched;
    uint32_t sleep = wait;
    for (int16_t i = 0; ids != nullptr && i < count; ++i) {
        Reached at = TheTable().Reach(ids[i]);
        if (at.port == nullptr) continue;
        sleep = std::min(sleep, fd >= 0 ? at.port->Watch(fd, wait) : std::min<uint32_t>(wait, 1));
        watched.push_back(at.port);
        if (sleep == 0) break;
    }
    bool came = sleep == 0;
    if (!came && !real) {
        kv::CurrentClock().Waited(sleep * 1000u);
    } else if (!came && fd >= 0) {
        pollfd wake{fd, POLLIN, 0};
        came = kv::comm::sys::Poll(&wake, 1, static_cast<int>(std::min<uint32_t>(sleep, 60000))) > 0 &&
               !kv::comm::WaitsCut();
    } else if (!came) {
        kv::comm::SleepUnlessCut(sleep);
    }
    for (const auto& port : watched) port->Unwatch(fd);
    if (fd >= 0) ::close(fd);
    return came ? 1 : 0;
}

}  // extern "C"
