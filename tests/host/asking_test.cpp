// Asking a port at a steady pace: which line answers which query, the queries no line answered, the
// lines nobody asked for and the queries whose send failed, each a row in the order they happened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/asking.h"

namespace {

using kv::host::AskPairing;
using kv::host::Capture;
using kv::host::CaptureRow;

// One step of a run: at `ms`, a line that came (`line`), or a look at the clock (`line` null) where
// a due query is sent, or fails to be with `fails`.
struct Step {
    uint64_t ms;
    const char* line;
    bool fails = false;
};

// "text@ms" for a line's row, "-@ms" for a lineless one, each with "/note" when it has one; "send@ms"
// for each query that went.
std::vector<std::string> Play(AskPairing& pairing, const std::vector<Step>& steps, const std::string& note = "") {
    std::vector<std::string> shown;
    std::vector<CaptureRow> rows;
    auto take = [&] {
        for (const CaptureRow& row : rows)
            shown.push_back((row.lineless ? std::string("-") : row.line.text) + "@" + std::to_string(row.line.ms) +
                            (row.note.empty() ? "" : "/" + row.note));
        rows.clear();
    };
    for (const Step& step : steps) {
        if (step.line != nullptr) {
            std::vector<Capture::Line> lines(1);
            lines[0].text = step.line;
            lines[0].ms = step.ms;
            pairing.Sort(&lines, note, &rows);
            EXPECT_TRUE(lines.empty());
        } else if (pairing.Due(step.ms, &rows)) {
            take();
            if (step.fails) {
                pairing.NotSent(step.ms, &rows);
            } else {
                pairing.Sent(step.ms);
                shown.push_back("send@" + std::to_string(step.ms));
            }
        }
        take();
    }
    return shown;
}

TEST(Asking, EachQueryGetsItsAnswerOrANoteAndUnaskedLinesAreRowsOfTheirOwn) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"answered", {{0, nullptr}, {30, "1.5"}, {1000, nullptr}, {1040, "1.6"}},
         {"send@0", "1.5@30", "send@1000", "1.6@1040"}},
        {"a second line is unasked", {{0, nullptr}, {30, "1.5"}, {60, "extra"}},
         {"send@0", "1.5@30", "extra@60/unasked"}},
        {"a line before any query is unasked", {{5, "early"}, {10, nullptr}, {20, "1.5"}},
         {"early@5/unasked", "send@10", "1.5@20"}},
        {"silence is no answer at the next query", {{0, nullptr}, {999, nullptr}, {1000, nullptr}, {1010, "late"}},
         {"send@0", "-@0/no answer", "send@1000", "late@1010"}},
        {"a line after the pace ran out answers the query due, not the old one",
         {{0, nullptr}, {1200, "late"}}, {"send@0", "-@0/no answer", "late@1200/unasked"}},
        {"a failed send is its row, and the next query goes at its slot",
         {{0, nullptr, true}, {500, nullptr}, {1000, nullptr}, {1001, "x"}},
         {"-@0/not sent", "send@1000", "x@1001"}},
        {"an overrun gives up the slots it missed", {{0, nullptr}, {3500, nullptr}, {3600, nullptr}, {4000, nullptr}},
         {"send@0", "-@0/no answer", "send@3500", "-@3500/no answer", "send@4000"}},
    };
    for (const Case& c : cases) {
        AskPairing pairing(1000, 0);
        EXPECT_EQ(Play(pairing, c.steps), c.rows) << c.name;
    }
}

TEST(Asking, LinesThatWaitedCarryTheirNoteAndTheCountEndsTheRun) {
    AskPairing waited(1000, 0);
    EXPECT_EQ(Play(waited, {{0, "old"}}, "waited"), std::vector<std::string>{"old@0/waited"});

    AskPairing two(100, 2);
    EXPECT_EQ(Play(two, {{0, nullptr}, {10, "a"}, {100, nullptr}, {150, nullptr}, {200, nullptr}, {210, "c"}}),
              (std::vector<std::string>{"send@0", "a@10", "send@100", "-@100/no answer"}));
    EXPECT_TRUE(two.Done());
    EXPECT_EQ(two.WaitAtMost(200, 50), 50u);

    AskPairing waiting(1000, 0);
    std::vector<CaptureRow> rows;
    EXPECT_EQ(waiting.WaitAtMost(0, 50), 0u);  // the first query is due at once
    ASSERT_TRUE(waiting.Due(0, &rows));
    waiting.Sent(0);
    EXPECT_EQ(waiting.WaitAtMost(980, 50), 20u);
    EXPECT_FALSE(waiting.Done());
}

}  // namespace
