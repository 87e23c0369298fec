// The bridge's streams entries, as the recorder's line modes call them: lines split into fields by
// the host's splitter, answers paired with their queries, and the loggers' directives, whose answers
// go out on the port as they are and whose CELL,GET reads the office's own cell.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "calc/bridge.h"
#include "tests/calc/values.h"

namespace {

using kv::test::Num;
using kv::test::Str;

// The length comes from the record, not from a terminating zero. A record of another kind gives a
// marker instead of an empty text, so a comparison with "" cannot pass by accident.
std::string Text(const KvValue& v) { return v.kind == KV_STR ? std::string(v.text, v.len) : "<not a text>"; }

// A row as the recorder gets it: "note: field | field", numbers as "=120.5 g".
std::vector<std::string> Rows(int32_t fields) {
    std::vector<std::string> rows;
    double line = -1;
    KvValue note{};
    // The count is one more than the row's fields, so 0 can mean that no row is left:
    // "ST,GS,+0120.5 g" has three fields and answers 4.
    for (int32_t count; (count = kv_calc_fields_next(fields, &line, &note)) > 0;) {
        std::string row = std::to_string(static_cast<int>(line)) + " " + Text(note) + ":";
        for (int32_t i = 0; i < count - 1; ++i) {
            KvValue text{}, unit{};
            double value = 0;
            // Five characters of the six-decimal text are kept, so 120.5 shows as "120.5" but 12.5
            // as "12.50"; the expected rows below rely on this.
            int32_t number = kv_calc_fields_field(fields, i, &text, &value, &unit);
            row += (i == 0 ? " " : " | ") + (number == 1 ? "=" + std::to_string(value).substr(0, 5) + " " + Text(unit)
                                                         : Text(text));
        }
        // This index is one past the last field, which must be refused even with nowhere to write.
        EXPECT_EQ(kv_calc_fields_field(fields, count - 1, nullptr, nullptr, nullptr), -1);
        rows.push_back(row);
    }
    return rows;
}

TEST(BridgeStreams, FieldsAreTheHostsSplitWithTheirUnitsInTheHeader) {
    KvValue problem{};
    // With the decimal comma on, a comma cannot separate fields too, and the problem text has to
    // say so.
    EXPECT_EQ(kv_calc_fields_open(",", 1, "", &problem), -1);
    EXPECT_NE(Text(problem).find("decimal comma"), std::string::npos) << Text(problem);
    EXPECT_EQ(kv_calc_fields_open("|", 0, "", &problem), -1);
    // Names are ended by line feeds, so two in a row leave the second name empty.
    EXPECT_EQ(kv_calc_fields_open(",", 0, "a\n\nc\n", &problem), -1) << "an empty name";

    int32_t fields = kv_calc_fields_open("auto", 0, "", &problem);
    ASSERT_GE(fields, 0);
    KvValue used{};
    int32_t labels = -1, failed = -1;
    // The state is asked before each line is added, so it is seen unsettled with none, one and two
    // lines held; the third line settles it.
    for (const char* line : {"ST,GS,+0120.5 g", "ST,GS,+0121.0 g", "OL,GS"}) {
        EXPECT_EQ(kv_calc_fields_state(fields, &used, &labels, &failed), 0) << "settled before three lines";
        KvValue text = Str(line);
        kv_calc_fields_add(fields, &text);
    }
    ASSERT_EQ(kv_calc_fields_state(fields, &used, &labels, &failed), 1);
    EXPECT_EQ(Text(used), ",");
    EXPECT_EQ(labels, 0);
    EXPECT_EQ(failed, 0);
    KvValue name{};
    // The return value is the number of columns, while the index counts from 0: index 2 is "field
    // 3", named by its position because no names were given, with the unit its numbers carry.
    ASSERT_EQ(kv_calc_fields_header(fields, 2, &name), 3);
    EXPECT_EQ(Text(name), "field 3 (g)");
    // In the last row the first 2 is the line's number and the rest is its note: a line with fewer
    // fields than the header is kept and noted, not dropped.
    EXPECT_EQ(Rows(fields), (std::vector<std::string>{"0 : ST | GS | =120.5 g", "1 : ST | GS | =121.0 g",
                                                      "2 2 fields, the header has 3: OL | GS"}));
    kv_calc_fields_close(fields);
    EXPECT_EQ(kv_calc_fields_next(fields, nullptr, nullptr), 0) << "a closed handle";

    int32_t named = kv_calc_fields_open(";", 1, "weight\ntemp\n", &problem);
    ASSERT_GE(named, 0);
    // The decimal comma makes 12,5 read as 12.5, and a unit is found with or without a space
    // before it. Settling by hand lets a single line be read.
    KvValue line = Str("12,5 g;21,5C");
    kv_calc_fields_add(named, &line);
    kv_calc_fields_settle(named);
    ASSERT_EQ(kv_calc_fields_header(named, 1, &name), 2);
    EXPECT_EQ(Text(name), "temp (C)");
    EXPECT_EQ(Rows(named), std::vector<std::string>{"0 : =12.50 g | =21.50 C"});
    kv_calc_fields_close(named);
}

TEST(BridgeStreams, AskingPairsEachQueryWithTheLineThatFollowsIt) {
    int32_t ask = kv_calc_ask_open(100);
    ASSERT_GE(ask, 0);
    std::vector<std::string> rows;
    auto take = [&] {
        KvValue line{}, note{};
        double ms = -1;
        int32_t cut = -1, lineless = -1;
        while (kv_calc_ask_row(ask, &line, &ms, &cut, &note, &lineless) == 1)
            rows.push_back((lineless ? "-" : Text(line)) + "@" + std::to_string(static_cast<int>(ms)) + "/" +
                           Text(note) + (cut ? " cut" : ""));
    };
    // This line comes before any query was sent, so it makes a row of its own with the note it was
    // given.
    KvValue old = Str("old");
    kv_calc_ask_line(ask, &old, 0, 0, "waited");
    ASSERT_EQ(kv_calc_ask_due(ask, 0), 1);
    kv_calc_ask_sent(ask, 0, 1);
    EXPECT_EQ(kv_calc_ask_due(ask, 50), 0);
    // The line carries its own time, 40, and that is the time its row shows, although the pace was
    // already asked about at 50.
    KvValue answer = Str("21.5");
    kv_calc_ask_line(ask, &answer, 40, 1, nullptr);
    ASSERT_EQ(kv_calc_ask_due(ask, 100), 1);
    kv_calc_ask_sent(ask, 100, 1);
    EXPECT_EQ(kv_calc_ask_due(ask, 150), 0);
    // The query sent at 100 got no line, so its row reads "no answer" at 100. The one at 200 is
    // reported as failed and gets its row without any wait.
    ASSERT_EQ(kv_calc_ask_due(ask, 200), 1) << "the next query, the last one's pace over";
    kv_calc_ask_sent(ask, 200, 0);
    take();
    EXPECT_EQ(rows, (std::vector<std::string>{"old@0/waited", "21.5@40/ cut", "-@100/no answer", "-@200/not sent"}));
    kv_calc_ask_close(ask);
    EXPECT_EQ(kv_calc_ask_due(ask, 1000), 0) << "a closed handle";
}

// The office's cell E2 holds what the person typed.
int32_t ReadCell(uint32_t row, uint32_t column, KvValue* text) {
    // Rows and columns count from 1, so E2 is row 2, column 5. The 0 for other cells matters
    // below: C3 is then answered from what CELL,SET stored.
    if (row != 2 || column != 5) return 0;
    *text = Str("42");
    return 1;
}

TEST(BridgeStreams, DirectivesAnswerOnThePortAndCellGetReadsTheOfficesCell) {
    // This has to come before the first call, which loads the add-in.
    EXPECT_EQ(kv_calc_port_write(0, "x", 1), -1) << "no add-in open";
    kv_calc_set_addin(KORVANE_XLL);
    std::vector<KvValue> args{Str("LOOP1:9600,n,8,1")};
    KvValue open{};
    ASSERT_EQ(kv_calc_call("OpenMode", args.data(), 1, &open), 0);
    ASSERT_EQ(open.kind, KV_INT);
    int32_t comId = static_cast<int32_t>(open.num);
    // The capture is open before the first directive, so the answers that the loopback brings back
    // can be read at the end.
    int32_t capture = kv_calc_capture_open(comId);
    ASSERT_GE(capture, 0);
    int32_t sheet = kv_calc_directives_open(0, ReadCell);
    ASSERT_GE(sheet, 0);

    struct Step {
        const char* line;
        // Port 99 is not open, so ROW,GET shows a failed send: "3" with CR LF is the 3 bytes its
        // note counts.
        int32_t port;
        int32_t kind;
        const char* note;
        // The "=1+1" of CELL,SET is a text that itself starts with "=", not a marked number;
        // likewise "12 g" stays a text because of its unit.
        std::vector<std::string> values;  // "=n" for a number
        uint32_t row, column;
    };
    // The order matters: CELL,GET,C3 can answer only after CELL,SET has filled that cell.
    const std::vector<Step> steps = {
        {"DATA,21.5,x,12 g", comId, KV_DIRECTIVE_ROW, "", {"=21.5", "x", "12 g"}, 2, 0},
        {"CELL,SET,C3,=1+1", comId, KV_DIRECTIVE_CELL_SET, "C3 set", {"=1+1"}, 3, 3},
        {"CELL,GET,E2", comId, KV_DIRECTIVE_ANSWER, "answered 42", {}, 0, 0},
        {"CELL,GET,C3", comId, KV_DIRECTIVE_ANSWER, "answered =1+1", {}, 0, 0},
        {"ROW,GET", 99, KV_DIRECTIVE_ANSWER, "the answer 3 could not be sent whole: the port took 0 of its 3 bytes",
         {}, 0, 0},
        {"MSG,hold on", comId, KV_DIRECTIVE_MESSAGE, "message: hold on", {}, 0, 0},
        {"hello", comId, KV_DIRECTIVE_NONE, "not a directive", {}, 0, 0},
    };
    for (const Step& step : steps) {
        KvValue line = Str(step.line);
        // Taking a line returns its kind; the step and value calls after it read the details of
        // that same line, so they must come before the next take.
        EXPECT_EQ(kv_calc_directives_take(sheet, &line, 1000, step.port), step.kind) << step.line;
        uint32_t row = 0, column = 0;
        KvValue note{}, message{};
        // Here the count is the number of values itself, without the extra one that the fields'
        // rows have.
        int32_t count = kv_calc_directives_step(sheet, &row, &column, &note, &message);
        EXPECT_EQ(Text(note), step.note) << step.line;
        std::vector<std::string> values;
        for (int32_t i = 0; i < count; ++i) {
            KvValue text{};
            double value = 0;
            int32_t number = kv_calc_directives_value(sheet, i, &text, &value);
            values.push_back(number == 1 ? "=" + Text(text) : Text(text));
            if (number == 1) {
                // Four characters are enough to compare 21.500000 with "21.5".
                EXPECT_EQ(std::to_string(value).substr(0, 4), Text(text).substr(0, 4));
            }
        }
        EXPECT_EQ(values, step.values) << step.line;
        // Only these two kinds place values in cells, so the zeros in the other steps are not
        // checked.
        if (step.kind == KV_DIRECTIVE_ROW || step.kind == KV_DIRECTIVE_CELL_SET) {
            EXPECT_EQ(row, step.row) << step.line;
            EXPECT_EQ(column, step.column) << step.line;
        }
        if (step.kind == KV_DIRECTIVE_MESSAGE) {
            EXPECT_EQ(Text(message), "hold on");
        }
    }

    // The answers came back through the loopback as lines, each ended CR LF (one line end).
    std::vector<std::string> lines;
    // The loopback delivers at its own pace. The deadline turns a lost answer into a failed
    // comparison instead of an endless wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kv_calc_capture_poll(capture) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    KvValue line{};
    double ms = 0;
    int32_t cut = 0;
    while (kv_calc_capture_next(capture, &line, &ms, &cut) == 1) lines.push_back(Text(line));
    // Three answers were made but only two arrive, as the one for port 99 was never sent.
    EXPECT_EQ(lines, (std::vector<std::string>{"42", "=1+1"}));
    kv_calc_directives_close(sheet);
    kv_calc_capture_close(capture);
    EXPECT_EQ(kv_calc_close(), 1);
}

}  // namespace
