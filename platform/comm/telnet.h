// The telnet layer of a network port (RFC 854/855/856 and RFC 2217's COM-PORT-OPTION): what goes on
// the wire for data and commands, and a decoder that splits what a server sends into data, option
// negotiation and COM-PORT answers. No I/O here: the network backend feeds it bytes and sends what it
// hands back, and the tests and the fuzzer drive it alone.
//
// The bytes come from a peer on the network, so the decoder trusts nothing they say: it keeps no more
// than kMaxSubnegotiation bytes of a subnegotiation (the rest is counted and dropped), every byte is
// looked at once, and every state has a way out on the next byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::comm::telnet {

// Commands (RFC 854).
constexpr uint8_t SE = 240;
constexpr uint8_t NOP = 241;
constexpr uint8_t SB = 250;
constexpr uint8_t WILL = 251;
constexpr uint8_t WONT = 252;
constexpr uint8_t DO = 253;
constexpr uint8_t DONT = 254;
constexpr uint8_t IAC = 255;

// Options.
constexpr uint8_t BINARY = 0;  // RFC 856
constexpr uint8_t ECHO_OPTION = 1;  // not ECHO: <termios.h> has a macro of that name
constexpr uint8_t SGA = 3;  // suppress go-ahead
constexpr uint8_t COM_PORT_OPTION = 44;  // RFC 2217

// COM-PORT-OPTION subcommands, as the client sends them; a server answers with the same number plus
// kServerOffset.
constexpr uint8_t SIGNATURE = 0;
constexpr uint8_t SET_BAUDRATE = 1;
constexpr uint8_t SET_DATASIZE = 2;
constexpr uint8_t SET_PARITY = 3;
constexpr uint8_t SET_STOPSIZE = 4;
constexpr uint8_t SET_CONTROL = 5;
constexpr uint8_t NOTIFY_LINESTATE = 6;
constexpr uint8_t NOTIFY_MODEMSTATE = 7;
constexpr uint8_t FLOWCONTROL_SUSPEND = 8;
constexpr uint8_t FLOWCONTROL_RESUME = 9;
constexpr uint8_t SET_LINESTATE_MASK = 10;
constexpr uint8_t SET_MODEMSTATE_MASK = 11;
constexpr uint8_t PURGE_DATA = 12;
constexpr uint8_t kServerOffset = 100;
constexpr uint8_t kSubcommands = 13;

// SET-PARITY values.
constexpr uint8_t PARITY_NONE = 1;
constexpr uint8_t PARITY_ODD = 2;
constexpr uint8_t PARITY_EVEN = 3;
constexpr uint8_t PARITY_MARK = 4;
constexpr uint8_t PARITY_SPACE = 5;
// SET-STOPSIZE values.
constexpr uint8_t STOPSIZE_1 = 1;
constexpr uint8_t STOPSIZE_2 = 2;
constexpr uint8_t STOPSIZE_15 = 3;
// SET-CONTROL values used here.
constexpr uint8_t CONTROL_FLOW_NONE = 1;
constexpr uint8_t CONTROL_FLOW_HARDWARE = 3;
constexpr uint8_t CONTROL_DTR_ON = 8;
constexpr uint8_t CONTROL_DTR_OFF = 9;
constexpr uint8_t CONTROL_RTS_ON = 11;
constexpr uint8_t CONTROL_RTS_OFF = 12;
constexpr uint8_t CONTROL_INBOUND_NONE = 14;
constexpr uint8_t CONTROL_INBOUND_HARDWARE = 16;
// PURGE-DATA values: the server's buffer of bytes from the line, of bytes for the line, or both.
constexpr uint8_t PURGE_RECEIVE = 1;
constexpr uint8_t PURGE_TRANSMIT = 2;
// NOTIFY-LINESTATE bits that are line errors.
constexpr uint8_t LINESTATE_OVERRUN = 0x02;
constexpr uint8_t LINESTATE_PARITY = 0x04;
constexpr uint8_t LINESTATE_FRAMING = 0x08;
constexpr uint8_t LINESTATE_BREAK = 0x10;

// The longest subnegotiation kept; every answer this driver reads is far shorter (a rate: 4 bytes).
constexpr std::size_t kMaxSubnegotiation = 64;

// Data as it goes on the wire: every 0xFF doubled.
void AppendData(std::vector<uint8_t>& out, const uint8_t* bytes, std::size_t count);
// IAC verb option.
void AppendCommand(std::vector<uint8_t>& out, uint8_t verb, uint8_t option);
// IAC SB COM-PORT-OPTION subcommand payload IAC SE, with 0xFF in the payload doubled.
void AppendComPort(std::vector<uint8_t>& out, uint8_t subcommand, const uint8_t* payload, std::size_t length);
void AppendComPort(std::vector<uint8_t>& out, uint8_t subcommand, uint8_t value);
void AppendBaudRate(std::vector<uint8_t>& out, uint32_t rate);

// What the decoder found, besides data.
class Listener {
public:
    virtual ~Listener() = default;
    // A run of data bytes, in order (IAC IAC already made one 0xFF).
    virtual void OnData(const uint8_t* bytes, std::size_t count) = 0;
    // IAC WILL/WONT/DO/DONT option.
    virtual void OnNegotiation(uint8_t verb, uint8_t option) = 0;
    // IAC SB option payload IAC SE. `complete` is false when the payload was longer than
    // kMaxSubnegotiation: only its first bytes are given, and they should not be believed.
    virtual void OnSubnegotiation(uint8_t option, const uint8_t* payload, std::size_t length, bool complete) = 0;
};

class Decoder {
public:
    // Every byte of `bytes` is consumed; the listener hears of each item as it ends. A command or a
    // subnegotiation may span calls.
    void Feed(const uint8_t* bytes, std::size_t count, Listener& listener);
    void Reset();

private:
    enum class State : uint8_t { Data, Iac, Verb, SbOption, Sb, SbIac };
    State state_ = State::Data;
    uint8_t verb_ = 0;
    uint8_t sbOption_ = 0;
    std::size_t sbLength_ = 0;
    bool sbOverflow_ = false;
    uint8_t sb_[kMaxSubnegotiation] = {};
};

// The client's side of option negotiation, kept loop-free in the way of RFC 1143: a request is sent
// only to change an option's state, an answer only when the peer asks for a change, so two sides can
// never answer each other forever.
class Options {
public:
    // `comPort`: whether this client asks for COM-PORT-OPTION (RFC 2217) besides BINARY.
    explicit Options(bool comPort) : comPort_(comPort) {}
    // The requests that open a session: WILL BINARY, DO BINARY, and WILL COM-PORT-OPTION.
    void Start(std::vector<uint8_t>& out);
    // A negotiation from the server; the answer, if one is owed, goes to `out`.
    void Receive(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);

    bool BinaryOut() const { return us_[BINARY].on; }  // we send binary
    bool BinaryIn() const { return him_[BINARY].on; }  // the server sends binary
    // The server agreed to COM-PORT-OPTION (its DO), or refused it (its DONT).
    bool ComPortOn() const { return us_[COM_PORT_OPTION].on; }
    bool ComPortRefused() const { return comPortRefused_; }

private:
    struct Side {
        bool on = false;
        bool asked = false;  // our request is out and unanswered
    };
    bool WantUs(uint8_t option) const;   // options we are willing to do
    bool WantHim(uint8_t option) const;  // options we are willing to have the server do
    bool comPort_;
    bool comPortRefused_ = false;
    Side us_[256];
    Side him_[256];
};

}  // namespace kv::comm::telnet
