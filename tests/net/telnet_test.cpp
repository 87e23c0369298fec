// The telnet codec alone: what goes on the wire, what the decoder makes of a server's bytes however
// they are cut into reads, and option negotiation that answers only changes.
#include "platform/comm/telnet.h"
#include "tests/net/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace t = kv::comm::telnet;

namespace {

using Bytes = std::vector<uint8_t>;
using kv::test::Identifier;

// Everything the decoder reported, in one text per item, in order.
class Recorder : public t::Listener {
public:
    std::vector<std::string> items;
    // The run still being collected, without the "data " prefix. A test may read it directly as
    // long as no negotiation, subnegotiation or All has closed the run.
    std::string data;
    void OnData(const uint8_t* bytes, std::size_t count) override {
        data.append(reinterpret_cast<const char*>(bytes), count);
        Flush();
    }
    void OnNegotiation(uint8_t verb, uint8_t option) override {
        // The open data run is closed first, so bytes that came before the command are listed
        // before it.
        Close();
        items.push_back("neg " + std::to_string(verb) + " " + std::to_string(option));
    }
    void OnSubnegotiation(uint8_t option, const uint8_t* payload, std::size_t length, bool complete) override {
        Close();
        // The payload is written as decimal numbers after the option, so 0x25 0x80 for option 44
        // reads "sb 44 37 128". The word "cut" stands between option and payload when the decoder
        // reports it incomplete.
        std::string item = "sb " + std::to_string(option) + (complete ? "" : " cut");
        for (std::size_t i = 0; i < length; ++i) item += " " + std::to_string(payload[i]);
        items.push_back(item);
    }
    // Data runs are joined while nothing else comes between them.
    std::vector<std::string> All() {
        // Data at the end of the input has no later event to close it, so it is closed here.
        Close();
        return items;
    }

private:
    void Flush() {}
    // An empty run adds no item, so two commands in a row have no "data " entry between them.
    void Close() {
        if (!data.empty()) items.push_back("data " + data);
        data.clear();
    }
};

// Feeds the wire in reads of cut bytes to one decoder, so a sequence split between two reads has
// to be remembered by the decoder itself. cut must be at least 1, or the loop would not advance.
std::vector<std::string> Decode(const Bytes& wire, std::size_t cut) {
    t::Decoder decoder;
    Recorder recorder;
    for (std::size_t at = 0; at < wire.size(); at += cut) {
        // The last read takes what is left: 10 bytes cut at 4 arrive as 4, 4 and 2.
        std::size_t n = std::min(cut, wire.size() - at);
        decoder.Feed(wire.data() + at, n, recorder);
    }
    return recorder.All();
}

TEST(TelnetEncode, DataDoublesEveryIacAndNothingElse) {
    Bytes out;
    // Six bytes with three 0xFF among them, one alone and two adjacent, become nine. 0xFE and 0x00
    // pass unchanged.
    const uint8_t data[] = {'a', 0xFF, 0xFE, 0xFF, 0xFF, 0x00};
    t::AppendData(out, data, sizeof data);
    EXPECT_EQ(out, (Bytes{'a', 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
}

TEST(TelnetEncode, ComPortRequestsAreFramedAndEscaped) {
    Bytes out;
    t::AppendBaudRate(out, 0x0001C200);  // 115200
    // 255 250 opens the subnegotiation and 255 240 ends it. Between them stand option 44, command
    // 1 and the rate as four bytes, highest first: 115200 is 0x0001C200.
    EXPECT_EQ(out, (Bytes{255, 250, 44, 1, 0x00, 0x01, 0xC2, 0x00, 255, 240}));
    out.clear();
    t::AppendBaudRate(out, 0xFF00FFFF);  // a 0xFF of the rate is doubled inside the subnegotiation
    // Three of the four rate bytes are 0xFF, so the rate takes seven bytes. The 255 of the opening
    // and closing pairs stays single, which is how a reader tells framing from payload.
    EXPECT_EQ(out, (Bytes{255, 250, 44, 1, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 255, 240}));
    out.clear();
    t::AppendComPort(out, t::PURGE_DATA, t::PURGE_RECEIVE);
    EXPECT_EQ(out, (Bytes{255, 250, 44, 12, 1, 255, 240}));
}

// One wire input and the items it must give. The text in what is both the failure message and the
// source of the test's name, so two cases must not end up with the same name.
struct DecodeCase {
    const char* what;
    Bytes wire;
    std::vector<std::string> expected;
};

class TelnetDecode : public ::testing::TestWithParam<DecodeCase> {};

// Every case gives the same items whether the bytes come at once or cut at every length.
TEST_P(TelnetDecode, GivesTheSameItemsHoweverTheBytesAreCut) {
    const DecodeCase& c = GetParam();
    // A cut of 1 splits every two-byte and three-byte sequence at each place it can be split, and
    // the last cut delivers the whole wire in one read. An empty wire would check nothing.
    for (std::size_t cut = 1; cut <= c.wire.size(); ++cut) {
        EXPECT_EQ(Decode(c.wire, cut), c.expected) << c.what << ", reads of " << cut;
    }
}

std::vector<DecodeCase> DecodeCases() {
    // Option 44 with 100 payload digits, properly ended. The case expects a cut, so it holds only
    // while kMaxSubnegotiation is below 100.
    Bytes longSb = {255, 250, 44};
    for (int i = 0; i < 100; ++i) longSb.push_back(static_cast<uint8_t>('0' + i % 10));
    // The 'z' after the end shows that the decoder skips the surplus payload and returns to plain
    // data.
    longSb.insert(longSb.end(), {255, 240, 'z'});
    std::string cutItem = "sb 44 cut";
    // The limit counts payload bytes without the option. The sum is a number, not a character, so
    // '0' + 2 is listed as 50.
    for (std::size_t i = 0; i < t::kMaxSubnegotiation; ++i) cutItem += " " + std::to_string('0' + i % 10);
    return {
        {"plain data", {'a', 'b', 0, 0x7F}, {std::string("data ab") + '\0' + '\x7f'}},
        {"a doubled IAC is one 0xFF", {'a', 255, 255, 'b'}, {"data a\xff" "b"}},
        {"negotiations between data", {'x', 255, 251, 0, 255, 253, 44, 'y'}, {"data x", "neg 251 0", "neg 253 44", "data y"}},
        {"a rate answer", {255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240}, {"sb 44 101 0 0 37 128"}},
        {"IAC IAC inside a subnegotiation", {255, 250, 44, 101, 0xFF, 0xFF, 1, 255, 240}, {"sb 44 101 255 1"}},
        {"NOP and GA carry nothing", {'a', 255, 241, 255, 249, 'b'}, {"data ab"}},
        {"a stray SE is ignored", {255, 240, 'q'}, {"data q"}},
        {"a subnegotiation longer than kept is cut and marked", longSb, {cutItem, "data z"}},
        {"a command inside a subnegotiation breaks it off", {255, 250, 44, 101, 1, 255, 251, 3, 'k'},
         {"neg 251 3", "data k"}},
        {"an empty subnegotiation", {255, 250, 44, 255, 240}, {"sb 44"}},
    };
}

// Test names in gtest cannot hold spaces, so the case text goes through Identifier first.
INSTANTIATE_TEST_SUITE_P(Cases, TelnetDecode, ::testing::ValuesIn(DecodeCases()),
                         [](const ::testing::TestParamInfo<DecodeCase>& c) { return Identifier(c.param.what); });

TEST(TelnetDecode, EveryByteValueRoundTripsThroughTheEncoding) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    Bytes wire;
    t::AppendData(wire, all.data(), all.size());
    t::Decoder decoder;
    Recorder recorder;
    decoder.Feed(wire.data(), wire.size(), recorder);
    // Reads the open run directly instead of All, which would add the "data " prefix. This works
    // because encoded data yields no command that would close the run: only the value 255 is
    // doubled, so 256 bytes travel as 257.
    EXPECT_EQ(recorder.data, std::string(all.begin(), all.end()));
}

struct NegotiationCase {
    const char* what;
    std::vector<std::pair<uint8_t, uint8_t>> received;  // verb, option, in order
    Bytes answered;                                      // all the answers, in order
};

class TelnetOptions : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(TelnetOptions, AnswersOnlyChanges) {
    const NegotiationCase& c = GetParam();
    t::Options options(true);
    Bytes start;
    options.Start(start);
    // Start sends three requests of three bytes each. They go to a buffer of their own, so that
    // out below holds answers alone.
    EXPECT_EQ(start, (Bytes{255, t::WILL, 0, 255, t::DO, 0, 255, t::WILL, 44}));
    Bytes out;
    // One Options object takes the whole sequence, since each answer depends on the state left
    // before it. For binary, WILL agrees to the DO already sent and gets nothing, the first WONT
    // turns it off and gets DONT, and the second changes nothing.
    for (const auto& [verb, option] : c.received) options.Receive(verb, option, out);
    EXPECT_EQ(out, c.answered) << c.what;
}

// A refused echo stays off, so a repeated WILL is again a request for change and gets another
// DONT. A DONT or WONT for something already off asks for no change and gets silence.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetOptions,
    ::testing::Values(
        NegotiationCase{"agreement to our requests needs no answer",
                        {{t::DO, t::BINARY}, {t::WILL, t::BINARY}, {t::DO, 44}},
                        {}},
        NegotiationCase{"an echo is refused once, a repeat of the same offer again",
                        {{t::WILL, t::ECHO_OPTION}, {t::WILL, t::ECHO_OPTION}},
                        {255, t::DONT, t::ECHO_OPTION, 255, t::DONT, t::ECHO_OPTION}},
        NegotiationCase{"suppress-go-ahead is taken both ways", {{t::WILL, t::SGA}, {t::DO, t::SGA}},
                        {255, t::DO, t::SGA, 255, t::WILL, t::SGA}},
        NegotiationCase{"an unknown option is refused", {{t::DO, 24}}, {255, t::WONT, 24}},
        NegotiationCase{"a DONT for what is off needs no answer", {{t::DONT, t::ECHO_OPTION}, {t::WONT, 24}}, {}},
        NegotiationCase{"binary switched off is acknowledged once",
                        {{t::WILL, t::BINARY}, {t::WONT, t::BINARY}, {t::WONT, t::BINARY}},
                        {255, t::DONT, t::BINARY}}),
    [](const ::testing::TestParamInfo<NegotiationCase>& c) { return Identifier(c.param.what); });

TEST(TelnetOptions, ComPortStateFollowsTheServer) {
    Bytes out;
    t::Options agreed(true);
    agreed.Start(out);
    // Offering the option is not enough: it counts as on once the server has answered DO.
    EXPECT_FALSE(agreed.ComPortOn());
    agreed.Receive(t::DO, 44, out);
    EXPECT_TRUE(agreed.ComPortOn());
    EXPECT_FALSE(agreed.ComPortRefused());

    t::Options refused(true);
    refused.Start(out);
    // The server's DONT to the offer leaves the option off and also marks it refused, which sets
    // this state apart from still waiting for an answer.
    refused.Receive(t::DONT, 44, out);
    EXPECT_FALSE(refused.ComPortOn());
    EXPECT_TRUE(refused.ComPortRefused());

    // A raw client never offers the option and refuses it when asked.
    t::Options raw(false);
    Bytes start;
    raw.Start(start);
    // Two requests of three bytes, against three requests for a client that offers option 44.
    EXPECT_EQ(start.size(), 6u);
    Bytes answer;
    raw.Receive(t::DO, 44, answer);
    EXPECT_EQ(answer, (Bytes{255, t::WONT, 44}));
}

}  // namespace
