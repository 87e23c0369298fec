/*
 * Turns xlsheet's arguments into an Options value, or into one message that says why they cannot
 * be used, and holds the help text. ParseOptions works in two stages: a loop checks each option by
 * itself and stores it, then a series of tests checks the options against each other. The field
 * options wait in locals until that second stage, because ReadFieldOptions needs to know whether
 * there is a capture and how many cells it has. Problems travel as plain strings, where an empty
 * one means no objection, and the first problem found ends the parse.
 */
#include "cli/options.h"

#include <charconv>
#include <limits>

#include "cli/capture_ask.h"
#include "cli/sheet.h"
#include "cli/store/url.h"
#include "platform/comm.h"

namespace kv::cli {

namespace {

// Reads a decimal number that must fill the whole text: "250" passes, while "", "+5", " 5" and
// "10ms" are refused. A value too large for Number is refused too, not wrapped: "4294967296" fails
// for a uint32_t.
template <class Number>
bool ReadWhole(const std::string& text, Number* number) {
    // from_chars takes no '+' for any type and a '-' only for signed ones, so this test keeps the
    // rule the same whatever Number is.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // from_chars stops at the first character that is no digit and still stores what it has read:
    // "10ms" stores 10, and only the end test below refuses it. *number is therefore meaningful
    // only after a true result.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
    return ec == std::errc() && end == text.data() + text.size();
}

// --fields, --names and --decimal, which may come in any order.
std::string ReadFieldOptions(const std::optional<std::string>& separator, const std::optional<std::string>& names,
                             const std::optional<std::string>& decimal, Options* options) {
    // Without a separator nothing is split, and options->fields stays unset, which is how the rest
    // of the program sees that no fields were asked for. The two helper options are refused then,
    // not silently ignored.
    if (!separator) {
        if (names) return "--names needs --fields SEP: it names the fields of a captured line";
        if (decimal) return "--decimal needs --fields SEP: it says how the fields write their numbers";
        return "";
    }
    if (!options->capture) return "--fields needs --capture: it splits the lines a capture takes";
    // logCells counts the cells as typed, so one cell given twice is refused here as well.
    if (options->logCells.size() != 1)
        return "--fields splits the lines of one port: give --capture one OpenMode cell";
    if (options->append) return "--append and --fields go one at a time: the fields' header is known only from the first lines";
    std::optional<kv::host::Separator> sep = kv::host::ParseSeparator(*separator);
    if (!sep) return "--fields wants ',', ';', 'tab', 'spaces' or 'auto', not '" + *separator + "'";
    // Built in a local and moved into *options only at the end, so a refused set never leaves
    // half-filled fields behind.
    kv::host::FieldOptions fields;
    fields.separator = *sep;
    if (decimal) {
        if (*decimal != "," && *decimal != ".") return "--decimal wants ',' or '.', not '" + *decimal + "'";
        // Set only when --decimal was given; otherwise the field keeps the default that
        // FieldOptions gives it.
        fields.decimalComma = *decimal == ",";
    }
    if (names) {
        // Splits at every comma and keeps empty parts. For "a,b" the loop stores "a" and sets
        // start to 2, then the line after it stores "b"; "a,,b" gives three names, the middle one
        // empty.
        std::size_t start = 0;
        for (std::size_t comma; (comma = names->find(',', start)) != std::string::npos; start = comma + 1)
            fields.names.push_back(names->substr(start, comma - start));
        // The part after the last comma has no comma to end it, so the loop cannot store it. With
        // no comma at all this is the whole text.
        fields.names.push_back(names->substr(start));
    }
    // Asked last, when separator, decimal sign and names are all in place, so that they can be
    // judged together.
    if (std::string problem = kv::host::FieldOptionsProblem(fields); !problem.empty()) return "--fields: " + problem;
    options->fields = std::move(fields);
    return "";
}

}  // namespace

// The literals join into one string, so each line has to carry its own \n. Nothing ties this text
// to the option names that ParseOptions compares: a changed option, limit or exit status has to be
// changed here by hand.
std::string UsageText() {
    return "Usage: xlsheet [OPTION]... [SHEET]\n"
           "       xlsheet [OPTION]... --every MS [--count N] [--csv FILE] [--db URL] SHEET CELL[=NAME]...\n"
           "       xlsheet [OPTION]... --capture [--count N] [--csv FILE] [--db URL] SHEET CELL[=NAME]...\n"
           "       xlsheet [OPTION]... --capture --ask TEXT --every MS [--count N] SHEET CELL[=NAME]\n"
           "Loads the Korvane add-in, calculates the sheet's formulas as a spreadsheet does, prints\n"
           "each calculated cell, and unloads the add-in. SHEET '-' (or no SHEET when standard\n"
           "input is not a terminal) reads the sheet from standard input; with no SHEET on a\n"
           "terminal, xlsheet is a console that calculates one formula per line.\n"
           "\n"
           "Options:\n"
           "  --json              one JSON object per line: cells, message boxes, alerts\n"
           "  --port NAME=DEVICE  the device name NAME (such as COM1) opens DEVICE (a path such\n"
           "                      as /dev/ttyUSB0, a built-in name such as LOOP2, or a network\n"
           "                      port rfc2217://HOST:PORT or socket://HOST:PORT); repeatable,\n"
           "                      and over the entries of KORVANE_PORTS=\"NAME=DEVICE;...\"\n"
           "  --addin PATH        the add-in to load (default: korvane.xll beside xlsheet)\n"
           "  --add               add the add-in as the add-in manager does (shows its alert)\n"
           "  --remove            remove it as the add-in manager does before closing it\n"
           "  --strict            exit with status 3 when the host's ledger is not clean at exit\n"
           "  --quiet             no notes: warnings about the sheet, reasons, reconnections\n"
           "  --list-functions    print the add-in's name and every function it registers\n"
           "  --list-ports        print the serial devices present, the built-in LOOP1-LOOP9 and\n"
           "                      the mapped network ports\n"
           "  --every MS          log: after the first calculation, calculate the CELLs (with the\n"
           "                      cells they refer to, but not OpenMode cells, and the cells that\n"
           "                      depend on them) again every MS milliseconds and write one CSV row\n"
           "                      per pass; Ctrl-C ends the log cleanly\n"
           "  --count N           log N rows (the first from the first calculation), then stop\n"
           "  --capture           capture: after the first calculation, every line that the ports\n"
           "                      of the OpenMode CELLs send becomes one CSV row with the time it\n"
           "                      arrived (CR, LF or CR LF ends a line); --count N stops after N\n"
           "                      lines, Ctrl-C ends it cleanly\n"
           "  --ask TEXT          with --capture and --every MS: send TEXT (escapes as SendCom's)\n"
           "                      to the one CELL's port every MS milliseconds; each answer line\n"
           "                      is a row, a query unanswered within MS a row noted 'no answer',\n"
           "                      a line nobody asked for a row noted 'unasked'; --count N stops\n"
           "                      after N queries\n"
           "  --protocol directives  with --capture of one cell: its lines are the loggers' line\n"
           "                      protocol (DATA, LABEL, ROW, CELL, MSG...): rows of the log's\n"
           "                      sheet, answers sent back to the port\n"
           "  --window N          with --csv FILE: a terminal shows the log's header and its last\n"
           "                      N rows in place, redrawn at each row\n"
           "  --local-time        the time column in local time (default: UTC); the header says\n"
           "                      which\n"
           "  --csv FILE          write the log to FILE instead of standard output (never the\n"
           "                      sheet itself); a FILE that holds rows already is refused unless\n"
           "                      --append or --overwrite says what to do with them\n"
           "  --append            with --csv: add the rows after those of FILE, whose header must\n"
           "                      name the same columns\n"
           "  --overwrite         with --csv: start FILE afresh, its old rows lost\n"
           "  --db URL            with --every or --capture: store the rows in a database too (or\n"
           "                      instead of standard output): sqlite:PATH, or postgresql://...\n"
           "                      where built in; a table of other columns refuses the log\n"
           "  --table NAME        the database's table (default: the sheet's file name)\n"
           "  --station NAME      this station's name in the rows (default: the host name)\n"
           "  --spool PATH        where rows wait while the database is away (default: the\n"
           "                      sheet's path with .spool for its extension)\n"
           "  --help              show this help\n"
           "  --version           show the version\n"
           "\n"
           "Exit status: 0 when the sheet was calculated, 1 when the add-in cannot be loaded (or\n"
           "the log cannot be written), 2 for a usage error, a malformed KORVANE_PORTS or a sheet\n"
           "that cannot be read, 3 with --strict when the host's ledger is not clean, 4 when the\n"
           "last row of a log held only error values (or every port of a capture went away),\n"
           "5 when rows of a --db log are still in its spool at the end,\n"
           "130 (SIGINT) or 143 (SIGTERM) when interrupted before the sheet was calculated\n"
           "(during a call: at once).\n";
}

// Returns at the first problem, so *error holds one message, and it is left untouched on success.
// An option given twice keeps its last value, except --port, whose entries gather in order.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error) {
    Options options;
    std::vector<std::string> positional;
    // Stores the message and returns nullopt, which converts to the empty result, so each check
    // can be a single return statement.
    auto fail = [error](std::string message) {
        *error = std::move(message);
        return std::nullopt;
    };

    // Optionals, so that an option left out differs from one given an empty value: "--names=" is
    // present but empty, and is still refused without --fields.
    std::optional<std::string> fieldsSeparator;
    std::optional<std::string> fieldNames;
    std::optional<std::string> decimal;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Everything after "--" is positional, and so is a lone "-", which stands for standard
        // input as the sheet. An empty argument also lands here. Positionals may stand between
        // options, as they are only gathered now and read after the loop.
        if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        // Lets a sheet's name begin with a dash: "-- -log.csv B2" gives the sheet "-log.csv" and
        // the cell B2. A second "--" is positional, since optionsEnded is tested first.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // --name=value and --name value are the same.
        std::string name = arg;
        std::optional<std::string> inlineValue;
        // Cuts at the first '=' only, so "--port=COM1=/dev/ttyUSB0" gives the name "--port" and
        // the value "COM1=/dev/ttyUSB0". Single-dash arguments are not cut: "-h=1" stays whole and
        // ends as an unknown option.
        if (std::size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        // Takes the inline value if there is one, else the next argument, and then moves i past
        // it; call it once per option, or it eats a further argument. The next argument is taken
        // even if it looks like an option: "--csv --json" names a file "--json".
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        // False means that a value was attached, as in "--json=yes"; the target is then left as it
        // was.
        auto flag = [&](bool* target) {
            if (inlineValue) return false;
            *target = true;
            return true;
        };

        if (name == "--json" || name == "--add" || name == "--remove" || name == "--strict" || name == "--append" ||
            name == "--overwrite" || name == "--quiet" || name == "--local-time" || name == "--capture" ||
            name == "--list-functions" || name == "--list-ports" || name == "--help" || name == "-h" ||
            name == "--version" || name == "--check-help") {
            // The last arm catches whatever the others do not name, which is how both --help and
            // -h arrive at options.help. A flag added to the condition above therefore needs its
            // own arm here, or it would show the help.
            bool* target = name == "--json"             ? &options.json
                           : name == "--add"            ? &options.add
                           : name == "--remove"         ? &options.remove
                           : name == "--strict"         ? &options.strict
                           : name == "--append"         ? &options.append
                           : name == "--overwrite"      ? &options.overwrite
                           : name == "--quiet"          ? &options.quiet
                           : name == "--local-time"     ? &options.localTime
                           : name == "--capture"        ? &options.capture
                           : name == "--list-functions" ? &options.listFunctions
                           : name == "--list-ports"     ? &options.listPorts
                           : name == "--version"        ? &options.version
                           : name == "--check-help"     ? &options.checkHelp
                                                        : &options.help;
            if (!flag(target)) return fail(name + " takes no value");
            continue;
        }
        if (name == "--port" || name == "--addin" || name == "--every" || name == "--count" ||
            name == "--csv" || name == "--test-clock" || name == "--test-root" || name == "--fields" ||
            name == "--names" || name == "--decimal" || name == "--ask" || name == "--protocol" ||
            name == "--window" || name == "--db" || name == "--table" || name == "--station" || name == "--spool" ||
            name == "--test-spool-pages") {
            std::optional<std::string> v = value();
            if (!v) return fail(name + " needs a value");
            if (name == "--port") {
                // The first '=' parts name from device, so a device may itself hold one. Both
                // sides must have text: "=LOOP2" and "COM1=" are refused.
                std::size_t eq = v->find('=');
                if (eq == std::string::npos || eq == 0 || eq + 1 == v->size())
                    return fail("--port wants NAME=DEVICE, such as COM1=/dev/ttyUSB0");
                std::string portName = v->substr(0, eq);
                if (portName.find(':') != std::string::npos)
                    return fail("--port: the name " + portName + " cannot hold ':'");
                std::string problem = kv::comm::DeviceNameProblem(v->substr(eq + 1));
                if (!problem.empty()) return fail("--port " + *v + ": " + problem);
                options.ports.emplace_back(portName, v->substr(eq + 1));
            } else if (name == "--addin") {
                if (v->empty()) return fail("--addin needs a path");
                options.addin = *v;
            } else if (name == "--every") {
                // Read into a local so that everyMs is set only by a valid number. The checks
                // below can then test whether it is present and need not look for 0.
                uint32_t ms = 0;
                if (!ReadWhole(*v, &ms) || ms == 0)
                    return fail("--every wants a number of milliseconds above 0, not '" + *v + "'");
                options.everyMs = ms;
            } else if (name == "--count") {
                // 0 is refused because options.count uses it for a log without a limit. It also
                // lets the later check take any count other than 0 as a sign that --count was
                // given.
                uint64_t n = 0;
                if (!ReadWhole(*v, &n) || n == 0)
                    return fail("--count wants a number of rows above 0, not '" + *v + "'");
                options.count = n;
            } else if (name == "--test-root") {
                if (v->empty() || (*v)[0] != '/') return fail("--test-root wants an absolute folder");
                options.testRoot = *v;
            } else if (name == "--fields") {
                fieldsSeparator = *v;
            } else if (name == "--names") {
                fieldNames = *v;
            } else if (name == "--decimal") {
                decimal = *v;
            } else if (name == "--ask") {
                options.ask = *v;
            } else if (name == "--window") {
                // Read straight into the options, which is harmless because a failure throws them
                // all away. 0 is the stored sign for no window, so it cannot be asked for.
                if (!ReadWhole(*v, &options.window) || options.window == 0 || options.window > 1000)
                    return fail("--window wants a number of rows from 1 to 1000, not '" + *v + "'");
            } else if (name == "--protocol") {
                // There is one protocol to choose, so a bool is enough to remember it.
                if (*v != "directives") return fail("--protocol wants 'directives', not '" + *v + "'");
                options.directives = true;
            } else if (name == "--db") {
                if (std::string problem = kv::cli::store::UrlProblem(*v); !problem.empty())
                    return fail("--db " + *v + ": " + problem);
                options.db = *v;
            } else if (name == "--table" || name == "--station" || name == "--spool") {
                // An empty value is refused because these three are plain strings, and the checks
                // after the loop read an empty one as not given.
                if (v->empty()) return fail(name + " needs a name");
                (name == "--table" ? options.table : name == "--station" ? options.station : options.spool) = *v;
            } else if (name == "--test-spool-pages") {
                if (!ReadWhole(*v, &options.testSpoolPages) || options.testSpoolPages == 0)
                    return fail("--test-spool-pages wants a number of pages above 0");
            } else if (name == "--csv") {
                // An empty name would look the same as no --csv at all, which sends the rows to
                // standard output.
                if (v->empty()) return fail("--csv needs a file name");
                options.csv = *v;
            } else {
                // What remains is --test-clock; an option added to the list above without a branch
                // of its own would end up here and be read as START:STEP. "1000:5" gives start
                // 1000 and step 5, and "1:2:3" fails because "2:3" is not a whole number. Either
                // part may be 0.
                std::size_t colon = v->find(':');
                uint32_t start = 0;
                uint32_t step = 0;
                if (colon == std::string::npos || !ReadWhole(v->substr(0, colon), &start) ||
                    !ReadWhole(v->substr(colon + 1), &step))
                    return fail("--test-clock wants START:STEP in milliseconds");
                options.testClock = std::make_pair(start, step);
            }
            continue;
        }
        return fail("unknown option " + arg);
    }

    // The first positional is the sheet and all later ones are cells, so there can be no cells
    // without a sheet.
    if (!positional.empty()) options.sheet = positional[0];
    for (std::size_t i = 1; i < positional.size(); ++i) {
        // CELL or CELL=NAME, the name of its column in the header.
        std::string cell = positional[i];
        // For "B2=temp" eq is 2, the reference is read from "B2" and the column is "temp". Without
        // '=' eq is npos, and substr(0, npos) is the whole text. Later '=' signs belong to the
        // name: "B2=a=b" names the column "a=b".
        std::size_t eq = cell.find('=');
        std::optional<std::string> ref = kv::cli::CanonicalRef(cell.substr(0, eq));
        if (!ref) return fail("'" + positional[i] + "' is not a cell to log (such as B2, or B2=temp to name its column)");
        if (eq != std::string::npos) {
            std::string column = cell.substr(eq + 1);
            if (column.empty()) return fail("'" + positional[i] + "' names no column: give B2=temp, or B2 alone");
            // Stored under the same canonical reference that goes into logCells, so that a cell's
            // name can be looked up from the list. A cell given twice stays twice in the list but
            // has one name, the last one given.
            options.columnNames[*ref] = column;
        }
        options.logCells.push_back(*ref);
    }

    // Comes before the checks on combinations, so "--help --append" still shows the help. An
    // unknown option, a bad value or a malformed cell has already failed by now, with or without
    // --help.
    if (options.help || options.version) return options;
    if (options.checkHelp) {
        if (options.sheet || options.listFunctions || options.listPorts) return fail("--check-help takes nothing else");
        return options;
    }
    // The listings end the parse here, before the checks on logs. Testing the sheet also catches
    // cells, since those can only follow one.
    if (options.listFunctions || options.listPorts) {
        if (options.listFunctions && options.listPorts)
            return fail("--list-functions and --list-ports go one at a time");
        if (options.sheet) return fail("--list-functions and --list-ports take no sheet");
        if (options.everyMs) return fail("--every needs a sheet to calculate");
        return options;
    }
    // These rules are the same for both kinds of log. With neither kind, --append and --overwrite
    // are refused further down, with a message that names what is lacking.
    if (options.capture || options.everyMs) {
        if (options.append && options.csv.empty()) return fail("--append needs --csv FILE: rows are added to a file");
        if (options.overwrite && options.csv.empty())
            return fail("--overwrite needs --csv FILE: it starts that file afresh");
        if (options.append && options.overwrite)
            return fail("--append and --overwrite go one at a time: go on after the old rows, or start afresh");
    }
    // Tested before everyMs because a capture with --ask has both set; the other way round it
    // would be checked as a plain timed log.
    if (options.capture) {
        // --every is allowed beside --capture only as the pace of --ask.
        if (options.everyMs && !options.ask)
            return fail("--capture and --every go one at a time: a capture takes every line as it comes");
        if (!options.sheet) return fail("--capture needs a sheet and its OpenMode cells to capture");
        if (options.logCells.empty()) return fail("--capture needs the OpenMode cells to capture after the sheet");
        // The rows go to standard output unless a file or a database takes them, and there they
        // would mix with the JSON lines. Either --csv or --db is enough to keep the two apart.
        if (options.json && options.csv.empty() && options.db.empty())
            return fail("--json with --capture writes JSON on standard output: give the capture a --csv FILE or --db URL");
    } else if (options.everyMs) {
        if (!options.sheet) return fail("--every needs a sheet and the cells to log");
        if (options.logCells.empty()) return fail("--every needs the cells to log after the sheet");
        if (options.json && options.csv.empty() && options.db.empty())
            return fail("--json with --every writes JSON on standard output: give the log a --csv FILE or --db URL");
    } else {
        // No log was asked for, so each option that only shapes a log is refused with its own
        // message instead of being dropped unnoticed.
        if (!options.logCells.empty()) return fail("cells to log after the sheet need --every MS or --capture");
        if (options.count != 0) return fail("--count needs --every or --capture");
        if (!options.csv.empty()) return fail("--csv needs --every or --capture");
        if (options.append) return fail("--append needs --every (or --capture) and --csv FILE");
        if (options.overwrite) return fail("--overwrite needs --every (or --capture) and --csv FILE");
        if (options.localTime) return fail("--local-time needs --every or --capture");
        if (!options.db.empty()) return fail("--db needs --every or --capture: it stores a log's rows");
    }
    // The options that only serve a database are refused without one. A --db without a log has
    // already failed above.
    if (options.db.empty()) {
        if (!options.table.empty()) return fail("--table needs --db URL: it names the database's table");
        if (!options.station.empty()) return fail("--station needs --db URL: it names this station's rows");
        if (!options.spool.empty()) return fail("--spool needs --db URL: it keeps the rows the database cannot take");
    } else if (options.directives) {
        // Its rows are a sheet's, moved and cleared by the sketch: no table of rows.
        return fail("--protocol directives writes its rows to CSV only: give --db a plain log or capture");
    }
    // Gets the whole Options, and is called whether or not --ask was given; an empty answer lets
    // the parse go on.
    if (std::string problem = AskOptionsProblem(options); !problem.empty()) return fail(problem);
    // Has to run before the checks below: it is what sets options.fields, which the --protocol
    // check tests.
    if (std::string problem = ReadFieldOptions(fieldsSeparator, fieldNames, decimal, &options); !problem.empty())
        return fail(problem);
    // The window needs a log to show, rows that go somewhere other than standard output, and no
    // JSON. "--every 500 --window 10" alone fails, because its rows would be printed on standard
    // output.
    if (options.window != 0 &&
        (!(options.capture || options.everyMs) || (options.csv.empty() && options.db.empty()) || options.json))
        return fail("--window shows a log's last rows on the terminal: give --every or --capture a --csv FILE or --db URL, without --json");
    // options.fields is an optional, so this asks whether fields were given, not what they hold.
    // As with --fields, exactly one cell is wanted.
    if (options.directives && (!options.capture || options.logCells.size() != 1 || options.fields))
        return fail("--protocol directives reads the lines of one port: give --capture one OpenMode cell, without --fields");
    if (options.directives && options.ask)
        return fail("--protocol directives and --ask go one at a time: the sketch sends its lines unasked");
    // Options returned from here keep a rule that callers can build on: with capture or everyMs
    // set there is a sheet and at least one cell in logCells. The earlier returns for help,
    // version, listings and --check-help do not promise this.
    return options;
}

}  // namespace kv::cli
