// The sheet parser and calculation order, straight from the host library.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    // Walks the tree recursively. Name carries the operator's own text for Binary and Prefix, with
    // the operands in args[0] and args[1]. Those two kinds come back wrapped in parentheses, so
    // the string shows how operators were grouped: 1-2-3 must read ((1-2)-3), and a wrong
    // association would read (1-(2-3)).
    switch (e.kind) {
    case Expr::Kind::Missing: return "_";
    case Expr::Kind::Ref: return e.ref;
    case Expr::Kind::Name: return "name:" + e.name;
    case Expr::Kind::Constant:
        switch (e.value.kind) {
        case Value::Kind::Num: {
            // Large enough for the longest %.17g result: a sign, 17 digits, a point, an exponent
            // such as e-308 and the closing zero come to 25 characters.
            char buffer[32];
            // Seventeen significant digits keep any two different doubles apart, and whole numbers
            // print without a point, so -2.5E1 comes back as -25.
            std::snprintf(buffer, sizeof buffer, "%.17g", e.value.num);
            return buffer;
        }
        case Value::Kind::Str: return "\"" + e.value.str + "\"";
        case Value::Kind::Bool: return e.value.boolean ? "TRUE" : "FALSE";
        // A constant of another kind gives a mark that none of the expected trees contains, so the
        // comparison fails visibly.
        default: return "?";
        }
    case Expr::Kind::Call: {
        std::string out = e.name + "(";
        // The comma goes before an argument, except the first. With missing arguments written as
        // _, F(,1,) becomes F(_,1,_) and an empty list stays F().
        for (std::size_t i = 0; i < e.args.size(); ++i) out += (i ? "," : "") + Describe(e.args[i]);
        return out + ")";
    }
    case Expr::Kind::Binary: return "(" + Describe(e.args[0]) + e.name + Describe(e.args[1]) + ")";
    case Expr::Kind::Prefix: return "(" + e.name + Describe(e.args[0]) + ")";
    }
    // Reached only with a kind outside the cases above; it gives the function a return on that
    // path too.
    return "?";
}

// ---------------------------------------------------------------------------------------------
// What a typed content becomes.

struct ContentCase {
    // What stands after the colon and the space of a sheet line, exactly as typed.
    std::string content;
    Value expected;  // for constants
};

// Runs each content through ParseContent alone, without a sheet around it. The cases mark the edge
// between number and text: a sign, a bare point or an exponent may belong to a number, while
// blanks, a decimal comma, hexadecimal, inf and nan make a text. A leading apostrophe forces a
// text and is dropped once, so ''x keeps its second one.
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
        // An ASSERT leaves the test at the first content refused, since the checks below would
        // otherwise look at a cell that was not filled in.
        ASSERT_TRUE(kv::cli::ParseContent(c.content, &cell, &error)) << c.content << ": " << error;
        EXPECT_FALSE(cell.formula) << c.content;
        EXPECT_EQ(cell.constant, c.expected) << "content [" << c.content << "]";
        // The content stays as typed even where the constant differs: '123 has the constant 123
        // but keeps its apostrophe here.
        EXPECT_EQ(cell.content, c.content);
    }
}

TEST(SheetContent, ATextLongerThanACountedStringIsRefused) {
    // The limit counts the text, not the typed characters. The second content is 257 characters
    // long and is refused for the 256 left after the apostrophe; the test above accepts an
    // apostrophe followed by 255.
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
    // The expected result in the notation of Describe.
    std::string tree;
};

// Shared by the tests of calls and of operators. It returns void because ASSERT needs that, and a
// failed ASSERT leaves only this helper: the calling test goes on after it.
void ExpectTrees(const std::vector<FormulaCase>& cases) {
    for (const FormulaCase& c : cases) {
        Expr expr;
        std::string error;
        ASSERT_TRUE(kv::cli::ParseFormula(c.formula, &expr, &error)) << c.formula << ": " << error;
        EXPECT_EQ(Describe(expr), c.tree) << c.formula;
    }
}

// Function names keep the case they were typed in, while references are put in capitals and lose
// their dollar signs. An empty pair of parentheses means no arguments, but one comma already means
// two missing ones. A word shaped like a reference becomes a bare name once it lies outside A1 to
// XFD65536, so XFE1 parses and is left for the calculation to judge.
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
    ExpectTrees(cases);
}

// Calc's precedence, the lowest first: comparisons, &, + -, * /, then a prefix - or + (tighter than
// any of them: -A1*2 is (-A1)*2); each level left to right; parentheses group.
TEST(SheetFormula, OperatorsTakeCalcsPrecedence) {
    const std::vector<FormulaCase> cases = {
        {"1+2*3", "(1+(2*3))"},
        {"1*2+3", "((1*2)+3)"},
        {"(1+2)*3", "((1+2)*3)"},
        {"1-2-3", "((1-2)-3)"},
        {"8/4/2", "((8/4)/2)"},
        {"1+2-3", "((1+2)-3)"},
        {"A1&B1=C1", "((A1&B1)=C1)"},
        {"A1=B1&C1", "(A1=(B1&C1))"},
        {"1+2&3*4", "((1+2)&(3*4))"},
        {"1<2=TRUE", "((1<2)=TRUE)"},
        {"A1<>B1", "(A1<>B1)"},
        {"A1<=B1", "(A1<=B1)"},
        {"A1>=B1", "(A1>=B1)"},
        {"A1<B1", "(A1<B1)"},
        {"A1>B1", "(A1>B1)"},
        {"-A1*2", "((-A1)*2)"},
        {"2*-A1", "(2*(-A1))"},
        {"2--3", "(2--3)"},  // the prefix folds into the number: 2 - (-3)
        {"-(1+2)", "(-(1+2))"},
        {"+A1", "(+A1)"},
        {"--A1", "(-(-A1))"},
        {"- 3", "-3"},
        {"-(3)", "-3"},
        {" ( A1 + 1 ) * 2 ", "((A1+1)*2)"},
        {"((A1))", "A1"},
        {"ReadComLine(A1+0*A3, 80)", "ReadComLine((A1+(0*A3)),80)"},
        {"F(-1, 2*3, \"a\"&\"b\")", "F(-1,(2*3),(\"a\"&\"b\"))"},
        {"F(A1)&\"x\"", "(F(A1)&\"x\")"},
    };
    ExpectTrees(cases);
    // Operators as tall as allowed still parse (the limit is on what a walk must descend).
    std::string row = "1";
    // Builds 1 followed by a thousand +1, a tree a thousand operators tall because the row groups
    // to the left. The next test has 1100 refused, so the limit must stay between the two for both
    // tests to pass.
    for (int i = 0; i < 1000; ++i) row += "+1";
    Expr expr;
    std::string error;
    // Only acceptance is checked; the tree is not written back.
    EXPECT_TRUE(kv::cli::ParseFormula(row, &expr, &error)) << error;
}

struct FormulaErrorCase {
    std::string formula;
    // Searched for anywhere in the message, so the wording around it may change without breaking
    // the case.
    std::string message;  // a part of the message
};

TEST(SheetFormula, RefusesWhatIsNotAFormula) {
    // Seventy nested calls, closed again below so that the depth is the one thing wrong with the
    // formula. The cases hold the same depth in plain parentheses and in prefix signs, so all
    // three kinds of nesting must count against the limit.
    std::string deep;
    for (int i = 0; i < 70; ++i) deep += "F(";
    deep += "1";
    for (int i = 0; i < 70; ++i) deep += ")";
    // A row of operators builds a tree as tall as it is long, which every walk over it descends.
    std::string longRow = "1";
    for (int i = 0; i < 1100; ++i) longRow += "+1";
    // Grouped by cause: nothing there, something left open, a wrong separator, text after a
    // complete formula, half a reference, an operator without its operand, and the limits. 1E400
    // is refused here although ParseContent takes the same characters as a text: inside a formula
    // there is no text to fall back on. The semicolon case also fixes that the message quotes the
    // formula from the offending character to its end.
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
        {"-", "nothing after it"},
        {"1+", "nothing after it"},
        {"1 +  ", "nothing after it"},
        {"1+*2", "expected a number, a text, a reference or a call at \"*2\""},
        {"1==2", "expected a number, a text, a reference or a call"},
        {"1=<2", "expected a number, a text, a reference or a call"},
        {"(1", "a parenthesis is not closed"},
        {"(1+2", "a parenthesis is not closed"},
        {"(1 2)", "expected an operator or ')'"},
        {"()", "expected a number, a text, a reference or a call"},
        {"F(1 + 2 3)", "expected ',' or ')'"},
        {"1)", "unexpected text"},
        {"1 2", "unexpected text"},
        {"1+2 A1", "unexpected text"},
        {"1%", "unexpected text"},
        {"1^2", "unexpected text"},
        {"F(1;2)", "separates arguments with commas"},
        {"F(@)", "expected a number, a text, a reference or a call"},
        {"1E400", "out of range"},
        {"\"" + std::string(256, 'x') + "\"", "at most 255"},
        {deep, "too deeply"},
        {std::string(70, '(') + "1" + std::string(70, ')'), "too deeply"},
        {std::string(70, '-') + "A1", "too deeply"},
        {longRow, "too many operators in a row"},
    };
    for (const FormulaErrorCase& c : cases) {
        Expr expr;
        // A new string for each case, so that a message left by the case before cannot satisfy the
        // search below.
        std::string error;
        EXPECT_FALSE(kv::cli::ParseFormula(c.formula, &expr, &error)) << c.formula;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.formula << " gave: " << error;
    }
}

TEST(SheetFormula, ReferencesAreListedInTheOrderWritten) {
    Expr expr;
    std::string error;
    ASSERT_TRUE(kv::cli::ParseFormula("F(C1,G(A1,H(B2)),A1,\"D4\")", &expr, &error)) << error;
    // A1 appears twice because repeats are kept, and B2 comes out of two levels of nesting in its
    // written place. The quoted D4 is a text and is not listed.
    EXPECT_EQ(kv::cli::References(expr), (std::vector<std::string>{"C1", "A1", "B2", "A1"}));
}

// ---------------------------------------------------------------------------------------------
// Sheets.

std::optional<Sheet> Parse(const std::string& text, SheetError* error) {
    // The name is only a label for messages, as the sheet itself comes from memory;
    // ErrorsNameTheLine expects it in front of the line number.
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
    // Parse gives an empty optional on failure, so this has to stop the test before the sheet is
    // dereferenced.
    ASSERT_TRUE(sheet) << error.What();
    const auto& cells = sheet->Cells();
    // Also an ASSERT, because the checks below index up to cells[6].
    ASSERT_EQ(cells.size(), 7u);
    EXPECT_EQ(cells[0].ref, "A1");
    EXPECT_EQ(cells[0].line, 4u);
    EXPECT_EQ(cells[0].constant, Value::Number(750));  // CR LF removed
    EXPECT_EQ(cells[1].ref, "B2");
    EXPECT_TRUE(cells[1].formula);
    EXPECT_EQ(Describe(cells[1].expr), "ComTimeOut(A1)");
    // C3 has nothing after its colon and C4 has the one space; both are empty, yet both stay in
    // the list of cells.
    EXPECT_EQ(cells[2].constant, Value::Nil());
    EXPECT_EQ(cells[3].constant, Value::Nil());
    // One space after the colon is the separator; the second belongs to the content.
    EXPECT_EQ(cells[4].constant, Value::Text(" two spaces"));
    EXPECT_EQ(cells[5].constant, Value::Text("a\rb"));  // only a CR before the LF ends the line
    EXPECT_EQ(cells[6].ref, "D7");
    EXPECT_EQ(cells[6].line, 10u);
    EXPECT_EQ(cells[6].constant, Value::Text("x"));  // the last line needs no line end
    // The sheet says b2, but cells are found by their canonical form.
    EXPECT_NE(sheet->Find("B2"), nullptr);
    EXPECT_EQ(sheet->Find("Z9"), nullptr);
}

struct SheetErrorCase {
    std::string text;
    // Counted from 1, comment lines and empty lines included.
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
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the full text begins with file, line and a colon, such as "test.sheet:3: ".
        EXPECT_EQ(error.What().rfind("test.sheet:" + std::to_string(c.line) + ": ", 0), 0u) << error.What();
    }
}

TEST(SheetParse, ALongChainOfCellsNeitherOverflowsNorMissesACircle) {
    // Each cell refers to the next, so calculating A1 means following 20000 references before
    // anything can be calculated; a walk that recursed once per cell would need a stack that deep.
    constexpr int kCells = 20000;
    std::string text;
    // The last cell refers to A20001, which the text does not give yet. It counts as an empty
    // cell, so the chain is still valid.
    for (int i = 1; i <= kCells; ++i) text += "A" + std::to_string(i) + ": =F(A" + std::to_string(i + 1) + ")\n";
    SheetError error;
    std::optional<Sheet> chain = Parse(text, &error);
    ASSERT_TRUE(chain) << error.What();
    // The order is the reverse of the file: A20000 has no formula left to wait for, and A1 waits
    // for all the others.
    EXPECT_EQ(chain->Cells()[chain->Order().front()].ref, "A" + std::to_string(kCells));
    EXPECT_EQ(chain->Cells()[chain->Order().back()].ref, "A1");

    // Giving A20001 a formula that refers to A1 closes the chain into one circle of 20001 cells,
    // reported on the line of A1.
    text += "A" + std::to_string(kCells + 1) + ": =F(A1)\n";
    EXPECT_FALSE(Parse(text, &error));
    EXPECT_EQ(error.line, 1u);
}

// Order, Dependents and Precedents return indexes into Cells(). This turns them into references in
// the same sequence, so that a failed comparison is readable.
std::vector<std::string> Refs(const Sheet& sheet, const std::vector<std::size_t>& indexes) {
    std::vector<std::string> refs;
    for (std::size_t i : indexes) refs.push_back(sheet.Cells()[i].ref);
    return refs;
}

struct OrderCase {
    std::string text;
    // Formula cells only; a constant such as D1 in the second case must not appear.
    std::vector<std::string> order;
};

TEST(SheetOrder, FileOrderWithReferredFormulasFirstDepthFirst) {
    // The last case shows the rule at work. A4 comes first in the file, so its references are
    // followed first: A1 is calculated, then A3 is tried, which finds A1 done but needs A2. That
    // gives A2, A3 and at last A4, and the remaining lines of the file add nothing new.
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
        // Through operators: a reference an operator takes is calculated first, in the order written.
        {"A1: =F(B1+0*C1, 80)\nB1: =G()\nC1: =H(B1)\n", {"B1", "C1", "A1"}},
        {"A4: =ReadComLine(A1+0*A3, 80)\nA1: =OpenMode(\"LOOP1\")\nA2: =FlushInQue(A1)\n"
         "A3: =SendCom(A1+0*A2, \"x\")\n",
         {"A1", "A2", "A3", "A4"}},
    };
    for (const OrderCase& c : cases) {
        SheetError error;
        std::optional<Sheet> sheet = Parse(c.text, &error);
        ASSERT_TRUE(sheet) << error.What();
        EXPECT_EQ(Refs(*sheet, sheet->Order()), c.order) << c.text;
    }
}

// The named cells are part of the result, and the search goes on through what refers to them,
// nested calls included: A3 leads to A4, and A4 to A5 through G(H(A4)).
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
    // The result follows the calculation order, not the order of the names given, so A2 comes
    // before A4.
    EXPECT_EQ(Refs(*sheet, sheet->Dependents({"A4", "A2"})), (std::vector<std::string>{"A2", "A4", "A5"}));
    // A7 is missing because it draws on A6 alone, a constant with no tie to A1.
    EXPECT_EQ(Refs(*sheet, sheet->Dependents({"A1"})),
              (std::vector<std::string>{"A1", "A2", "A3", "A4", "A5"}));
    EXPECT_EQ(Refs(*sheet, sheet->Dependents({"A7"})), (std::vector<std::string>{"A7"}));
}

// ---------------------------------------------------------------------------------------------
// Operators, as LibreOffice Calc calculates them. Each expected value is what Calc (LibreOffice 7, a
// new document, its default settings) shows for the same formula.

struct OperatorCase {
    std::string formula;
    // Compared as a Value by the first test that uses it, and replaced by Calc's own output in the
    // second.
    Value expected;
};

// The cells the cases refer to: Z9 is empty, C1 TRUE, C2 the text 21.5 (as a port gives a reading), C3
// #N/A, C4 a ComID.
void LoadOperands(kv::host::Host& host) {
    // These four must agree with the operands that CalcShowsTheSameForEachFormula writes into its
    // document, or the two sides calculate different things. Z8 and Z9 are deliberately not set,
    // since the cases use them as empty cells.
    host.SetCell("C1", Value::Boolean(true));
    host.SetCell("C2", Value::Text("21.5"));
    host.SetCell("C3", Value::Error(xlerrNA));
    // An Integer value, unlike the numbers written in formulas; the C4 cases check that it
    // multiplies, compares and joins like any other number.
    host.SetCell("C4", Value::Integer(3));
}

// Both operator tests use this list, so a new case must hold for Evaluate and for Calc alike, and
// may refer only to the cells LoadOperands sets or to cells that stay empty. A result on which the
// two differ by design belongs in the first test alone, as the overlong text does.
std::vector<OperatorCase> OperatorCases() {
    const Value kTrue = Value::Boolean(true);
    const Value kFalse = Value::Boolean(false);
    auto num = [](double n) { return Value::Number(n); };
    auto text = [](std::string t) { return Value::Text(std::move(t)); };
    // Some results need a second look. 1+2&3 joins 3 and 3 into the text 33, since & binds less
    // than +. (0.3-0.1-0.2)*1E20 is about -2776 in plain doubles, because the subtraction leaves
    // roughly -2.8E-17; expecting 0 shows that the remainder is dropped before the multiplication.
    // 1E15+1=1E15 sets the other bound: a difference of one in 1E15 must survive. With two errors
    // the left one wins, so 1/0 beats the #VALUE! to its right.
    return {
        // Precedence and order.
        {"1+2*3", num(7)},
        {"(1+2)*3", num(9)},
        {"-1*-1", num(1)},
        {"2-3-4", num(-5)},
        {"12/3/2", num(2)},
        {"2*-3", num(-6)},
        {"1-+1", num(0)},
        {"--2", num(2)},
        {"1+2&3", text("33")},
        {"1&2=12", kFalse},  // the text "12" is no number
        {"\"12\"=1&2", kTrue},
        {"1=1=TRUE", kTrue},
        // Texts in arithmetic: a decimal number (blanks around it allowed) or a boolean word.
        {"\"1\"+1", num(2)},
        {"\" 21.5\"+0", num(21.5)},
        {"\"21.5 \"+0", num(21.5)},
        {"\"1e3\"+0", num(1000)},
        {"\"TRUE\"+0", num(1)},
        {"-\"3\"", num(-3)},
        {"\"x\"+1", Value::Error(xlerrValue)},
        {"\"\"+1", Value::Error(xlerrValue)},
        {"-\"x\"", Value::Error(xlerrValue)},
        // TRUE and FALSE are the numbers 1 and 0.
        {"TRUE+1", num(2)},
        {"TRUE=1", kTrue},
        {"TRUE>5", kFalse},
        {"TRUE<\"a\"", kTrue},
        {"TRUE&\"\"", text("1")},
        {"FALSE*3", num(0)},
        // Division, overflow, and the leftmost error first.
        {"1/0", Value::Error(xlerrDiv0)},
        {"0/0", Value::Error(xlerrDiv0)},
        {"1E308*10", Value::Error(xlerrNum)},
        {"-1E308-1E308", Value::Error(xlerrNum)},
        {"1/0+(1+\"x\")", Value::Error(xlerrDiv0)},
        {"(\"x\"+1)+1/0", Value::Error(xlerrValue)},
        {"1/0=1/0", Value::Error(xlerrDiv0)},
        {"\"a\"&1/0", Value::Error(xlerrDiv0)},
        {"NoSuch+1", Value::Error(xlerrName)},
        // Calc's rounding of the bits that decimals lose in binary.
        {"0.1+0.2=0.3", kTrue},
        {"0.1*3=0.3", kTrue},
        {"(0.3-0.1-0.2)*1E20", num(0)},
        {"0.1+0.2-0.3", num(0)},
        {"1E15+1=1E15", kFalse},
        {"1/3&\"\"", text("0.333333333333333")},
        {"1.5&\"\"", text("1.5")},
        {"-0&\"\"", text("0")},
        // Comparisons: numbers below texts; texts alphabetical, equal only in the same case.
        {"1<>2", kTrue},
        {"2>=2", kTrue},
        {"2<=1", kFalse},
        {"1<\"a\"", kTrue},
        {"\"x\"<1", kFalse},
        {"\"1\"=1", kFalse},
        {"\"a\"=\"A\"", kFalse},
        {"\"A\"<>\"a\"", kTrue},
        {"\"a\"<\"B\"", kTrue},
        {"\"B\"<\"a\"", kFalse},
        {"\"a\"<\"A\"", kTrue},
        {"\"ab\"<\"abc\"", kTrue},
        {"\"abc\"<\"abd\"", kTrue},
        {"\"10\"<\"9\"", kTrue},
        {"\"Z\"<\"a\"", kFalse},
        {"\"_\"<\"a\"", kTrue},
        {"\"{\"<\"a\"", kTrue},  // punctuation before digits before letters
        {"\"1\"<\"a\"", kTrue},
        {"\" \"<\"1\"", kTrue},
        {"+\"abc\"", text("abc")},
        {"-C3", Value::Error(xlerrNA)},
        {"1E15+1-1E15", num(1)},
        {"\"OK\"=\"OK\"", kTrue},
        // Cells (LoadOperands).
        {"Z9+1", num(1)},
        {"-Z9", num(0)},
        {"Z9&\"x\"", text("x")},
        {"Z9=0", kTrue},
        {"Z9=\"\"", kTrue},
        {"\"\"=Z9", kTrue},
        {"Z9=FALSE", kTrue},
        {"Z9<1", kTrue},
        {"Z9=Z8", kTrue},
        {"C1+1", num(2)},
        {"C1&\"\"", text("1")},
        {"C2+0", num(21.5)},
        {"-C2", num(-21.5)},
        {"C2<100", kFalse},  // a text is above every number: convert it first, as C2+0<100
        {"C2+0<100", kTrue},
        {"C3+1", Value::Error(xlerrNA)},
        {"1/0&C3", Value::Error(xlerrDiv0)},
        {"C3=C3", Value::Error(xlerrNA)},
        {"C4*2", num(6)},
        {"C4=3", kTrue},
        {"C4&\"\"", text("3")},
        {"Z8+0*C4", num(0)},
    };
}

TEST(SheetOperators, CalculateAsCalcDoes) {
    // A copy, so that the two length cases added here do not reach the comparison with Calc.
    std::vector<OperatorCase> cases = OperatorCases();
    // The host's texts are counted strings: a longer result is an error, never cut silently (Calc
    // holds longer texts).
    cases.push_back({"\"" + std::string(200, 'x') + "\"&\"" + std::string(56, 'y') + "\"", Value::Error(xlerrValue)});
    // 200 and 55 characters make 255, the longest text that fits; the case above makes 256. The
    // text is joined from two pieces because a single quoted text of 256 is already refused by the
    // parser.
    cases.push_back({"\"" + std::string(200, 'x') + "\"&\"" + std::string(55, 'y') + "\"",
                     Value::Text(std::string(200, 'x') + std::string(55, 'y'))});
    kv::host::Host host;
    LoadOperands(host);
    for (const OperatorCase& c : cases) {
        Expr expr;
        std::string error;
        ASSERT_TRUE(kv::cli::ParseFormula(c.formula, &expr, &error)) << c.formula << ": " << error;
        // Evaluates the tree directly against the host's cells, with neither a Sheet nor a
        // Calculation involved.
        EXPECT_EQ(kv::cli::Evaluate(expr, host), c.expected) << c.formula;
    }
}

// Precedents looks the other way from Dependents: it gives the formulas the named cells draw on,
// directly or through others, in calculation order. The second argument picks cells to leave out,
// and the search does not continue through those.
TEST(SheetOrder, PrecedentsAreWhatTheNamedCellsDrawOnButNotWhatIsLeftOut) {
    SheetError error;
    std::optional<Sheet> sheet = Parse(
        "C1: =ComTimeOut(50)\n"
        "C2: =Mode()\n"
        "A1: =OpenMode(C2)\n"
        "A2: =FlushInQue(A1+0*C1)\n"
        "A3: =SendCom(A1+0*A2, \"x\")\n"
        "A4: =ReadComLine(A1+0*A3, 80)\n"
        "A5: =ReadComLine(A1+0*A4, 1)\n"
        "A6: =cbInQue(A1)\n"
        "A7: 5\n"
        "A8: =F(A7, Z9)\n",
        &error);
    ASSERT_TRUE(sheet) << error.What();
    // Matches a cell whose whole formula is a call of OpenMode. One nested in another call or
    // under an operator would not count.
    auto openMode = [](const SheetCell& cell) { return cell.expr.kind == Expr::Kind::Call && cell.expr.name == "OpenMode"; };
    auto nothing = [](const SheetCell&) { return false; };
    // A4 draws on A1 and A3. A1 is left out, and C2 with it, since only A1 refers to it; A3 leads
    // to A2 and that to C1.
    EXPECT_EQ(Refs(*sheet, sheet->Precedents({"A4"}, openMode)), (std::vector<std::string>{"C1", "A2", "A3"}));
    EXPECT_EQ(Refs(*sheet, sheet->Precedents({"A5"}, openMode)), (std::vector<std::string>{"C1", "A2", "A3", "A4"}));
    // A named cell is among them only when another named cell draws on it.
    EXPECT_EQ(Refs(*sheet, sheet->Precedents({"A3", "A4"}, openMode)), (std::vector<std::string>{"C1", "A2", "A3"}));
    // What only a cell left out draws on is left out too.
    EXPECT_EQ(Refs(*sheet, sheet->Precedents({"A6"}, openMode)), (std::vector<std::string>{}));
    // The same cell with nothing left out: A1 is followed now and brings in C2, which comes first
    // because A1 needs it.
    EXPECT_EQ(Refs(*sheet, sheet->Precedents({"A6"}, nothing)), (std::vector<std::string>{"C2", "A1"}));
    EXPECT_EQ(Refs(*sheet, sheet->Precedents({"A8"}, nothing)), (std::vector<std::string>{}));  // constants, empty cells
}

// A formula of the cases in the office's own notation: references as [.A1], TRUE and FALSE as calls.
std::string OfficeFormula(const std::string& formula) {
    std::string out;
    // The loop has no step of its own; every branch moves i past what it has copied.
    for (std::size_t i = 0; i < formula.size();) {
        char c = formula[i];
        if (c == '"') {
            // A text is copied whole, quotes included, so that a word such as TRUE inside it is
            // not rewritten. The search relies on the text being closed, which holds for the cases
            // because each of them parses.
            std::size_t end = formula.find('"', i + 1);
            out += formula.substr(i, end + 1 - i);
            i = end + 1;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            std::size_t end = i;  // a number, its exponent included: 1E308 is no reference
            while (end < formula.size() && (std::isalnum(static_cast<unsigned char>(formula[end])) || formula[end] == '.'))
                ++end;
            out += formula.substr(i, end - i);
            i = end;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            // Takes the longest run of letters and digits before deciding what it is, so that C2
            // is seen as one word.
            std::size_t end = i;
            while (end < formula.size() && std::isalnum(static_cast<unsigned char>(formula[end]))) ++end;
            std::string word = formula.substr(i, end - i);
            // Three outcomes: TRUE becomes TRUE(), C2 becomes [.C2], and a word that is neither,
            // such as NoSuch, passes unchanged so that the office reports the unknown name itself.
            // C2+0<100 thus comes out as [.C2]+0<100.
            if (word == "TRUE" || word == "FALSE") out += word + "()";
            else if (kv::cli::CanonicalRef(word)) out += "[." + word + "]";
            else out += word;
            i = end;
        } else {
            // Operators, parentheses and blanks are the same in both notations.
            out += c;
            ++i;
        }
    }
    return out;
}

std::string XmlEscaped(const std::string& text) {
    std::string out;
    // Each character is looked at once and the replacement goes to a separate string, so the
    // ampersand that a replacement brings along is not escaped again. Double quotes matter because
    // the formula ends up inside a quoted attribute.
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// The same cases in LibreOffice Calc itself, headless: a document of the formulas (the cells they
// refer to given as in LoadOperands), converted to CSV, gives what each shows; xlsheet's value must be
// the same.
TEST(SheetOperators, CalcShowsTheSameForEachFormula) {
    // The shell's status is nonzero when it finds no such command.
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
        // Normally the test is skipped without the office. With this variable set to 1 the missing
        // program is a failure instead, so a run that is meant to make the comparison cannot pass
        // without it.
        const char* required = std::getenv("KORVANE_REQUIRE_CALC");
        ASSERT_FALSE(required != nullptr && std::string(required) == "1") << "soffice is not installed";
        GTEST_SKIP() << "soffice is not installed";
    }
    std::string dir = (std::filesystem::temp_directory_path() / "xlsheet-operators-XXXXXX").string();
    // mkdtemp creates the directory and overwrites the X's in place, so dir holds the real name
    // from here on.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::vector<OperatorCase> cases = OperatorCases();
    // Column A the formulas; C1 to C4 the operands.
    const std::vector<std::string> operands = {
        R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"/>)",
        R"(<table:table-cell office:value-type="string"><text:p>21.5</text:p></table:table-cell>)",
        R"x(<table:table-cell table:formula="of:=NA()"/>)x",
        R"(<table:table-cell office:value-type="float" office:value="3"/>)",
    };
    std::string rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The cell carries a formula and no stored result, so what reaches the CSV has been
        // calculated by the office.
        rows += "<table:table-row><table:table-cell table:formula=\"of:=" + XmlEscaped(OfficeFormula(cases[i].formula)) +
                "\"/>";
        // Column B is left empty to bring the operand into column C, and the row number makes it
        // C1 to C4. This needs at least as many cases as operands, or the last operands would
        // never be written.
        if (i < operands.size()) rows += "<table:table-cell/>" + operands[i];
        rows += "</table:table-row>\n";
    }
    // The stream is a temporary, destroyed at the end of this statement; the document is therefore
    // written out and closed before the office is started on it.
    std::ofstream(dir + "/operators.fods")
        << R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
        << R"(<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
        << R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
        << R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
        << R"(xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.2" )"
        << R"(office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet>)"
        << R"(<table:table table:name="Operators">)" << rows
        << "</table:table></office:spreadsheet></office:body></office:document>\n";
    // The office gets a profile of its own inside the directory, apart from any the user already
    // has. The timeout ends a hanging conversion after 300 seconds with a nonzero status, and the
    // collected output becomes the message of the check below.
    std::string command = "timeout 300 soffice -env:UserInstallation=file://" + dir + "/profile --headless " +
                          "--convert-to csv --outdir " + dir + " " + dir + "/operators.fods >" + dir + "/soffice.out 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << kv::test::ReadFile(dir + "/soffice.out");
    // One row per case; its first field is what the formula shows (quoted when it holds a quote or a
    // comma, which none of the results does).
    std::istringstream csv(kv::test::ReadFile(dir + "/operators.csv"));
    kv::host::Host host;
    // Gives xlsheet's side the same operands as the document, so that a reference means the same
    // in both.
    LoadOperands(host);
    std::string line;
    for (const OperatorCase& c : cases) {
        // Rows and cases are read in step, so a missing row has to stop the test: from there on
        // there is nothing left to compare.
        ASSERT_TRUE(std::getline(csv, line)) << "no row for " << c.formula;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Without a comma the whole line is taken, as find then returns npos.
        std::string shown = line.substr(0, line.find(','));
        Expr expr;
        std::string error;
        ASSERT_TRUE(kv::cli::ParseFormula(c.formula, &expr, &error)) << c.formula << ": " << error;
        Value value = kv::cli::Evaluate(expr, host);
        // A text is compared by its bare characters, other values as Display writes them. The CSV
        // does not tell the text 33 from the number 33; that distinction is left to
        // CalculateAsCalcDoes, which compares whole values.
        std::string ours = value.kind == Value::Kind::Str ? value.str : kv::host::Display(value);
        EXPECT_EQ(ours, shown) << c.formula << " (in the office: =" << OfficeFormula(c.formula) << ")";
    }
    // Reached when no ASSERT has ended the test. After one that did, the directory stays behind
    // with the document and the office's output.
    std::filesystem::remove_all(dir);
}

TEST(SheetRef, CanonicalFormsAndPositions) {
    EXPECT_EQ(kv::cli::CanonicalRef("$b$12"), "B12");
    EXPECT_EQ(kv::cli::CanonicalRef("xfd65536"), "XFD65536");
    // Dollar signs may stand only before the letters and before the digits, a row has no leading
    // zero, and XFD and 65536 are the last column and row.
    for (const char* bad : {"", "A", "1", "A01", "A0", "XFE1", "A65537", "$$A1", "A1$", "A 1", "AAAA1"})
        EXPECT_EQ(kv::cli::CanonicalRef(bad), std::nullopt) << bad;
    int row = -1;
    int column = -1;
    ASSERT_TRUE(kv::cli::RefPosition("AB3", &row, &column));
    // Both positions count from zero: row 3 is 2, and AB is 1*26+2 = 28, less one 27.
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
    // The callback sees the formula cells in calculation order, each with its result. A1 is a
    // constant and never arrives there. True means that the run reached its end.
    ASSERT_TRUE(calculation.RunAll([&](const SheetCell& cell, const Value& v) { seen.emplace_back(cell.ref, v); }));
    // C1 comes before B3, which refers to it. For B4 the inner ComTimeOut(750) returns the earlier
    // 2000 and sets 750; the outer call then sets 2000 and returns 750. B5 reads 2000 again, which
    // shows that the outer call ran last.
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
    // An empty callback is allowed; the results are read from the host's cells instead.
    ASSERT_TRUE(calculation.RunAll({}));
    EXPECT_EQ(host.GetCell("A1"), Value::Error(xlerrName));
    EXPECT_EQ(host.GetCell("A2"), Value::Error(xlerrName));
    // Had the argument of the unknown function been calculated, this would be 500. A4 then gives
    // 2000 as well, so a call with 0 reads the value without changing it.
    EXPECT_EQ(host.GetCell("A3"), Value::Number(2000));  // ComTimeOut(500) never ran
    EXPECT_EQ(host.GetCell("A4"), Value::Number(2000));
}

TEST_F(SheetCalculation, StopEndsTheCalculationBeforeTheNextCell) {
    SheetError error;
    std::optional<Sheet> sheet = Parse("A1: =ComTimeOut(100)\nA2: =ComTimeOut(200)\nA3: =ComTimeOut(0)\n", &error);
    ASSERT_TRUE(sheet) << error.What();
    kv::cli::Calculation calculation(*sheet, host);
    int cells = 0;
    // The second function is asked before each cell and is given the cell about to run. With none
    // calculated that is A1, hence cells + 1. It returns true once two are done, which ends the
    // run before A3 and makes RunAll return false.
    EXPECT_FALSE(calculation.RunAll([&](const SheetCell&, const Value&) { ++cells; }, [&](const SheetCell& next) {
        EXPECT_EQ(next.ref, "A" + std::to_string(cells + 1));
        return cells == 2;
    }));
    EXPECT_EQ(cells, 2);
    // A3 was announced but not calculated, so nothing was stored for it.
    EXPECT_EQ(host.GetCell("A3"), Value::Nil());
}

}  // namespace
