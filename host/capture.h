// A capture: the ports that a sheet opened, read as their bytes come, cut into lines (lines.h), each
// line with the time it arrived. It reads the driver's receive queue itself, continuously, so that a
// device that streams (a scale sending 20 lines a second) is never held by an XOFF and no line is read
// twice or lost; the front end decides how to wait between polls and what to do with the lines.
// Used by both front ends: xlsheet's --capture (cli/capture) and the Calc recorder (calc/bridge).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/lines.h"

namespace kv::host {

class Capture {
public:
    struct Line {
        std::size_t port = 0;  // index into the ComIDs given
        std::string text;
        uint64_t ms = 0;  // milliseconds since the capture began (GetTickCount, counted past its wrap)
        bool cut = false;
    };
    // Why a port stopped giving lines.
    enum class PortEnd { Open, HungUp, Closed };

    explicit Capture(std::vector<int16_t> comIds, std::size_t lineLimit = LineSplitter::kDefaultLimit);
    // A port that opened after the capture began (its device came late): read from now on, under the
    // index returned.
    std::size_t Add(int16_t comId);

    // The most bytes one Poll reads of each port: a pass over every port is a bounded piece of work
    // whatever the rates, so the lines of a slow port come in the pass they arrive beside a port that
    // streams flat out, and the lines of one pass are few. Four of the driver's 256-byte reads: a
    // pass every millisecond keeps up with 4 MB/s a port.
    static constexpr std::size_t kPassBudget = 16384;

    // Reads what every open port holds now, up to kPassBudget bytes of each; the lines it completes
    // are appended to *lines. True when any byte came (a caller waits a moment only after a poll that
    // brought nothing; a port with more to give has it read by the next pass). A port that hung up or
    // was closed stops: its partial line is given as a line of its own, and End tells why.
    bool Poll(std::vector<Line>* lines);
    // Sleeps until a port still open has something new since the last Poll (bytes, a hang-up, its
    // close), or for `milliseconds`, whichever comes first: a caller's wait after a poll that brought
    // nothing, which spends no CPU while the ports are quiet. Whether something came.
    bool Wait(uint32_t milliseconds);
    // The partial lines of the ports still open, as lines of their own (the end of a capture).
    void Finish(std::vector<Line>* lines);
    PortEnd End(std::size_t port) const { return ports_[port].end; }
    bool AnyOpen() const;
    // The most bytes the driver's receive queue of any port held at one poll (before it was read).
    uint16_t MaxQueued() const { return maxQueued_; }
    uint64_t Now();  // milliseconds since the capture began

private:
    struct Port {
        int16_t comId;
        LineSplitter splitter;
        PortEnd end = PortEnd::Open;
    };
    void Take(std::size_t index, std::vector<Line>* lines);

    std::vector<Port> ports_;
    std::size_t lineLimit_;
    uint32_t lastTick_;
    uint64_t elapsed_ = 0;
    uint16_t maxQueued_ = 0;
};

}  // namespace kv::host
