// xlsheet's command line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/fields.h"

namespace kv::cli {

struct Options {
    bool json = false;
    bool add = false;
    bool remove = false;
    bool strict = false;
    bool quiet = false;  // no advice on standard error (or as JSON notes)
    bool listFunctions = false;
    bool listPorts = false;
    bool help = false;
    bool version = false;
    bool checkHelp = false;  // build step: every registered function and argument has its help line
    std::string addin;  // empty: korvane.xll beside the xlsheet binary
    std::vector<std::pair<std::string, std::string>> ports;  // --port NAME=DEVICE, in order
    std::optional<std::string> sheet;                        // "-": standard input

    // Logging: --every MS [--count N] [--csv FILE] SHEET CELL...
    std::optional<uint32_t> everyMs;
    uint64_t count = 0;  // rows to write; 0: until Ctrl-C
    std::string csv;     // empty: standard output
    bool append = false;  // --append: rows go after those of an existing --csv FILE
    bool overwrite = false;  // --overwrite: an existing --csv FILE is started afresh
    std::vector<std::string> logCells;  // canonical references
    std::map<std::string, std::string> columnNames;  // "A2=temp": the header names A2's column temp
    bool localTime = false;  // --local-time: the time column in local time (UTC by default)
    // --capture: the CELLs are OpenMode cells, and every line their ports send becomes a row.
    bool capture = false;
    // --fields SEP [--names A,B,...] [--decimal ,]: each captured line split into fields, columns of
    // their own after the line's.
    std::optional<kv::host::FieldOptions> fields;
    // --ask TEXT --every MS: the capture sends TEXT at that pace and takes each answer (capture_ask.h).
    std::optional<std::string> ask;
    // --protocol directives: each captured line read as the loggers' line protocol.
    bool directives = false;
    // --window N: a log's or capture's last N rows shown in place on the terminal (0: none).
    uint32_t window = 0;
    // --db URL [--table NAME] [--station NAME] [--spool PATH]: the rows also go to a database
    // (dblog.h); empty: none.
    std::string db;
    std::string table;
    std::string station;
    std::string spool;
    // Test aid: the spool grows to at most this many pages (it fills).
    uint32_t testSpoolPages = 0;

    // Test aid: a clock that starts at `start` ms, moves `step` ms at every reading, and jumps
    // forward instead of sleeping when a wait idles.
    std::optional<std::pair<uint32_t, uint32_t>> testClock;
    // Test aid: --list-ports reads /dev, /sys and /proc under this folder (a fake machine).
    std::string testRoot;
};

// Reads the arguments after the program name. nullopt with *error set on a usage error.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error);

// The text of --help.
std::string UsageText();

}  // namespace kv::cli
