#include "host/capture.h"

#include <algorithm>

#include "platform/comm.h"
#include "platform/user.h"

namespace kv::host {

Capture::Capture(std::vector<int16_t> comIds, std::size_t lineLimit) : lineLimit_(lineLimit), lastTick_(GetTickCount()) {
    for (int16_t id : comIds) ports_.push_back({id, LineSplitter(lineLimit)});
}

std::size_t Capture::Add(int16_t comId) {
    ports_.push_back({comId, LineSplitter(lineLimit_)});
    return ports_.size() - 1;
}

uint64_t Capture::Now() {
    uint32_t now = GetTickCount();
    elapsed_ += static_cast<uint32_t>(now - lastTick_);
    lastTick_ = now;
    return elapsed_;
}

bool Capture::Wait(uint32_t milliseconds) {
    std::vector<int16_t> open;
    for (const Port& port : ports_)
        if (port.end == PortEnd::Open) open.push_back(port.comId);
    return WaitForCommChanges(open.data(), static_cast<int16_t>(open.size()), milliseconds) == 1;
}

bool Capture::AnyOpen() const {
    for (const Port& port : ports_)
        if (port.end == PortEnd::Open) return true;
    return false;
}

void Capture::Take(std::size_t index, std::vector<Line>* lines) {
    // A line's time is the tick at which its end was read: GetTickCount's start is arbitrary, the
    // capture's own count is not.
    Port& port = ports_[index];
    TimedLine line;
    while (port.splitter.Next(&line)) {
        uint64_t ms = elapsed_ - static_cast<uint32_t>(lastTick_ - line.tick);
        lines->push_back({index, std::move(line.text), ms, line.cut});
    }
}

bool Capture::Poll(std::vector<Line>* lines) {
    bool progress = false;
    // Closed ports are asked of the table, not of the port: the driver notes every call on a ComID
    // that is not open.
    std::vector<int16_t> open = kv::comm::OpenPorts();
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        Port& port = ports_[i];
        if (port.end != PortEnd::Open) continue;
        COMSTAT stat{};
        bool isOpen = std::find(open.begin(), open.end(), port.comId) != open.end();
        int16_t errors = isOpen ? GetCommError(port.comId, &stat) : -1;
        if (errors == -1) {
            port.end = PortEnd::Closed;
        } else {
            if (stat.cbInQue > maxQueued_) maxQueued_ = stat.cbInQue;
            // At most kPassBudget bytes of each port per pass: a device that streams faster than
            // the capture reads (a raw TCP port at full speed) would otherwise keep its pass going
            // for as long as it sends, while the other ports' lines wait unread, the lines read pile
            // up before the front end writes any, and a signal waits for the pass to end.
            char chunk[256];
            for (std::size_t taken = 0; taken < kPassBudget;) {
                int16_t got = ReadComm(port.comId, chunk, sizeof chunk);
                if (got <= 0) break;
                progress = true;
                taken += static_cast<std::size_t>(got);
                port.splitter.Feed(chunk, static_cast<std::size_t>(got), GetTickCount());
                if (got < static_cast<int16_t>(sizeof chunk)) break;
            }
            // What was received before a hang-up is still read above; only then does the port stop.
            if ((static_cast<uint16_t>(errors) & CE_IOE) != 0) port.end = PortEnd::HungUp;
        }
        Now();
        if (port.end != PortEnd::Open) port.splitter.Flush(lastTick_);
        Take(i, lines);
    }
    return progress;
}

void Capture::Finish(std::vector<Line>* lines) {
    Now();
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        ports_[i].splitter.Flush(lastTick_);
        Take(i, lines);
    }
}

}  // namespace kv::host
