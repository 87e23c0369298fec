// A scripted device for tests: bytes that arrive at given ticks of the platform clock, a transmit
// queue that drains at a set pace or not at all, forced results for every driver call, and a record
// of what the add-in did to it. Register it under a name; OpenComm of that name opens it. It reaches
// the driver as any other kind of device does, through the backend table.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/comm.h"

namespace kv::comm {

class ScriptedDevice {
public:
    // --- What the line does ---
    // `bytes` become readable (counted in cbInQue) once GetTickCount() >= tick.
    void Arrive(uint32_t tick, const std::string& bytes);
    // Bytes readable at once.
    void Arrive(const std::string& bytes);
    // Transmit queue: bytes taken by WriteComm stay counted in cbOutQue until drained. Every
    // GetCommError drains `perPoll` bytes; 0 never drains (the default drains everything at once).
    void SetDrainPerPoll(uint16_t perPoll);
    void DrainAll();  // every pending byte leaves the queue now
    // Bytes already pending in the transmit queue (counted in cbOutQue, not in Written()).
    void SetPending(uint16_t bytes);
    // cbInQue reported as this value whatever is queued (a driver that claims bytes it cannot give);
    // a negative value reports the truth again.
    void ReportInQue(int value);
    // cbOutQue reported as this value whatever is pending; negative reports the truth.
    void ReportOutQue(int value);

    // --- Forced results ---
    void ForceOpen(int16_t code);          // OpenComm returns this (negative) instead of a port
    void ForceSetState(int16_t code);      // SetCommState returns this
    void ForceFlush(int16_t code);         // FlushComm returns this (after flushing)
    void ForceClose(int16_t code);         // CloseComm returns this (the port still closes)
    void ForcePollError(uint16_t error);   // the next poll of the port finds this error word
    // The next ReadComm calls, one entry each: a negative value fails the read with that result and
    // places nothing; 0 places nothing; k > 0 places at most k of the bytes asked for.
    void ScriptReads(std::deque<int16_t> results);
    // The next WriteComm calls, one entry each: negative fails, k >= 0 takes at most k bytes.
    void ScriptWrites(std::deque<int16_t> results);
    // Transmit queue size the device enforces on WriteComm (default: the size OpenComm asked for).
    void SetTransmitCapacity(uint16_t bytes);

    // --- What happened ---
    const std::string& Written() const;              // every byte WriteComm took, in order
    const std::vector<std::string>& Writes() const;  // what each WriteComm was offered
    std::string Unread() const;                      // bytes arrived (by now) or put back, not read
    std::size_t ReadCalls() const;
    std::size_t WriteCalls() const;
    std::size_t PollCalls() const;
    std::size_t UngetCalls() const;             // UngetCommChar calls, taken or refused
    std::vector<int16_t> ReadRequests() const;  // the count of each ReadComm
    const std::vector<DCB>& States() const;     // each SetCommState's DCB
    std::vector<int16_t> Flushes() const;       // each FlushComm's queue argument
    int Opens() const;
    int Closes() const;
    bool IsOpen() const;
    uint16_t ReceiveQueueSize() const;   // as OpenComm asked
    uint16_t TransmitQueueSize() const;  // as OpenComm asked

    struct State;
    std::shared_ptr<State> state_;
    ScriptedDevice();
};

// OpenComm(name) opens `device` (case-insensitive name), which shadows every other meaning of the
// name. Registering again replaces; nullptr removes.
void RegisterScripted(const std::string& name, std::shared_ptr<ScriptedDevice> device);

}  // namespace kv::comm
