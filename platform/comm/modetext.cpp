// BuildCommDCB: a mode text to line settings. The grammar is in modetext.h.
//
// Choices the grammar leaves open, made here:
// - The classic handshake field 'p' asks for RTS/CTS (fOutxCtsFlow and fRtsflow), not DSR/DTR: that
//   is the hardware handshake a Linux serial driver offers and the one cables wire; a DSR wait on a
//   cable without DSR would hold the output for ever. The keywords odsr= and dtr=hs ask for DSR/DTR.
// - rts=tg (RTS raised only while sending) has no field of its own in DCB; it is written as RTS
//   disabled at rest with RTS flow on (fRtsDisable and fRtsflow both set), a pair no other setting
//   makes, so a backend that can toggle RTS recognises it.
// - xon= is the one way a text chooses XON/XOFF for good: it sets fXonChosen, so that the caller that
//   completes the settings keeps the choice (a binary protocol needs xon=off). The classic 'x' only
//   asks for XON/XOFF, which a caller may ask for anyway, and sets no such mark.
// - to=on|off is accepted and changes nothing: this driver has no timeout to switch, every call
//   returns at once.
// - A keyword given twice is refused: which of the two was meant cannot be known; so is the fifth
//   field x beside xon=, which chooses the same thing.
// - Keywords may follow the classic fields (the way a user adds xon=off to the text they have), separated
//   from them and from each other by commas or blanks; a classic field after a keyword is refused.
// - Keywords and their word values (on, off, hs, tg) and the parity letters are case-insensitive.
//   No blanks around '='; blanks around classic commas are allowed.
// - Any rate from 1 to 4294967295 is taken (the device refuses what it cannot do in SetCommState);
//   the two-digit abbreviations hold only when the field is exactly those two digits.
// - Data bits and stop bits are checked one by one; a pair the line cannot make (5 data bits with 2
//   stop bits, 1.5 stop bits with 6 to 8) is the device's to refuse.
#include "platform/comm/modetext.h"

#include "platform/comm/reasons.h"

#include <cstring>
#include <string>
#include <string_view>


namespace kv::comm {
namespace {

constexpr int16_t kRefused = -1;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool ParseRate(std::string_view text, uint32_t& rate) {
    static constexpr struct {
        std::string_view text;
        uint32_t rate;
    } kAbbreviations[] = {{"11", 110},   {"30", 300},   {"60", 600},   {"12", 1200},
                          {"24", 2400},  {"48", 4800},  {"96", 9600},  {"19", 19200}};
    for (const auto& a : kAbbreviations) {
        if (text == a.text) {
            rate = a.rate;
            return true;
        }
    }
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) return false;
    }
    if (value == 0) return false;
    rate = static_cast<uint32_t>(value);
    return true;
}

bool ParseParity(std::string_view text, uint8_t& parity) {
    if (text.size() != 1) return false;
    switch (Lower(text[0])) {
    case 'n': parity = NOPARITY; return true;
    case 'o': parity = ODDPARITY; return true;
    case 'e': parity = EVENPARITY; return true;
    case 'm': parity = MARKPARITY; return true;
    case 's': parity = SPACEPARITY; return true;
    default: return false;
    }
}

bool ParseDataBits(std::string_view text, uint8_t& bits) {
    if (text.size() != 1 || text[0] < '5' || text[0] > '8') return false;
    bits = static_cast<uint8_t>(text[0] - '0');
    return true;
}

bool ParseStopBits(std::string_view text, uint8_t& stop) {
    if (text == "1") {
        stop = ONESTOPBIT;
    } else if (text == "1.5") {
        stop = ONE5STOPBITS;
    } else if (text == "2") {
        stop = TWOSTOPBITS;
    } else {
        return false;
    }
    return true;
}

bool ParseOnOff(std::string_view text, bool& on) {
    if (SameNoCase(text, "on")) {
        on = true;
    } else if (SameNoCase(text, "off")) {
        on = false;
    } else {
        return false;
    }
    return true;
}

void SetParity(DCB& dcb, uint8_t parity) {
    dcb.Parity = parity;
    dcb.fParity = parity != NOPARITY ? 1 : 0;
}

// Why a text is refused, in words that say which field and what it takes.
std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

constexpr const char* kRateTakes = "a number of bits per second, such as 9600 (or 96, 19 and the other two-digit abbreviations)";

// rate,parity,data,stop[,x|p]: at most five fields, each may be empty or left out.
bool ParseClassic(std::string_view settings, DCB& dcb, std::string& why) {
    std::string_view whole = settings;
    std::string_view fields[5];
    std::size_t count = 0;
    for (;;) {
        std::size_t comma = settings.find(',');
        if (count == 5) {
            why = "the classic form has at most five fields, rate,parity,data,stop,handshake (9600,n,8,1 or "
                  "9600,n,8,1,x): " + Quoted(whole) + " has more";
            return false;
        }
        fields[count++] = Trim(settings.substr(0, comma));
        if (comma == std::string_view::npos) break;
        settings.remove_prefix(comma + 1);
    }
    uint8_t value = 0;
    if (!fields[0].empty() && !ParseRate(fields[0], dcb.BaudRate)) {
        bool blank = fields[0].find_first_of(" \t") != std::string_view::npos;
        why = blank ? "the first field, " + Quoted(fields[0]) +
                          ", holds a blank: the classic form separates its fields with commas (9600,n,8,1), and "
                          "the keyword form names them (baud=9600 parity=N data=8 stop=1)"
                    : "the first field is the rate, " + std::string(kRateTakes) + ", not " + Quoted(fields[0]);
        return false;
    }
    if (!fields[1].empty()) {
        if (!ParseParity(fields[1], value)) {
            why = "the second field is the parity, n, e, o, m or s, not " + Quoted(fields[1]);
            uint8_t bits = 0;
            if (ParseDataBits(fields[1], bits) && ParseParity(fields[2], value))
                why += " (the parity comes before the data bits: 9600,n,8,1)";
            return false;
        }
        SetParity(dcb, value);
    }
    if (!fields[2].empty() && !ParseDataBits(fields[2], dcb.ByteSize)) {
        why = "the third field is the data bits, 5 to 8, not " + Quoted(fields[2]);
        return false;
    }
    if (!fields[3].empty() && !ParseStopBits(fields[3], dcb.StopBits)) {
        why = "the fourth field is the stop bits, 1, 1.5 or 2, not " + Quoted(fields[3]);
        return false;
    }
    if (fields[4].empty()) return true;
    if (SameNoCase(fields[4], "x")) {
        dcb.fOutX = 1;
        dcb.fInX = 1;
    } else if (SameNoCase(fields[4], "p")) {
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsflow = 1;
    } else {
        why = "the fifth field is the handshake, x (XON/XOFF) or p (RTS/CTS), or nothing, not " + Quoted(fields[4]);
        return false;
    }
    return true;
}

enum Keyword : unsigned { kBaud, kParity, kData, kStop, kXon, kOdsr, kOcts, kDtr, kRts, kIdsr, kTo, kNone };

Keyword FindKeyword(std::string_view name) {
    static constexpr std::string_view kNames[] = {"baud", "parity", "data", "stop", "xon", "odsr",
                                                  "octs", "dtr",    "rts",  "idsr", "to"};
    for (unsigned k = 0; k < kNone; ++k) {
        if (SameNoCase(name, kNames[k])) return static_cast<Keyword>(k);
    }
    return kNone;
}

bool ApplyKeyword(Keyword keyword, std::string_view value, DCB& dcb) {
    bool on = false;
    uint8_t small = 0;
    switch (keyword) {
    case kBaud: return ParseRate(value, dcb.BaudRate);
    case kParity:
        if (!ParseParity(value, small)) return false;
        SetParity(dcb, small);
        return true;
    case kData: return ParseDataBits(value, dcb.ByteSize);
    case kStop: return ParseStopBits(value, dcb.StopBits);
    case kXon:
        if (!ParseOnOff(value, on)) return false;
        dcb.fOutX = on;
        dcb.fInX = on;
        dcb.fXonChosen = 1;
        return true;
    case kOdsr:
        if (!ParseOnOff(value, on)) return false;
        dcb.fOutxDsrFlow = on;
        return true;
    case kOcts:
        if (!ParseOnOff(value, on)) return false;
        dcb.fOutxCtsFlow = on;
        return true;
    case kIdsr:
        if (!ParseOnOff(value, on)) return false;
        dcb.fDsrSensitivity = on;
        return true;
    case kTo: return ParseOnOff(value, on);
    case kDtr:
        if (SameNoCase(value, "hs")) {
            dcb.fDtrDisable = 0;
            dcb.fDtrflow = 1;
            return true;
        }
        if (!ParseOnOff(value, on)) return false;
        dcb.fDtrDisable = !on;
        dcb.fDtrflow = 0;
        return true;
    case kRts:
        if (SameNoCase(value, "hs")) {
            dcb.fRtsDisable = 0;
            dcb.fRtsflow = 1;
            return true;
        }
        if (SameNoCase(value, "tg")) {
            dcb.fRtsDisable = 1;
            dcb.fRtsflow = 1;
            return true;
        }
        if (!ParseOnOff(value, on)) return false;
        dcb.fRtsDisable = !on;
        dcb.fRtsflow = 0;
        return true;
    case kNone: break;
    }
    return false;
}

// What each keyword takes, for a refusal.
const char* Takes(Keyword keyword) {
    switch (keyword) {
    case kBaud: return kRateTakes;
    case kParity: return "N, E, O, M or S";
    case kData: return "5 to 8";
    case kStop: return "1, 1.5 or 2";
    case kDtr: return "on, off or hs";
    case kRts: return "on, off, hs or tg";
    default: return "on or off";
    }
}

constexpr const char* kKeywords = "baud= parity= data= stop= xon= odsr= octs= dtr= rts= idsr= to=";

// name=value words separated by blanks.
bool ParseKeywords(std::string_view settings, DCB& dcb, std::string& why) {
    unsigned seen = 0;
    while (!settings.empty()) {
        std::size_t end = 0;
        while (end < settings.size() && !IsBlank(settings[end])) ++end;
        std::string_view word = settings.substr(0, end);
        settings = Trim(settings.substr(end));
        std::size_t equals = word.find('=');
        if (equals == std::string_view::npos) {
            why = Quoted(word) + " is no name=value setting: the keyword form is words such as baud=9600 "
                  "parity=N data=8 stop=1, separated by blanks (" + std::string(kKeywords) + ")";
            return false;
        }
        std::string_view name = word.substr(0, equals);
        Keyword keyword = FindKeyword(name);
        if (keyword == kNone) {
            why = Quoted(name) + " is no keyword of a mode text (" + std::string(kKeywords) + ")";
            return false;
        }
        if ((seen & (1u << keyword)) != 0) {
            why = std::string(name) + "= is given twice";
            return false;
        }
        seen |= 1u << keyword;
        if (!ApplyKeyword(keyword, word.substr(equals + 1), dcb)) {
            why = std::string(name) + "= takes " + Takes(keyword) + ", not " + Quoted(word.substr(equals + 1));
            return false;
        }
    }
    return true;
}

// The first word of a field (up to a blank) names a keyword: a field such as "1 xon=on" is a stop-bits
// field with a blank in it, not a keyword.
bool StartsWithKeyword(std::string_view field) {
    field = Trim(field);
    std::size_t end = 0;
    while (end < field.size() && !IsBlank(field[end]) && field[end] != ',') ++end;
    return field.substr(0, end).find('=') != std::string_view::npos;
}

// The classic fields, then keywords after a comma: "115200,n,8,1,xon=off" is the classic text with the
// one keyword that binary data needs, the way a user adds it to the text they have. The keywords of the
// tail may be separated by commas as well as blanks, like the fields before them.
bool ParseClassicThenKeywords(std::string_view settings, DCB& dcb, std::string& why) {
    std::size_t start = 0;
    std::size_t tail = std::string_view::npos;
    while (start <= settings.size()) {
        std::size_t comma = settings.find(',', start);
        if (StartsWithKeyword(settings.substr(start, comma == std::string_view::npos ? comma : comma - start))) {
            tail = start;
            break;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (tail == std::string_view::npos) return ParseClassic(settings, dcb, why);
    std::string_view fields = settings.substr(0, tail - 1);
    if (!ParseClassic(fields, dcb, why)) return false;
    const bool handshakeX = dcb.fOutX != 0;  // only the fifth field x sets it before the keywords
    std::string keywords(Trim(settings.substr(tail)));
    for (char& c : keywords) {
        if (c == ',') c = ' ';
    }
    for (std::string_view rest = keywords; !rest.empty();) {
        std::size_t end = 0;
        while (end < rest.size() && !IsBlank(rest[end])) ++end;
        std::string_view word = rest.substr(0, end);
        if (word.find('=') == std::string_view::npos) {
            why = Quoted(word) + " follows a keyword: the classic fields come first, then the keywords "
                  "(115200,n,8,1,xon=off)";
            return false;
        }
        rest = Trim(rest.substr(end));
    }
    if (!ParseKeywords(keywords, dcb, why)) return false;
    if (handshakeX && dcb.fXonChosen) {
        why = "the fifth field x and xon= both choose XON/XOFF: keep one";
        return false;
    }
    return true;
}

}  // namespace

DCB DefaultDCB() {
    DCB dcb{};
    dcb.Id = 0;
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 10;
    dcb.XoffLim = 10;
    dcb.EofChar = 0x1A;
    return dcb;
}

int16_t ParseModeText(const char* mode, DCB& dcb, std::string* why) {
    if (mode == nullptr) return kRefused;
    std::string_view text(mode);
    std::size_t colon = ModeTextDevice(mode, text.size());
    if (colon == text.size()) colon = std::string_view::npos;
    std::string_view settings = colon == std::string_view::npos ? std::string_view{} : Trim(text.substr(colon + 1));
    DCB parsed = DefaultDCB();
    std::string reason;
    bool ok = settings.empty() || (StartsWithKeyword(settings) ? ParseKeywords(settings, parsed, reason)
                                                               : ParseClassicThenKeywords(settings, parsed, reason));
    if (!ok) {
        if (why != nullptr) *why = reason;
        return kRefused;
    }
    dcb = parsed;
    return 0;
}

}  // namespace kv::comm

// A refused text is told as a note about its device: the add-in's box only repeats the text.
extern "C" int16_t BuildCommDCB(const char* mode, DCB* dcb) {
    if (mode == nullptr || dcb == nullptr) return kv::comm::kRefused;
    std::string why;
    int16_t result = kv::comm::ParseModeText(mode, *dcb, &why);
    if (result != 0 && !why.empty()) {
        std::string_view text(mode);
        std::string device(text.substr(0, ModeTextDevice(mode, text.size())));
        kv::comm::Tell(kv::comm::Note{device, -1, "cannot read the mode text: " + why}, "");
    }
    return result;
}
