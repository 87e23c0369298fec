// The seam between the driver's device table and the kinds of device: one Backend per kind (the
// built-in loopback, termios, and any the host or a test registers), each opening Ports. The add-in
// never sees this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/comm.h"

namespace kv::comm {

class Port {
public:
    virtual ~Port() = default;
    // SetCommState for this port: 0, or a negative code when the device refuses the settings.
    virtual int16_t Apply(const DCB& dcb) = 0;
    // GetCommError: moves what the device has done into the queues, fills the counts and returns the
    // error word gathered since the last poll (clearing it).
    virtual uint16_t Poll(COMSTAT& stat) = 0;
    virtual int16_t Read(uint8_t* buffer, int16_t count) = 0;
    // UngetCommChar: `byte` before every byte waiting (see PutBack). 0, or -2 when the reserve is full.
    virtual int16_t Unget(uint8_t byte) = 0;
    virtual int16_t Write(const uint8_t* bytes, int16_t count) = 0;
    virtual int16_t Flush(int16_t queue) = 0;
    // Sends what is queued within a bounded time, restores the device and lets it go. What CloseComm
    // answers: 0, or a negative code (the port is closed all the same).
    virtual int16_t Close() = 0;
    // WaitForCommChange: sleeps up to `milliseconds` until the port has something new since the last
    // Poll (data, room, a flow change, a hang-up, its close), or the host cuts the waits short
    // (WaitsCut, below); at once when it has already. Whether something came. A port on a test clock
    // (kv::Clock::Real false) is asked for one millisecond at most, and tells the clock it Waited.
    virtual bool Wait(uint32_t milliseconds) = 0;
    // One port of a wait over several (WaitForCommChanges): `fd`, an eventfd of the waiter's, is
    // written whenever the port has something new, until Unwatch. Returns how long the waiter may
    // sleep on `fd` alone, at most `milliseconds`: 0 when the port has something new since the last
    // Poll already. A port that cannot write `fd` answers with the time until it needs a look of its
    // own (a millisecond unless it knows better).
    virtual uint32_t Watch(int fd, uint32_t milliseconds) {
        (void)fd;
        return milliseconds < 1 ? milliseconds : 1;
    }
    virtual void Unwatch(int fd) { (void)fd; }
    // Once the device has failed or gone away (CE_IOE): why, in words for the user ("the device hung
    // up"); empty when the backend cannot tell.
    virtual std::string Trouble() const { return {}; }
};

class Backend {
public:
    virtual ~Backend() = default;
    // Whether this backend opens the device (a name after mapping, such as "LOOP1" or "/dev/ttyUSB0").
    virtual bool Serves(const std::string& device) const = 0;
    // 0 with *port set, or a negative IE_* code (with the reason given to Explain, reasons.h, where
    // the backend knows one; SetCommState's refusals likewise).
    virtual int16_t Open(const std::string& device, uint16_t receiveQueue, uint16_t transmitQueue,
                         std::unique_ptr<Port>& port) = 0;
};

// Whether the host has cut the waits short (CutCommWaits): a port's Wait then returns at once.
KV_PLATFORM_API bool WaitsCut();
// A wait for nothing but the time (a ComID that names no open port, a device that is gone): sleeps
// `milliseconds` on the real clock, ending early when the host cuts the waits short; on a test clock
// it only tells the clock it Waited.
KV_PLATFORM_API void SleepUnlessCut(uint32_t milliseconds);

// Backends registered here are asked before the built-in ones, in the order registered, and a name
// that one of them serves shadows every mapping and built-in meaning of it (the name then stands for
// its upper-case form: device names do not heed case).
KV_PLATFORM_API void RegisterBackend(std::shared_ptr<Backend> backend);

// The device a name stands for after the registered backends' names and the host's mappings (COM1 ->
// /dev/ttyS0 by default, names case-folded where they are built in); the name itself when nothing
// maps it. A replay's relative recording is placed in the folder of SetRecordingFolder, as an open
// places it.
KV_PLATFORM_API std::string ResolveDevice(const std::string& name);

}  // namespace kv::comm
