// What a kind of buffered device supplies to the port core (core.h): a descriptor to wait on, reads
// and writes of its bytes, its own count of bytes not yet on the line, its line settings, its purge and
// its release; and, for a device that speaks a protocol of its own beside the data, one extension
// (LinkSession). Everything else a port does (the queues, put-back, XON/XOFF both ways, the waits and
// wake-ups, the drain on close, hangup, fork, the emergency stop) is the core's, once for every kind.
// A link is called with its core's lock held, and only from the core.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/comm.h"

namespace kv::comm {

// The core as its link sees it: where received data goes, and how a link that waits for its device's
// answer (a network server's) waits. Called with the core's lock held.
class LinkHost {
public:
    // Data received, in order, for the receive queue (the core takes the flow characters out).
    virtual void Received(const uint8_t* bytes, std::size_t count) = 0;
    // Line errors the device reported (CE_*), for the next GetCommError.
    virtual void LineErrors(uint16_t errors) = 0;
    // Waits until `done` or `limit` passed, with the core's lock let go meanwhile so that the port's
    // I/O runs (inline: it runs here). Whether `done` came.
    virtual bool AwaitDevice(const std::function<bool()>& done, std::chrono::milliseconds limit) = 0;
    // The session has queued bytes of its own to send (LinkSession::SendOwn): the I/O is woken to
    // send them.
    virtual void OwnBytesQueued() = 0;
    // The device is gone (an end of stream, a reset, a hangup) for this reason.
    virtual void Lose(std::string why) = 0;
    virtual bool Gone() const = 0;

protected:
    ~LinkHost() = default;
};

// What a link adds that speaks a protocol of its own with the device over the same stream as the data
// (a network server's RFC 2217 session): a start before the port is used, bytes it owes the device
// that go out before any data, the device's own hold on our data, and waits for answers behind the
// data. A link without one (a terminal, raw TCP) has none of it.
class LinkSession {
public:
    // Once the port's I/O runs, before the defaults are applied: the session's start (a server's
    // options). 0, or the open's refusal code (explained).
    virtual int16_t Begin() = 0;
    // Sends what the session owes the device (protocol answers and requests), ahead of any data:
    // true when none is left.
    virtual bool SendOwn() = 0;
    virtual std::size_t OwnLeft() const = 0;
    // The device asked us to hold our data (a server's FLOWCONTROL-SUSPEND).
    virtual bool HoldsOutput() const = 0;
    // The session waits for an answer behind the data, so the device is read past a full receive
    // queue now.
    virtual bool AwaitsAnswer() const = 0;

protected:
    ~LinkSession() = default;
};

class Link {
public:
    virtual ~Link() = default;

    void Attach(LinkHost& host) { host_ = &host; }

    // The protocol session the link speaks with its device, or null (the default): see LinkSession.
    virtual LinkSession* Session() { return nullptr; }

    // The descriptor the port's I/O waits on.
    virtual int Descriptor() const = 0;

    // Reads at most `room` bytes that the device has (no wait), giving the data among them to
    // Received. The bytes read (> 0); 0 when none are waiting; -1 when the device is gone (Lose told).
    virtual ssize_t Read(std::size_t room) = 0;
    // A wait reported a hangup or an error on the descriptor: the device is gone, told by Lose. Called
    // at once where HangupIsFinal (a terminal: what it still held cannot be read), otherwise once a
    // Read finds nothing more (a socket: what the server sent before it ended is still read).
    virtual void HungUp(short revents) = 0;
    virtual bool HangupIsFinal() const { return true; }
    // Writes data bytes: how many the device took (0: no room now); -1 when it is gone (Lose told).
    virtual ssize_t Write(const uint8_t* bytes, std::size_t count) = 0;
    // Writes one flow character (XON, XOFF) ahead of any data, as the character it is: 1 when it went
    // out, 0 when the device has no room now, -1 when it is gone.
    virtual ssize_t WriteFlow(uint8_t character) = 0;
    // The device's own count of bytes written and not yet on the line (the kernel's output queue);
    // asked only when CountsUnsent().
    virtual bool CountsUnsent() const = 0;
    virtual std::size_t Unsent() = 0;
    // Whether the device may hold no more than one transmit queue of our bytes (a terminal: so that at
    // most that much still reaches a peer after its XOFF).
    virtual bool BoundsUnsent() const = 0;

    // Why a handshake the DCB asks for cannot be made, completed: "dtr=hs is a handshake " + this.
    virtual const char* HandshakeRefusal() const = 0;
    // The line settings of a DCB that the core has vetted: 0, or the refusal's code (explained).
    // *answered false: the device never answered at all.
    virtual int16_t Apply(const DCB& dcb, bool* answered) = 0;
    // FlushComm's part on the device, after the core emptied its queue: 0 (transmit) or 1 (receive).
    // 0, or -1.
    virtual int16_t Purge(int16_t queue) = 0;
    // Close: gives the device back (its settings, its claim) and closes the descriptors. `drained`:
    // everything queued has left, otherwise what the device still holds is thrown away.
    virtual void Release(bool drained) = 0;
    // Close in a forked child: closes the child's descriptors only.
    virtual void ReleaseInChild() = 0;

protected:
    LinkHost* host_ = nullptr;
};

}  // namespace kv::comm
