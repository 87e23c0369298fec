// The sheet parser and calculation order, straight from the host library.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/sheet.h"
#include "tests/support/fixture.h"

namespace {

using kv::cli::Expr;
using kv::cli::Sheet;
using kv::cli::SheetCell;
using kv::cli::SheetError;
using kv::host::Value;

// A formula tree written back compactly: calls as name(args), references bare, numbers in shortest
// form, texts quoted as they are (no doubling), _ for a missing argument, name:X for a bare name.
std::string Describe(const Expr& e) {
    switch (e.kind) {
    case Expr::Kind::Missing: return "_";
    case Expr::Kind::Ref: return e.ref;
    case Expr::Kind::Name: return "name:" + e.name;
    case Expr::Kind::Constant:
        switch (e.value.kind) {
        case Value::Kind::Num: {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%.17g", e.value.num);
            return buffer;
        }
        case Value::Kind::Str: return "\"" + e.value.str + "\"";
        case Value::Kind::Bool: return e.value.boolean ? "TRUE" : "FALSE";
        default: return "?";
        }
    case Expr::Kind::Call: {
        std::string out = e.name + "(";
        for (std::size_t i = 0; i < e.args.size(); ++i) out += (i ? "," : "") + Describe(e.args[i]);
        return out + ")";
    }
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------
// What a typed content becomes.

struct ContentCase {
    std::string content;
    Value expected;  // for constants
};

TEST(SheetContent, ConstantsAreTakenAsASpreadsheetTakesTypedText) {
    const std::vector<ContentCase> cases = {
        {"750", Value::Number(750)},
        {"-3", Value::Number(-3)},
        {"+2", Value::Number(2)},
        {"1.5", Value::Number(1.5)},
        {".5", Value::Number(0.5)},
        {"1.", Value::Number(1)},
        {"1E3", Value::Number(1000)},
        {"2.5e-1", Value::Number(0.25)},
        {"inf", Value::Text("inf")},
        {"nan", Value::Text("nan")},
        {"Infinity", Value::Text("Infinity")},
        {"0x10", Value::Text("0x10")},
        {"1E400", Value::Text("1E400")},  // no double holds it
        {"1e", Value::Text("1e")},
        {"e5", Value::Text("e5")},
        {"-", Value::Text("-")},
        {".", Value::Text(".")},
        {"1,5", Value::Text("1,5")},
        {" 750", Value::Text(" 750")},  // nothing is trimmed
        {"750 ", Value::Text("750 ")},
        {"\\r", Value::Text("\\r")},  // backslash and r, as typed
        {"'123", Value::Text("123")},
        {"''x", Value::Text("'x")},
        {"'", Value::Text("")},
        {"TRUE", Value::Text("TRUE")},
        {"say \"hi\"", Value::Text("say \"hi\"")},
        {"", Value::Nil()},
        {std::string(255, 'x'), Value::Text(std::string(255, 'x'))},
        {"'" + std::string(255, 'x'), Value::Text(std::string(255, 'x'))},
    };
    for (const ContentCase& c : cases) {
        SheetCell cell;
        std::string error;
        ASSERT_TRUE(kv::cli::ParseContent(c.content, &cell, &error)) << c.content << ": " << error;
        EXPECT_FALSE(cell.formula) << c.content;
        EXPECT_EQ(cell.constant, c.expected) << "content [" << c.content << "]";
        EXPECT_EQ(cell.content, c.content);
    }
}

TEST(SheetContent, ATextLongerThanACountedStringIsRefused) {
    for (const std::string& content : {std::string(256, 'x'), "'" + std::string(256, '1')}) {
        SheetCell cell;
        std::string error;
        EXPECT_FALSE(kv::cli::ParseContent(content, &cell, &error));
        EXPECT_NE(error.find("at most 255"), std::string::npos) << error;
    }
}

// ---------------------------------------------------------------------------------------------
// Formulas.

struct FormulaCase {
    std::string formula;  // without '='
    std::string tree;
};

TEST(SheetFormula, ParsesCallsReferencesAndConstants) {
    const std::vector<FormulaCase> cases = {
        {"SendCom(A1, \"hi\")", "SendCom(A1,\"hi\")"},
        {"sendcom($b$2,\"say \"\"hi\"\"\")", "sendcom(B2,\"say \"hi\"\")"},
        {"F(,1,)", "F(_,1,_)"},
        {"F(,)", "F(_,_)"},
        {"F()", "F()"},
        {"F( )", "F()"},
        {"F(\"\")", "F(\"\")"},
        {"  F ( A1 , B$2 , $C3 )  ", "F(A1,B2,C3)"},
        {"A1", "A1"},
        {"$a$1", "A1"},
        {"XFD65536", "XFD65536"},
        {"5", "5"},
        {"-2.5E1", "-25"},
        {"\"x\"", "\"x\""},
        {"\"a,b)\"", "\"a,b)\""},
        {"TRUE", "TRUE"},
        {"false", "FALSE"},
        {"F(TRUE,FALSE)", "F(TRUE,FALSE)"},
        {"F(G(A1),-1,H())", "F(G(A1),-1,H())"},
        {"LOG10(1)", "LOG10(1)"},  // shaped like a reference, but called
        {"Foo", "name:Foo"},
        {"A0", "name:A0"},
        {"XFE1", "name:XFE1"},  // past the last column
        {"A65537", "name:A65537"},
        {"Read_Com.2(1)", "Read_Com.2(1)"},
    };
    for (const FormulaCase& c : cases) {
        Expr expr;
        std::string error;
        ASSERT_TRUE(kv::cli::ParseFormula(c.formula, &expr, &error)) << c.formula << ": " << error;
        EXPECT_EQ(Describe(expr), c.tree) << c.formula;
    }
}

struct FormulaErrorCase {
    std::string formula;
    std::string message;  // a part of the message
};

TEST(SheetFormula, RefusesWhatIsNotAFormula) {
    std::string deep;
    for (int i = 0; i < 70; ++i) deep += "F(";
    deep += "1";
    for (int i = 0; i < 70; ++i) deep += ")";
    const std::vector<FormulaErrorCase> cases = {
        {"", "empty"},
        {"   ", "empty"},
        {"F(", "not closed"},
        {"F(1", "not closed"},
        {"F(1,", "not closed"},
        {"F(1 2)", "expected ',' or ')'"},
        {"SendCom(A1; \"x\")", "xlsheet separates arguments with commas, not ';' at \"; \"x\")\""},
        {"\"abc", "not closed"},
        {"F(\"abc)", "not closed"},
        {"F(1))", "unexpected text"},
        {"A1 B1", "unexpected text"},
        {"1A", "unexpected text"},
        {"$F(1)", "not a function name"},
        {"$A", "not a cell reference"},
        {"A$", "not a cell reference"},
        {"-A1", "expected a number"},
        {"F(@)", "expected a number, a text, a reference or a call"},
        {"1E400", "out of range"},
        {"\"" + std::string(256, 'x') + "\"", "at most 255"},
        {deep, "too deeply"},
    };
    for (const FormulaErrorCase& c : cases) {
        Expr expr;
        std::string error;
        EXPECT_FALSE(kv::cli::ParseFormula(c.formula, &expr, &error)) << c.formula;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.formula << " gave: " << error;
    }
}

TEST(SheetFormula, ReferencesAreListedInTheOrderWritten) {
    Expr expr;
    std::string error;
    ASSERT_TRUE(kv::cli::ParseFormula("F(C1,G(A1,H(B2)),A1,\"D4\")", &expr, &error)) << error;
    EXPECT_EQ(kv::cli::References(expr), (std::vector<std::string>{"C1", "A1", "B2", "A1"}));
}

// ---------------------------------------------------------------------------------------------
// Sheets.

std::optional<Sheet> Parse(const std::string& text, SheetError* error) {
    return Sheet::Parse(text, "test.sheet", error);
}

TEST(SheetParse, ReadsLinesAsCells) {
    SheetError error;
    std::optional<Sheet> sheet = Parse(
        "# a comment\n"
        "\n"
        "   \t\n"
        "A1: 750\r\n"
        "b2: =ComTimeOut(A1)\n"
        "C3:\n"
        "C4: \n"
        "C5:  two spaces\n"
        "C6: a\rb\n"
        "$D$7: x",
        &error);
    ASSERT_TRUE(sheet) << error.What();
    const auto& cells = sheet->Cells();
    ASSERT_EQ(cells.size(), 7u);
    EXPECT_EQ(cells[0].ref, "A1");
    EXPECT_EQ(cells[0].line, 4u);
    EXPECT_EQ(cells[0].constant, Value::Number(750));  // CR LF removed
    EXPECT_EQ(cells[1].ref, "B2");
    EXPECT_TRUE(cells[1].formula);
    EXPECT_EQ(Describe(cells[1].expr), "ComTimeOut(A1)");
    EXPECT_EQ(cells[2].constant, Value::Nil());
    EXPECT_EQ(cells[3].constant, Value::Nil());
    EXPECT_EQ(cells[4].constant, Value::Text(" two spaces"));
    EXPECT_EQ(cells[5].constant, Value::Text("a\rb"));  // only a CR before the LF ends the line
    EXPECT_EQ(cells[6].ref, "D7");
    EXPECT_EQ(cells[6].line, 10u);
    EXPECT_EQ(cells[6].constant, Value::Text("x"));  // the last line needs no line end
    EXPECT_NE(sheet->Find("B2"), nullptr);
    EXPECT_EQ(sheet->Find("Z9"), nullptr);
}

struct SheetErrorCase {
    std::string text;
    std::size_t line;
    std::string message;
};

TEST(SheetParse, ErrorsNameTheLine) {
    const std::vector<SheetErrorCase> cases = {
        {"A1: 1\nA1: 2\n", 2, "A1 is given twice (first on line 1)"},
        {"A1: 1\n$a$1: 2\n", 2, "A1 is given twice"},
        {"A1: 1\r\n\r\nA1: 2\r\n", 3, "given twice"},
        {"A1: 1\n\n# note\nhello\n", 4, "expected a cell such as"},
        {"A1:x\n", 1, "colon and one space"},
        {"Z: 1\n", 1, "\"Z\" is not a cell reference"},
        {" A1: 1\n", 1, "not a cell reference"},
        {"A1 : 1\n", 1, "not a cell reference"},
        {"A1: 1\nA2: =F(\n", 2, "not closed"},
        {"A1: 1\nA2: 2\nA3: " + std::string(300, 'x') + "\n", 3, "at most 255"},
        {"A1: =F(A1)\n", 1, "circular reference: A1 -> A1"},
        {"A1: =F(B1)\nB1: =G(A1)\n", 1, "circular reference: A1 -> B1 -> A1"},
        {"A1: 1\nB1: =F(C1)\nC1: =G(D1)\nD1: =H(C1)\n", 3, "circular reference: C1 -> D1 -> C1"},
        {"A1: =F(G(1,B1))\nB1: =A1\n", 1, "circular reference: A1 -> B1 -> A1"},
        {"A1: =F(C1)\nB1: =F(A1)\nC1: =F(B1)\n", 1, "circular reference: A1 -> C1 -> B1 -> A1"},
    };
    for (const SheetErrorCase& c : cases) {
        SheetError error;
        EXPECT_FALSE(Parse(c.text, &error)) << c.text;
        EXPECT_EQ(error.file, "test.sheet");
        EXPECT_EQ(error.line, c.line) << c.text << " gave: " << error.What();
        EXPECT_NE(error.message.find(c.message), std::string::npos) << c.text << " gave: " << error.What();
        EXPECT_EQ(error.What().rfind("test.sheet:" + std::to_string(c.line) + ": ", 0), 0u) << error.What();
    }
}

TEST(SheetParse, ALongChainOfCellsNeitherOverflowsNorMissesACircle) {
    constexpr int kCells = 20000;
    std::string text;
    for (int i = 1; i <= kCells; ++i) text += "A" + std::to_string(i) + ": =F(A" + std::to_string(i + 1) + ")\n";
    SheetError error;
    std::optional<Sheet> chain = Parse(text, &error);
    ASSERT_TRUE(chain) << error.What();
    EXPECT_EQ(chain->Cells()[chain->Order().front()].ref, "A" + std::to_string(kCells));
    EXPECT_EQ(chain->Cells()[chain->Order().back()].ref, "A1");

    text += "A" + std::to_string(kCells + 1) + ": =F(A1)\n";
    EXPECT_FALSE(Parse(text, &error));
    EXPECT_EQ(error.line, 1u);
}

std::vector<std::string> Refs(const Sheet& sheet, const std::vector<std::size_t>& indexes) {
    std::vector<std::string> refs;
    for (std::size_t i : indexes) refs.push_back(sheet.Cells()[i].ref);
    return refs;
}

struct OrderCase {
    std::string text;
    std::vector<std::string> order;
};

TEST(SheetOrder, FileOrderWithReferredFormulasFirstDepthFirst) {
    const std::vector<OrderCase> cases = {
        {"A1: =F()\nA2: =G()\nA3: =H()\n", {"A1", "A2", "A3"}},
        // Referred cells in the order of the arguments; constants are not calculated.
        {"A1: =F(C1, B1)\nB1: =G()\nC1: =H(D1)\nD1: 5\nE1: =K(A1)\n", {"C1", "B1", "A1", "E1"}},
        // Depth first: B1 needs C1 before B1 itself.
        {"A1: =F(B1)\nB1: =G(C1)\nC1: =H()\n", {"C1", "B1", "A1"}},
        // Through nested calls, in the order written.
        {"A1: =F(G(C1), B1)\nB1: =G()\nC1: =H()\n", {"C1", "B1", "A1"}},
        // A cell calculated once, however many refer to it; absent cells are empty, not calculated.
        {"A1: =F(B1, B1, Z9)\nA2: =G(B1)\nB1: =H()\n", {"B1", "A1", "A2"}},
        {"A1: =B1\nB1: =5\n", {"B1", "A1"}},
    };
    for (const OrderCase& c : cases) {
        SheetError error;
        std::optional<Sheet> sheet = Parse(c.text, &error);
        ASSERT_TRUE(sheet) << error.What();
        EXPECT_EQ(Refs(*sheet, sheet->Order()), c.order) << c.text;
    }
}

TEST(SheetOrder, DependentsAreTheNamedCellsAndWhatRefersToThem) {
    SheetError error;
    std::optional<Sheet> sheet = Parse(
        "A1: =OpenMode(\"LOOP1\")\n"
        "A2: =SendCom(A1,\"x\")\n"
        "A3: =ReadCom(A1,5)\n"
        "A4: =F(A3)\n"
        "A5: =G(H(A4))\n"
        "A6: 7\n"
        "A7: =K(A6)\n",
        &error);
    ASSERT_TRUE(sheet) << error.What();
    EXPECT_EQ(Refs(*sheet, sheet->Dependents({"A3"})), (std::vector<std::string>{"A3", "A4", "A5"}));
    EXPECT_EQ(Refs(*sheet, sheet->Dependents({"A4", "A2"})), (std::vector<std::string>{"A2", "A4", "A5"}));
    EXPECT_EQ(Refs(*sheet, sheet->Dependents({"A1"})),
              (std::vector<std::string>{"A1", "A2", "A3", "A4", "A5"}));
    EXPECT_EQ(Refs(*sheet, sheet->Dependents({"A7"})), (std::vector<std::string>{"A7"}));
}

TEST(SheetRef, CanonicalFormsAndPositions) {
    EXPECT_EQ(kv::cli::CanonicalRef("$b$12"), "B12");
    EXPECT_EQ(kv::cli::CanonicalRef("xfd65536"), "XFD65536");
    for (const char* bad : {"", "A", "1", "A01", "A0", "XFE1", "A65537", "$$A1", "A1$", "A 1", "AAAA1"})
        EXPECT_EQ(kv::cli::CanonicalRef(bad), std::nullopt) << bad;
    int row = -1;
    int column = -1;
    ASSERT_TRUE(kv::cli::RefPosition("AB3", &row, &column));
    EXPECT_EQ(row, 2);
    EXPECT_EQ(column, 27);
    EXPECT_FALSE(kv::cli::RefPosition("$A1", &row, &column));  // not canonical
}

// ---------------------------------------------------------------------------------------------
// Calculation with the add-in.

class SheetCalculation : public kv::test::AddinTest {};

TEST_F(SheetCalculation, ReferencesReachTheAddinAsReferenceRecordsAndCallsAsValues) {
    SheetError error;
    std::optional<Sheet> sheet = Parse(
        "A1: \\r\n"
        "B1: =SetEOLChar(A1)\n"     // a reference to a text is a reference, not a text
        "B2: =SetEOLChar(\"\\r\")\n"
        "B3: =SetEOLChar(C1)\n"     // C1 is calculated first and passed as a reference as well
        "C1: =A1\n"
        "B4: =ComTimeOut(ComTimeOut(750))\n"  // the inner result (2000) arrives as a value
        "B5: =ComTimeOut(0)\n",
        &error);
    ASSERT_TRUE(sheet) << error.What();
    std::vector<std::pair<std::string, Value>> seen;
    kv::cli::Calculation calculation(*sheet, host);
    ASSERT_TRUE(calculation.RunAll([&](const SheetCell& cell, const Value& v) { seen.emplace_back(cell.ref, v); }));
    std::vector<std::pair<std::string, Value>> expected = {
        {"B1", Value::Error(xlerrValue)}, {"B2", Value::Integer(13)},    {"C1", Value::Text("\\r")},
        {"B3", Value::Error(xlerrValue)}, {"B4", Value::Number(750)},    {"B5", Value::Number(2000)},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(host.GetCell("C1"), Value::Text("\\r"));  // results are stored for later references
}

TEST_F(SheetCalculation, AnUnknownFunctionGivesNameErrorWithoutCallingItsArguments) {
    SheetError error;
    std::optional<Sheet> sheet = Parse(
        "A1: =NoSuchFunction(ComTimeOut(500))\n"
        "A2: =Foo\n"
        "A3: =ComTimeOut(0)\n"
        "A4: =comtimeout(0)\n",  // names are found whatever their case
        &error);
    ASSERT_TRUE(sheet) << error.What();
    kv::cli::Calculation calculation(*sheet, host);
    ASSERT_TRUE(calculation.RunAll({}));
    EXPECT_EQ(host.GetCell("A1"), Value::Error(xlerrName));
    EXPECT_EQ(host.GetCell("A2"), Value::Error(xlerrName));
    EXPECT_EQ(host.GetCell("A3"), Value::Number(2000));  // ComTimeOut(500) never ran
    EXPECT_EQ(host.GetCell("A4"), Value::Number(2000));
}

TEST_F(SheetCalculation, StopEndsTheCalculationBeforeTheNextCell) {
    SheetError error;
    std::optional<Sheet> sheet = Parse("A1: =ComTimeOut(100)\nA2: =ComTimeOut(200)\nA3: =ComTimeOut(0)\n", &error);
    ASSERT_TRUE(sheet) << error.What();
    kv::cli::Calculation calculation(*sheet, host);
    int cells = 0;
    EXPECT_FALSE(calculation.RunAll([&](const SheetCell&, const Value&) { ++cells; }, [&](const SheetCell& next) {
        EXPECT_EQ(next.ref, "A" + std::to_string(cells + 1));
        return cells == 2;
    }));
    EXPECT_EQ(cells, 2);
    EXPECT_EQ(host.GetCell("A3"), Value::Nil());
}

}  // namespace
