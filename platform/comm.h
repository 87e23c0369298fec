// The serial communications driver as the add-in's system provides it: open a device by name, build
// and apply line settings, poll the queues, read, write, flush and close. Every one of these returns
// at once (a poll never waits). A caller that has to wait for its port (for bytes, for room) sleeps in
// the driver's one waiting service, WaitForCommChange, until the port has something new or its time
// is up, as a task sleeps until its driver notifies it. Plus the host's hooks: names mapped to
// devices.
//
// Threads and locks. The driver works as an interrupt-driven one: every open terminal port and every
// network port has an I/O thread of its own that moves bytes between the device (or the socket) and
// the port's queues, sends XOFF and XON as the receive queue fills and empties, obeys the peer's XOFF
// and XON, and notices a hang-up, all while no call is made. The built-in loopback lines have no
// thread: their line moves in the calls, by the tick count. The calls below may come from any thread.
// No lock is held while anything waits (a condition's wait lets its lock go), and each is held only for
// a few steps of work: an I/O thread's step reads at most a bounded amount off its device, so no call
// waits on a port for longer than one step. The locks, in the order they may be taken:
// - The table's lock (the device table, table.cpp) guards the slots: which port a ComID names, its
//   device name, and what the calls noted of it. It is held to look a slot up, never across a call
//   into the port, so a caller that waits in its port (a WaitForCommChange, a close's drain, an open's
//   connect) holds up no other caller, of that port or another.
// - The list of live ports (core.cpp), to hold them across fork, to switch where their I/O runs and to
//   wake their waiters. Taken before a port's lock, never while one is held.
// - Each port's own lock guards its queues and its device's state. The port's I/O thread holds it
//   only for a step, never while it waits for the device; a caller that waits (for a change of the
//   port, an answer of the device, its output to drain) lets it go and sleeps in poll() on an eventfd
//   the port writes after each step that moved something, beside the device itself (or, with no
//   descriptor to spare, on the port's condition). A put-back of received bytes (UngetCommChar)
//   goes before everything queued under the same lock, so it and the thread's filling of the queue
//   never interleave within a byte run.
// - The saved terminal settings (ttysettings.cpp), for the emergency restore: held while settings are
//   written, and kept for good by EmergencyRestore. Taken under a port's lock, never the other way.
// - The sleepers' lock (waits.cpp) pairs CutCommWaits with the waits on no port; it is never held
//   with another.
// - The notes' lock (reasons.cpp), the claims' lock (ttyclaim.cpp's open devices) and the sysfs
//   root's lock (ttyclaim.cpp) are leaves: held only to add, take or look something up, never with a
//   wait or another lock taken under them.
// - fork(): every lock is held across it, in the lock model's order below, so that the child's copy of
//   each is free and whole. The child has no I/O threads: every port it inherited is dead there (each call fails as on a
//   device gone) and closing it touches nothing that the parent still uses (its flock, its settings,
//   its queued bytes). Descriptors are close-on-exec.
// - An emergency restore of every open port's settings (kv::comm::EmergencyRestore) may come from
//   another thread (the host's signal thread) while calls are in progress: it takes neither the table's
//   lock nor a port's, only the list of saved settings, and from then on no port sends another byte.
// - CloseComm stops and joins the port's I/O thread before it gives the device back and closes the
//   descriptor. The I/O threads run with every signal blocked.
//
// The lock model. Every lock of the driver, outermost first: a thread that holds one takes only locks
// further down the list, and one handler at fork() (comm/fork.cpp) takes them all in this order, a
// moment each (none is held across a wait), and gives them back in the child and the parent alike.
//  1. The table's lock (comm/table.cpp): never held while a port's lock is, nor across a call into a
//     port.
//  2. The list of live ports, then each port's own lock (comm/core.cpp); in the child the ports are
//     orphans, whose I/O thread stayed with the parent.
//  3. The list of loopback lines, then each line's lock (comm/loop.cpp).
//     Then the list of replays, then each replay's lock (comm/replay.cpp), as the loopback's.
//  4. The claims of the devices this process has open (`openDevicesMutex`, comm/ttyclaim.cpp), then
//     the sysfs root that devices are vetted against (same file).
//  5. The list of saved settings (comm/ttysettings.cpp). An emergency restore takes it for good: a
//     fork after that does not wait for it, and a child forked then opens no terminal.
//  6. The notes and reasons for the host (comm/reasons.cpp): told under any of the above.
//  7. The sleepers' lock (comm/waits.cpp), held with no other.
// One lock stays out of the protocol because a child never takes it: the lock of a name lookup
// (comm/net_connect.cpp), shared only by the caller that is opening a network port and the thread
// that resolves its name, neither of which exists in the child.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/export.h"

// Codes of OpenComm (and of SetCommState for a refused rate or byte size).
constexpr int16_t IE_BADID = -1;
constexpr int16_t IE_OPEN = -2;
constexpr int16_t IE_NOPEN = -3;
constexpr int16_t IE_MEMORY = -4;
constexpr int16_t IE_DEFAULT = -5;
constexpr int16_t IE_HARDWARE = -10;
constexpr int16_t IE_BYTESIZE = -11;
constexpr int16_t IE_BAUDRATE = -12;

constexpr uint8_t NOPARITY = 0;
constexpr uint8_t ODDPARITY = 1;
constexpr uint8_t EVENPARITY = 2;
constexpr uint8_t MARKPARITY = 3;
constexpr uint8_t SPACEPARITY = 4;

constexpr uint8_t ONESTOPBIT = 0;
constexpr uint8_t ONE5STOPBITS = 1;
constexpr uint8_t TWOSTOPBITS = 2;

// GetCommError's error word.
constexpr uint16_t CE_RXOVER = 0x0001;   // receive queue overflow
constexpr uint16_t CE_OVERRUN = 0x0002;  // the device lost bytes
constexpr uint16_t CE_RXPARITY = 0x0004;
constexpr uint16_t CE_FRAME = 0x0008;
constexpr uint16_t CE_BREAK = 0x0010;
constexpr uint16_t CE_TXFULL = 0x0100;
constexpr uint16_t CE_IOE = 0x0400;      // the device failed or went away
constexpr uint16_t CE_MODE = 0x8000;     // the port is not open

// COMSTAT status bits.
constexpr uint8_t CSTF_XOFFHOLD = 0x08;  // transmission held by an XOFF received
constexpr uint8_t CSTF_XOFFSENT = 0x10;  // we sent XOFF and hold the peer

struct COMSTAT {
    uint8_t status;
    uint16_t cbInQue;   // bytes waiting in the receive queue
    uint16_t cbOutQue;  // bytes not yet on the line
};

// Line settings. BuildCommDCB fills every field from a mode text and the defaults (9600,n,8,1, no
// flow control); the caller may change fields before SetCommState, which finds the port by Id.
struct DCB {
    uint8_t Id;           // low 8 bits of the ComID
    uint32_t BaudRate;    // bits per second
    uint8_t ByteSize;     // 5 to 8
    uint8_t Parity;       // NOPARITY ... SPACEPARITY
    uint8_t StopBits;     // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    uint16_t RlsTimeout;  // ms to wait for carrier detect (0: none)
    uint16_t CtsTimeout;  // ms to wait for clear-to-send
    uint16_t DsrTimeout;  // ms to wait for data-set-ready
    unsigned fBinary : 1;
    unsigned fRtsDisable : 1;
    unsigned fParity : 1;
    unsigned fOutxCtsFlow : 1;
    unsigned fOutxDsrFlow : 1;
    // BuildCommDCB sets it when the mode text chose XON/XOFF itself (the keyword xon=): fOutX and fInX
    // are then what the text asked, and whoever completes the settings keeps them.
    unsigned fXonChosen : 1;
    unsigned fDummy : 1;
    unsigned fDtrDisable : 1;
    unsigned fOutX : 1;  // XON/XOFF on transmit: an XOFF received holds our output
    unsigned fInX : 1;   // XON/XOFF on receive: we send XOFF when our receive queue fills
    unsigned fPeChar : 1;
    unsigned fNull : 1;
    unsigned fChEvt : 1;
    unsigned fDtrflow : 1;  // DTR handshake on input
    unsigned fRtsflow : 1;  // RTS handshake on input
    unsigned fDsrSensitivity : 1;
    char XonChar;
    char XoffChar;
    uint16_t XonLim;   // send XON when the receive queue falls to this many bytes
    uint16_t XoffLim;  // send XOFF when the receive queue holds more than its size less this
    char PeChar;
    char EofChar;
    char EvtChar;
    uint16_t TxDelay;
};

extern "C" {
// A ComID (0 to 255, the lowest free) or a negative IE_* code.
KV_PLATFORM_API int16_t OpenComm(const char* device, uint16_t receiveQueue, uint16_t transmitQueue);
// Fills *dcb from a mode text ("COM1:9600,n,8,1", "LOOP1: baud=9600 parity=N data=8 stop=1"); the
// device part (ModeTextDevice) is not checked here. Negative when the text is refused.
KV_PLATFORM_API int16_t BuildCommDCB(const char* mode, DCB* dcb);
// How many of the `length` characters of a mode text name its device: those before the first ':', or
// all when there is none. A replay (replay://PATH, whose "//" follows a ':') runs to the first ':'
// after its "//": "replay://scale.csv:9600,n,8,1" names replay://scale.csv.
KV_PLATFORM_API size_t ModeTextDevice(const char* text, size_t length);
// Applies the settings to the open port dcb->Id. 0, or negative when refused.
KV_PLATFORM_API int16_t SetCommState(const DCB* dcb);
// The error word since the last call (cleared by the call); fills *stat when it is not null.
// For a ComID that names no open port: -1 (and a zeroed *stat).
KV_PLATFORM_API int16_t GetCommError(int16_t id, COMSTAT* stat);
// Bytes placed in buffer (0 to count); negative on an error.
KV_PLATFORM_API int16_t ReadComm(int16_t id, void* buffer, int16_t count);
// Puts `ch` back before every byte of the receive queue: the next ReadComm gives it first, so bytes
// put back one by one, the last read first, come back in their order. They count in cbInQue and in
// the XOFF threshold, and have a reserve of 256 bytes beyond the queue's size that bytes from the line
// never fill, so the bytes a caller has just read can always go back. 0; -1 when the port is not
// open; -2 when 256 bytes put back are already waiting.
KV_PLATFORM_API int16_t UngetCommChar(int16_t id, char ch);
// Bytes taken into the transmit queue (0 to count); negative on an error.
KV_PLATFORM_API int16_t WriteComm(int16_t id, const void* bytes, int16_t count);
// Empties the transmit (0) or receive (1) queue. 0, or negative.
KV_PLATFORM_API int16_t FlushComm(int16_t id, int16_t queue);
// 0 when the port was closed, -1 when it was not open.
KV_PLATFORM_API int16_t CloseComm(int16_t id);
// Whether the character device numbered `majorNumber`:`minorNumber` is a terminal (a serial port, a
// console, a pseudo-terminal or its multiplexer /dev/ptmx), known without opening it: opening one can
// do something by itself (a pseudo-terminal made, a serial port's DTR and RTS raised). 1 or 0.
KV_PLATFORM_API int IsTerminalDevice(uint32_t majorNumber, uint32_t minorNumber);
// Sleeps until port `id` has something new since the last GetCommError of it (bytes received, room in
// the transmit queue, a flow character or a change of flow, a hang-up, the port closed) or until
// `timeoutMs` passed, whichever comes first; at once when something came since that poll already.
// 1 when something came, 0 when the time ran out (or the host cut the waits short, CutCommWaits);
// -1 when `id` names no open port, after sleeping the whole time (a caller that waits for a port that
// is not there waits on its deadline alone). The wait holds no lock that another call takes. With a
// test clock (kv::Clock::Real false) it stands for one tick at most, so that a test's time moves only
// as its clock does: it sleeps no more than a millisecond, on the device's events only, and tells
// the clock that it waited.
KV_PLATFORM_API int16_t WaitForCommChange(int16_t id, uint32_t timeoutMs);
// WaitForCommChange over the `count` ports of `ids` at once, for a caller that reads several (a
// capture): sleeps until one of them has something new since its last GetCommError, or until
// `timeoutMs` passed. A ComID that names no open port is left out (with none open, the deadline
// alone). 1 when something came, 0 otherwise; as WaitForCommChange on a test clock.
KV_PLATFORM_API int16_t WaitForCommChanges(const int16_t* ids, int16_t count, uint32_t timeoutMs);
// A reason the caller found itself for a box it shows (why a file could not be opened, as the system
// gave it), told to the host as a note beside the driver's own: a note with no device and `text`.
KV_PLATFORM_API void TellNote(const char* text);
}

namespace kv::comm {
// The name `name` (case-insensitive, no ':') opens `device` (a path or a built-in name). An empty
// device removes the mapping.
KV_PLATFORM_API void MapDevice(const std::string& name, const std::string& device);
// Why a device name can never be opened ("the port is missing (HOST:PORT)"), for a host that checks
// its port map before use; empty when nothing is wrong with it as a name. Only names of network ports
// (rfc2217://, socket://) and a replay's options are judged here: a path (a replay's file too) is
// judged when it is opened.
KV_PLATFORM_API std::string DeviceNameProblem(const std::string& device);
// Whether the device is a replay of a recording (replay://PATH).
KV_PLATFORM_API bool IsReplay(const std::string& device);
// Where the relative PATH of a replay that a sheet names (replay://scale.csv, not a name mapped to
// one) is read from, for the opens that follow: nullopt (the start) for the working directory, a
// folder for that folder, an empty text for none: such an open is then refused and says why. A host
// whose sheets are files of their own (a Calc document) sets the calling sheet's folder before its
// calls, so a sheet and its recording move together; one not saved yet has none.
KV_PLATFORM_API void SetRecordingFolder(std::optional<std::string> folder);
// "RFC 2217" or "raw TCP" for the name of a network port, empty for any other device.
KV_PLATFORM_API std::string NetworkKind(const std::string& device);
// Ports open now (for leak checks in tests and the host's exit report).
KV_PLATFORM_API std::vector<int16_t> OpenPorts();
// What a front end shows of an open port beside it: the bytes ReadComm has given its callers and
// WriteComm has taken from them since it opened (a put-back byte read again counts again), and its
// queues now. Looking polls the port as GetCommError does, between the callers' calls; the error
// word it finds is kept for the next GetCommError. False when `id` names no open port.
struct PortFigures {
    uint64_t read = 0;
    uint64_t written = 0;
    uint16_t inQue = 0;         // bytes waiting in the receive queue
    uint16_t outQue = 0;        // bytes not yet on the line
    uint16_t receiveQueue = 0;  // the receive queue's size, as OpenComm was asked for it
};
KV_PLATFORM_API bool PortFiguresOf(int16_t id, PortFigures* figures);
// Closes every open port (the host's exit, and between tests).
KV_PLATFORM_API void CloseAll();
// While `cut` is on, every WaitForCommChange in progress ends at once and every later one returns at
// once: a console whose Ctrl-C cuts the call in hand short (its clock then makes every wait of the
// call expire) needs no wait to sleep out its time first.
KV_PLATFORM_API void CutCommWaits(bool cut);

// ----- Reasons -----
// OpenComm and SetCommState answer only a code, and the add-in's boxes are fixed texts, so the driver
// keeps the reason of each refusal for the host to show beside them, tells of a device that went
// away during a call, and of a call on a ComID that names no open port ("port 5 is not open", once
// until the host takes its notes, however often the call polls it). A note is about a device as the
// caller named it ("COM3", "/dev/ttyUSB0"), and about an open port when `port` is its ComID:
//   {"/dev/ttyS0", -1, "permission denied (the user is not in the group 'dialout' that owns it)"}
//   {"/dev/ttyUSB0", -1, "held by another program (process 4242, picocom)"}
//   {"COM3", -1, "mapped to /dev/ttyUSB9, which does not exist"}
//   {"/dev/ttyUSB0", 0, "the device hung up"}
//   {"/dev/ttyS0", -1, "1.5 stop bits need 5 data bits"}          (SetCommState refused it)
// Texts are bytes as the device was named; a host shows them with control bytes escaped.
struct Note {
    std::string device;
    int16_t port = -1;  // the ComID when the note is about an open port, else -1
    std::string text;
    bool absent = false;  // a refused open of a device that is not there (a path that leads to nothing)
};
// The notes told since the last call, oldest first (at most the latest 64); the host takes them after
// each call of the add-in, and before each box it shows, so that the reason comes before the boxes of
// the call that caused it.
KV_PLATFORM_API std::vector<Note> TakeNotes();
// The latest reason for the device (named as the caller did, or the device it maps to); empty when it
// has none, or opened since.
KV_PLATFORM_API std::string LastReason(const std::string& device);
// Whether that reason is a refusal that passes, so that the same open may succeed later: the path
// leads to nothing yet, another program holds the device, the network port does not answer, or its
// server ended the connection at once (busy with another client). A mode text that cannot be read, a
// permission refusal or a device that is no serial line never pass.
KV_PLATFORM_API bool LastReasonPasses(const std::string& device);
// A note as one line: "/dev/ttyS0: permission denied (...)", "port 0 (/dev/ttyUSB0): the device hung up".
KV_PLATFORM_API std::string NoteLine(const Note& note);

// ----- The kernel's consoles -----
// A console the kernel writes its messages to (console= on its command line): changing its settings or
// writing to it disturbs the system, so the driver refuses to open it, as it refuses /dev/console.
struct KernelConsole {
    std::string name;  // as /sys/class/tty/console/active names it: "ttyS0", "tty0"
    uint32_t major = 0;
    uint32_t minor = 0;
};
// The active consoles as sysfs lists them under `root` ("" for the machine's own /sys; a fake tree in
// tests); a name whose device number cannot be read is left out.
KV_PLATFORM_API std::vector<KernelConsole> ActiveConsoles(const std::string& root);
// Where the driver reads sysfs when it vets a device (the active consoles): "" for the machine's own,
// or the root of a fake tree for tests.
KV_PLATFORM_API void SetSysfsRoot(const std::string& root);

// ----- The process's last moment -----
// Gives every open terminal port its saved settings back and discards the output the kernel still
// holds for it (so that the closes at exit do not wait for it). Made for a host's signal thread that
// ends the process while a driver call may be running on another thread: it takes no lock a driver
// call holds for long, and from its start no driver call changes a terminal's settings again. After
// it the process may only _exit: the ports are not usable any more.
KV_PLATFORM_API void EmergencyRestore();
}  // namespace kv::comm
