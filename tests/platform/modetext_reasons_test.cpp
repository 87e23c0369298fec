// A mode text that BuildCommDCB refuses says which field it could not read and what that field takes,
// as a note about the device: the add-in's box shows only the text itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/comm.h"
#include "platform/comm/modetext.h"

namespace {

// Passes the parser a string for the reason and compares the whole sentence, so a change of
// wording in the parser has to be made in this table too.
TEST(ModeTextReasons, EachRefusalNamesTheFieldAndWhatItTakes) {
    struct Case {
        const char* mode;
        const char* why;
    };
    // The position decides what is reported. In 9600,8,n,1 the second field is read as a parity,
    // so the reason names '8' and not the n after it. A text ending in two commas has six fields,
    // one more than the classic form takes, and is refused for that count.
    const std::vector<Case> cases = {
        {"LOOP1:9600 8N1", "the first field, '9600 8N1', holds a blank: the classic form separates its fields with "
                           "commas (9600,n,8,1), and the keyword form names them (baud=9600 parity=N data=8 stop=1)"},
        {"COM1:9600,8,n,1", "the second field is the parity, n, e, o, m or s, not '8' (the parity comes before the "
                            "data bits: 9600,n,8,1)"},
        {"COM1:fast,n,8,1", "the first field is the rate, a number of bits per second, such as 9600 (or 96, 19 and "
                            "the other two-digit abbreviations), not 'fast'"},
        {"COM1:9600,n,9,1", "the third field is the data bits, 5 to 8, not '9'"},
        {"COM1:9600,n,8,3", "the fourth field is the stop bits, 1, 1.5 or 2, not '3'"},
        {"COM1:9600,n,8,1,h", "the fifth field is the handshake, x (XON/XOFF) or p (RTS/CTS), or nothing, not 'h'"},
        {"COM1:9600,n,8,1,,", "the classic form has at most five fields, rate,parity,data,stop,handshake (9600,n,8,1 "
                              "or 9600,n,8,1,x): '9600,n,8,1,,' has more"},
        {"COM1: baud=9600 parity=X", "parity= takes N, E, O, M or S, not 'X'"},
        {"COM1: baud=9600 8N1", "'8N1' is no name=value setting: the keyword form is words such as baud=9600 "
                                "parity=N data=8 stop=1, separated by blanks (baud= parity= data= stop= xon= odsr= "
                                "octs= dtr= rts= idsr= to=)"},
        {"COM1: speed=9600", "'speed' is no keyword of a mode text (baud= parity= data= stop= xon= odsr= octs= dtr= "
                             "rts= idsr= to=)"},
        {"COM1: baud=9600 baud=4800", "baud= is given twice"},
        {"COM1: rts=maybe", "rts= takes on, off, hs or tg, not 'maybe'"},
        {"COM1: xon=yes", "xon= takes on or off, not 'yes'"},
        {"COM1:9600,n,8,1,xon=off,2", "'2' follows a keyword: the classic fields come first, then the keywords "
                                     "(115200,n,8,1,xon=off)"},
        {"COM1:9600,n,8,1,x,xon=off", "the fifth field x and xon= both choose XON/XOFF: keep one"},
        {"COM1:9600,n,9,1,xon=off", "the third field is the data bits, 5 to 8, not '9'"},
    };
    for (const Case& c : cases) {
        // Record and reason are new for each text, so a refusal that wrote no reason compares as
        // empty and cannot pass on the words of the text before it.
        DCB dcb = kv::comm::DefaultDCB();
        std::string why;
        EXPECT_LT(kv::comm::ParseModeText(c.mode, dcb, &why), 0) << c.mode;
        EXPECT_EQ(why, c.why) << c.mode;
    }
    // A trailing comma is an empty fifth field: no handshake, and no refusal.
    DCB dcb{};
    // The third argument is left out here: a caller that wants no reason need not supply a string.
    EXPECT_EQ(kv::comm::ParseModeText("COM1:9600,n,8,1,", dcb), 0);
}

TEST(ModeTextReasons, BuildCommDcbTellsTheReasonAsANoteAboutTheDevice) {
    // Notes outlive the call that made them, so leftovers are taken out first; otherwise the count
    // of one below could depend on which tests ran before.
    kv::comm::TakeNotes();
    DCB dcb{};
    EXPECT_LT(BuildCommDCB("LOOP1:9600,n,9,1", &dcb), 0);
    // Taking the notes also empties the store, which the last check of this test relies on.
    std::vector<kv::comm::Note> notes = kv::comm::TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(kv::comm::NoteLine(notes[0]),
              "LOOP1: cannot read the mode text: the third field is the data bits, 5 to 8, not '9'");
    // The store was emptied above, so a note found after this call could only come from the
    // accepted text.
    EXPECT_EQ(BuildCommDCB("LOOP1:9600,n,8,1", &dcb), 0);
    EXPECT_TRUE(kv::comm::TakeNotes().empty());
}

}  // namespace
