// Mode texts: the classic and the keyword form, the defaults every left-out setting keeps, the texts
// refused (with the record left as it was), and the device's own say before any parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/comm.h"
#include "platform/comm/modetext.h"

namespace {

// The line settings and every flag that is set, in one line that a failure shows whole.
std::string Describe(const DCB& d) {
    // Indexed by the record's Parity value, so the order must stay that of the constants: none,
    // odd, even, mark, space.
    static const char* const kParity[] = {"n", "o", "e", "m", "s"};
    // StopBits holds a code, not a count: 1 means one and a half stop bits.
    static const char* const kStop[] = {"1", "1.5", "2"};
    // Values past the tables print as '?', so a field still holding the fill byte 0xA5 (165) gives
    // a readable mismatch instead of a read outside the array.
    std::string s = std::to_string(d.BaudRate) + " " + (d.Parity <= SPACEPARITY ? kParity[d.Parity] : "?") +
                    " " + std::to_string(d.ByteSize) + " " + (d.StopBits <= TWOSTOPBITS ? kStop[d.StopBits] : "?");
    // The words come out in the order of this table, and the expected strings must follow it:
    // 'dtr=off rts=off' is described as 'rtsoff dtroff'. fBinary is listed the other way round, as
    // 'text' when clear, so that a normal binary record adds no word.
    const struct {
        unsigned set;
        const char* name;
    } flags[] = {
        {d.fParity, "parity"},         {d.fOutX, "outx"},       {d.fInX, "inx"},
        {d.fOutxCtsFlow, "octs"},      {d.fOutxDsrFlow, "odsr"}, {d.fRtsflow, "rtsflow"},
        {d.fDtrflow, "dtrflow"},       {d.fRtsDisable, "rtsoff"}, {d.fDtrDisable, "dtroff"},
        {d.fDsrSensitivity, "idsr"},   {d.fBinary == 0, "text"},  {d.fNull, "null"},
        {d.fPeChar, "pechar"},         {d.fChEvt, "chevt"},       {d.fXonChosen, "xonchosen"},
    };
    for (const auto& f : flags) {
        if (f.set) s += std::string(" ") + f.name;
    }
    return s;
}

// The fields no mode text sets.
std::string Untouchable(const DCB& d) {
    // The blanks keep neighbouring numbers apart: 1 and 10 would otherwise read like 11 and 0. The
    // characters are widened to int so that they print as numbers, XON as 17.
    return std::to_string(d.Id) + " " + std::to_string(d.RlsTimeout) + " " + std::to_string(d.CtsTimeout) + " " +
           std::to_string(d.DsrTimeout) + " " + std::to_string(int{d.XonChar}) + " " +
           std::to_string(int{d.XoffChar}) + " " + std::to_string(d.XonLim) + " " + std::to_string(d.XoffLim) +
           " " + std::to_string(int{d.PeChar}) + " " + std::to_string(int{d.EofChar}) + " " +
           std::to_string(int{d.EvtChar}) + " " + std::to_string(d.TxDelay) + " " + std::to_string(d.fDummy);
}

DCB Scribbled() {
    DCB dcb;
    // 0xA5 mixes set and clear bits and is no valid parity, byte size or stop bit code, so a field
    // the parser forgets to write stands out. Zeros would hide a forgotten field whose default is
    // 0, such as no parity.
    std::memset(&dcb, 0xA5, sizeof dcb);
    return dcb;
}

TEST(ModeText, DefaultsAreNineSixHundredNoParityEightOneWithNoFlowControl) {
    DCB d = Scribbled();
    ASSERT_EQ(kv::comm::ParseModeText("COM1", d), 0);
    // Id is 0 although the text names COM1: parsing does not tie the record to a port, so a caller
    // has to fill in Id before applying the settings.
    EXPECT_EQ(d.Id, 0);
    EXPECT_EQ(d.BaudRate, 9600u);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, NOPARITY);
    EXPECT_EQ(d.StopBits, ONESTOPBIT);
    EXPECT_EQ(Describe(d), "9600 n 8 1") << "binary, and no flag but fBinary";
    EXPECT_EQ(d.XonChar, 0x11);
    EXPECT_EQ(d.XoffChar, 0x13);
    EXPECT_EQ(d.XonLim, 10);
    EXPECT_EQ(d.XoffLim, 10);
    EXPECT_EQ(d.EofChar, 0x1A);
    EXPECT_EQ(d.RlsTimeout + d.CtsTimeout + d.DsrTimeout + d.TxDelay, 0);
    EXPECT_EQ(d.PeChar, 0);
    EXPECT_EQ(d.EvtChar, 0);
    EXPECT_EQ(d.fDummy, 0u);
}

struct Accepted {
    const char* mode;
    const char* settings;  // as Describe writes them
};

TEST(ModeText, AcceptedTexts) {
    // Both x and xon=on set fOutX and fInX, but only the keyword, on or off, sets fXonChosen; that
    // is how xon=off differs from leaving the setting out. The rate 96 becomes 9600 while 110 is
    // taken as written, and 4294967295 is the largest number 32 unsigned bits hold.
    const Accepted cases[] = {
        // No settings at all.
        {"COM1", "9600 n 8 1"},
        {"COM1:", "9600 n 8 1"},
        {"LOOP1:   ", "9600 n 8 1"},
        {":9600,n,8,1", "9600 n 8 1"},
        // Classic form.
        {"COM1:9600,n,8,1", "9600 n 8 1"},
        {"COM1: 9600,n,8,1", "9600 n 8 1"},
        {"COM2:96,e,7,1.5,x", "9600 e 7 1.5 parity outx inx"},
        {"COM1:2400,O,5,2", "2400 o 5 2 parity"},
        {"COM1:1200,m,8,1", "1200 m 8 1 parity"},
        {"COM1:1200,S,8,1", "1200 s 8 1 parity"},
        {"COM1:9600,N,8,1,X", "9600 n 8 1 outx inx"},
        {"/dev/ttyUSB0:115200 , n , 8 , 1 , p", "115200 n 8 1 octs rtsflow"},
        {"COM1:9600,n,8,1,P", "9600 n 8 1 octs rtsflow"},
        {"COM1:9600,n,8,1,", "9600 n 8 1"},
        // The two-digit abbreviations, and other numbers taken as they are.
        {"COM1:11", "110 n 8 1"},
        {"COM1:30", "300 n 8 1"},
        {"COM1:60", "600 n 8 1"},
        {"COM1:12", "1200 n 8 1"},
        {"COM1:24", "2400 n 8 1"},
        {"COM1:48", "4800 n 8 1"},
        {"COM1:96", "9600 n 8 1"},
        {"COM1:19", "19200 n 8 1"},
        {"COM1:110", "110 n 8 1"},
        {"COM1:74880", "74880 n 8 1"},
        {"COM1:250000,n,8,1", "250000 n 8 1"},
        {"COM1:4294967295", "4294967295 n 8 1"},
        // Fields left empty or out keep the defaults.
        {"COM1:,,7", "9600 n 7 1"},
        {"COM1:,e", "9600 e 8 1 parity"},
        {"COM1:,,,2", "9600 n 8 2"},
        {"COM1:,,,,x", "9600 n 8 1 outx inx"},
        {"COM1: , , , ", "9600 n 8 1"},
        {"COM1:4800,,6", "4800 n 6 1"},
        // Keyword form.
        {"LOOP1: baud=19200 parity=E data=7 stop=2 xon=on", "19200 e 7 2 parity outx inx xonchosen"},
        {"COM1:baud=96", "9600 n 8 1"},
        {"COM1:BAUD=74880 PARITY=o", "74880 o 8 1 parity"},
        {"COM1:stop=1.5 data=5", "9600 n 5 1.5"},
        {"COM1:xon=ON", "9600 n 8 1 outx inx xonchosen"},
        {"COM1:xon=off", "9600 n 8 1 xonchosen"},
        {"COM1:octs=on rts=hs", "9600 n 8 1 octs rtsflow"},
        {"COM1:odsr=on dtr=hs", "9600 n 8 1 odsr dtrflow"},
        {"COM1:dtr=off rts=off", "9600 n 8 1 rtsoff dtroff"},
        {"COM1:dtr=on rts=on", "9600 n 8 1"},
        {"COM1:rts=tg", "9600 n 8 1 rtsflow rtsoff"},
        {"COM1:idsr=on", "9600 n 8 1 idsr"},
        {"COM1:to=on", "9600 n 8 1"},
        {"COM1:to=off odsr=off octs=off idsr=off", "9600 n 8 1"},
        {"COM1:  baud=1200\tdata=7   parity=s  ", "1200 s 7 1 parity"},
        // Keywords after the classic fields.
        {"/dev/ttyUSB0:115200,n,8,1,xon=off", "115200 n 8 1 xonchosen"},
        {"COM1:9600,e,7,1, xon=on", "9600 e 7 1 parity outx inx xonchosen"},
        {"COM1:9600,n,8,1,xon=off,rts=off", "9600 n 8 1 rtsoff xonchosen"},
        {"COM1:9600,n,8,1,xon=off dtr=off", "9600 n 8 1 dtroff xonchosen"},
        {"COM1:19200,,,,xon=off", "19200 n 8 1 xonchosen"},
        {"COM1:4800,xon=off", "4800 n 8 1 xonchosen"},
        {"COM1:9600,n,8,1,p,xon=off", "9600 n 8 1 octs rtsflow xonchosen"},
    };
    // The reference is the default record, not the scribbled one: the parser must write the
    // defaults into these fields even though no mode text can choose them.
    const std::string untouched = Untouchable(kv::comm::DefaultDCB());
    for (const auto& c : cases) {
        // Scribbled anew for each text, so a setting left by one cannot make the next one pass.
        DCB d = Scribbled();
        ASSERT_EQ(kv::comm::ParseModeText(c.mode, d), 0) << c.mode;
        EXPECT_EQ(Describe(d), c.settings) << c.mode;
        EXPECT_EQ(Untouchable(d), untouched) << c.mode;
    }
}

TEST(ModeText, RefusedTextsLeaveTheRecordAsItWas) {
    // The rate 4294967296 is one more than the largest accepted above. The literal with the \xb9
    // byte is split in two because a hex escape takes in every hex digit that follows, and 600
    // would become part of it.
    const char* const cases[] = {
        // Classic fields out of range or malformed.
        "COM1:9600,q,8,1", "COM1:9600,ne,8,1", "COM1:9600,n,9,1", "COM1:9600,n,4,1", "COM1:9600,n,88,1",
        "COM1:9600,n,8,3", "COM1:9600,n,8,1.0", "COM1:9600,n,8,0", "COM1:9600,n,8,1,z", "COM1:9600,n,8,1,xp",
        "COM1:9600,n,8,1,x,1", "COM1:9600,n,8,1,,", "COM1:0", "COM1:-9600", "COM1:+9600", "COM1:96OO",
        "COM1:9 600", "COM1:9600.0", "COM1:4294967296", "COM1:99999999999999999999", "COM1:9600;n;8;1",
        "COM1:9600 n 8 1", "COM1:9600,n,8 1", "COM1:9600:n", "COM1:\xb9" "600",
        // Keywords unknown, malformed, empty or given twice.
        "COM1:baud=", "COM1:baud=fast", "COM1:speed=9600", "COM1:baud=9600 baud=4800", "COM1:xon=on XON=off",
        "COM1:parity=x", "COM1:parity=none", "COM1:data=9", "COM1:stop=3", "COM1:xon=yes", "COM1:dtr=tg",
        "COM1:rts=maybe", "COM1:to=1", "COM1:baud = 9600", "COM1:=9600", "COM1:baud=96=00",
        // The two forms mixed.
        "COM1:9600,n,8,1 xon=on", "COM1:baud=9600 n", "COM1:9600 parity=n", "COM1:baud=9600,n,8,1",
        "COM1:baud=9600,parity=n", "COM1:9600,parity=n,8,1",
        // Keywords after the classic fields: a field after them, a keyword twice, x beside xon=.
        "COM1:9600,n,8,1,xon=off,2", "COM1:9600,n,8,1,xon=off,xon=on", "COM1:9600,n,8,1,x,xon=off",
        "COM1:9600,n,8,1,xon=maybe", "COM1:9600,n,8,1,baud=4800 speed=1",
    };
    for (const char* mode : cases) {
        DCB d = Scribbled();
        // The copy is compared byte for byte after the call. In 9600,q,8,1 the rate is good and
        // the parity is not, so a parser that stored each field as it read it would fail here.
        const DCB before = d;
        EXPECT_LT(kv::comm::ParseModeText(mode, d), 0) << mode;
        EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0) << mode << ": the record was changed";
    }
}

// BuildCommDCB itself: the whole text goes to the parser; no device is asked.
TEST(BuildCommDCBTest, GivesTheParsersResultWhateverTheDevice) {
    // Only the device name differs between the three texts, so a result that depended on the
    // device would show as a refusal or as a record unlike the parser's own.
    for (const char* mode : {"COM1:2400,e,7,2,x", "NOSUCHDEVICE7:2400,e,7,2,x", "LOOP1:2400,e,7,2,x"}) {
        DCB built = Scribbled();
        DCB parsed = Scribbled();
        ASSERT_EQ(BuildCommDCB(mode, &built), 0) << mode;
        ASSERT_EQ(kv::comm::ParseModeText(mode, parsed), 0) << mode;
        EXPECT_EQ(Describe(built), Describe(parsed)) << mode;
        EXPECT_EQ(Untouchable(built), Untouchable(parsed)) << mode;
    }
    DCB refused = Scribbled();
    const DCB before = refused;
    // The x stands fourth, where the stop bits belong, so it is not read as a handshake and the
    // text is refused. Here the result is pinned to exactly -1, not just to a negative number.
    EXPECT_EQ(BuildCommDCB("NOSUCHDEVICE7:9600,n,8,x", &refused), -1);
    EXPECT_EQ(std::memcmp(&refused, &before, sizeof refused), 0);
}

TEST(BuildCommDCBTest, NullArgumentsAreRefused) {
    DCB d = Scribbled();
    const DCB before = d;
    EXPECT_LT(BuildCommDCB(nullptr, &d), 0);
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
    EXPECT_LT(BuildCommDCB("COM1:9600,n,8,1", nullptr), 0);
    // The parser can be called without going through BuildCommDCB, so it has to refuse a null text
    // itself; its record is a reference and has no null case.
    EXPECT_LT(kv::comm::ParseModeText(nullptr, d), 0);
}

}  // namespace
