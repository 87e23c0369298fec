// The telnet layer of a network port: encoding, the decoder's state machine, option negotiation.
#include "platform/comm/telnet.h"

#include <algorithm>

namespace kv::comm::telnet {

// Copies each stretch between IAC bytes whole instead of testing and pushing byte by byte: 01 FF
// 02 goes out as 01, then FF FF, then 02. A count of 0 appends nothing.
void AppendData(std::vector<uint8_t>& out, const uint8_t* bytes, std::size_t count) {
    const uint8_t* end = bytes + count;
    while (bytes < end) {
        const uint8_t* iac = std::find(bytes, end, IAC);
        out.insert(out.end(), bytes, iac);
        if (iac == end) break;
        out.push_back(IAC);
        out.push_back(IAC);
        bytes = iac + 1;
    }
}

void AppendCommand(std::vector<uint8_t>& out, uint8_t verb, uint8_t option) {
    out.push_back(IAC);
    out.push_back(verb);
    out.push_back(option);
}

void AppendComPort(std::vector<uint8_t>& out, uint8_t subcommand, const uint8_t* payload, std::size_t length) {
    out.push_back(IAC);
    out.push_back(SB);
    out.push_back(COM_PORT_OPTION);
    out.push_back(subcommand);
    // Only the payload passes through AppendData. The framing IACs around it must stay single, or
    // the peer would read them as data; a payload FF left single would be read as the start of a
    // command.
    AppendData(out, payload, length);
    out.push_back(IAC);
    out.push_back(SE);
}

void AppendComPort(std::vector<uint8_t>& out, uint8_t subcommand, uint8_t value) {
    AppendComPort(out, subcommand, &value, 1);
}

void AppendBaudRate(std::vector<uint8_t>& out, uint32_t rate) {
    // Most significant byte first, whatever the host's byte order: 9600 is 0x2580 and gives 00 00
    // 25 80.
    const uint8_t bytes[4] = {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                              static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
    AppendComPort(out, SET_BAUDRATE, bytes, sizeof bytes);
}

// verb_, sbOption_ and sb_ may keep old values, because each is written again before a state reads
// it.
void Decoder::Reset() {
    state_ = State::Data;
    sbLength_ = 0;
    sbOverflow_ = false;
}

// The state lives in members, so input may be cut anywhere, even between an IAC and its command.
// The loop ends because each pass consumes a byte, except the step from SbIac back to Iac, which
// consumes one on the next pass.
void Decoder::Feed(const uint8_t* bytes, std::size_t count, Listener& listener) {
    const uint8_t* end = bytes + count;
    const uint8_t* at = bytes;
    while (at < end) {
        switch (state_) {
        case State::Data: {
            // The common case: a run of plain data up to the next IAC goes out in one piece.
            const uint8_t* iac = std::find(at, end, IAC);
            if (iac != at) listener.OnData(at, static_cast<std::size_t>(iac - at));
            at = iac;
            if (at < end) {
                state_ = State::Iac;
                ++at;
            }
            break;
        }
        case State::Iac: {
            uint8_t command = *at++;
            if (command == IAC) {
                // An escaped FF is a run of its own: 41 FF FF 42 reaches the listener as three
                // calls, with 41, FF and 42.
                listener.OnData(&IAC, 1);
                state_ = State::Data;
            } else if (command >= WILL) {
                // IAC was tested first, so only 251 to 254 get here: WILL, WONT, DO and DONT.
                verb_ = command;
                state_ = State::Verb;
            } else if (command == SB) {
                state_ = State::SbOption;
            } else {
                // NOP, GA, AYT, a stray SE and the rest carry nothing for a serial line.
                state_ = State::Data;
            }
            break;
        }
        case State::Verb:
            listener.OnNegotiation(verb_, *at++);
            state_ = State::Data;
            break;
        case State::SbOption:
            sbOption_ = *at++;
            sbLength_ = 0;
            sbOverflow_ = false;
            state_ = State::Sb;
            break;
        case State::Sb: {
            const uint8_t* iac = std::find(at, end, IAC);
            std::size_t run = static_cast<std::size_t>(iac - at);
            // sbLength_ never passes kMaxSubnegotiation, so the subtraction cannot wrap. With 60
            // bytes held and a run of 10, 4 are kept and the overflow is marked.
            std::size_t kept = std::min(run, kMaxSubnegotiation - sbLength_);
            std::copy(at, at + kept, sb_ + sbLength_);
            sbLength_ += kept;
            if (kept < run) sbOverflow_ = true;
            at = iac;
            if (at < end) {
                state_ = State::SbIac;
                ++at;
            }
            break;
        }
        case State::SbIac: {
            // Looked at without advancing, because the last branch leaves the byte for State::Iac:
            // after IAC SB 44 1, the bytes IAC WILL 0 still arrive as a negotiation.
            uint8_t command = *at;
            if (command == IAC) {
                ++at;
                if (sbLength_ < kMaxSubnegotiation) {
                    sb_[sbLength_++] = IAC;
                } else {
                    sbOverflow_ = true;
                }
                state_ = State::Sb;
            } else if (command == SE) {
                ++at;
                // The payload points into the decoder's own buffer, which the next subnegotiation
                // overwrites.
                listener.OnSubnegotiation(sbOption_, sb_, sbLength_, !sbOverflow_);
                state_ = State::Data;
            } else {
                // A command inside a subnegotiation breaks it off (a server that lost its place): what
                // was gathered is dropped, and the byte is read again as the command after an IAC.
                state_ = State::Iac;
            }
            break;
        }
        }
    }
}

bool Options::WantUs(uint8_t option) const {
    return option == BINARY || option == SGA || (comPort_ && option == COM_PORT_OPTION);
}

// COM_PORT_OPTION is missing here on purpose of role: a server's WILL for it gets DONT, while its
// DO may be accepted through WantUs.
bool Options::WantHim(uint8_t option) const { return option == BINARY || option == SGA; }

void Options::Start(std::vector<uint8_t>& out) {
    // Marking the request as asked lets Receive take the server's agreement as the answer to it
    // and send nothing back.
    us_[BINARY].asked = true;
    AppendCommand(out, WILL, BINARY);
    him_[BINARY].asked = true;
    AppendCommand(out, DO, BINARY);
    if (comPort_) {
        us_[COM_PORT_OPTION].asked = true;
        AppendCommand(out, WILL, COM_PORT_OPTION);
    }
}

void Options::Receive(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
    switch (verb) {
    case WILL: {
        Side& side = him_[option];
        // Already on, so nothing changes and nothing is sent; answering here could start an
        // endless exchange.
        if (side.on) return;
        if (WantHim(option)) {
            side.on = true;
            // After Start, WILL BINARY answers our DO and is taken silently; an unasked WILL SGA
            // is owed a DO.
            if (!side.asked) AppendCommand(out, DO, option);
        } else {
            AppendCommand(out, DONT, option);
        }
        side.asked = false;
        return;
    }
    case WONT: {
        Side& side = him_[option];
        // Only a change from on to off is confirmed. A WONT that turns down our request finds the
        // side off and gets no reply.
        if (side.on) AppendCommand(out, DONT, option);
        side.on = false;
        side.asked = false;
        return;
    }
    case DO: {
        Side& side = us_[option];
        if (side.on) return;
        if (WantUs(option)) {
            side.on = true;
            if (!side.asked) AppendCommand(out, WILL, option);
        } else {
            AppendCommand(out, WONT, option);
        }
        side.asked = false;
        return;
    }
    case DONT: {
        Side& side = us_[option];
        if (side.on) AppendCommand(out, WONT, option);
        // Set whether the DONT turns down our request or withdraws an option that was already on.
        if (option == COM_PORT_OPTION && comPort_) comPortRefused_ = true;
        side.on = false;
        side.asked = false;
        return;
    }
    default:
        return;
    }
}

}  // namespace kv::comm::telnet
