// The Calc front end's bridge: the host library behind a small C interface, which the office's
// add-in component (korvane.py, through ctypes) calls. The add-in is loaded and opened on the first
// call, every call goes through the host as a nested call of a sheet would, and the end of the
// office closes it again with the host's ledger check.
#pragma once

#include <cstdint>

#define KV_CALC_API extern "C" __attribute__((visibility("default")))

// A value crossing the bridge, both ways. `kind` is one of the KV_* codes.
enum : int32_t {
    KV_NIL = 0,      // a result that refers to nothing (never an argument)
    KV_NUM = 1,      // num
    KV_INT = 2,      // num holds the integer (a result only)
    KV_STR = 3,      // len bytes of text, each a character U+0000-U+00FF on the office's side
    KV_BOOL = 4,     // num is 0 or 1
    KV_ERR = 5,      // err is the error code (15 is #VALUE!)
    KV_MISSING = 6,  // an argument left out
};
struct KvValue {
    int32_t kind;
    int32_t err;
    double num;
    uint32_t len;
    char text[256];
};

// Shows one message box to the person (in the office a modal box, or a line of the document's infobar
// for a calculation the person did not start); returns when it is dismissed or shown.
using KvBoxHandler = void (*)(const char* caption, const char* text, uint16_t style);

// While the box handler runs: the driver's reasons told since the box before it in the same call
// (one "device: reason" line each, control bytes escaped), for the office to show under the add-in's
// text; empty when there is none. Each reason goes with one box only, the first after it was told.
KV_CALC_API const char* kv_calc_box_reason();
// The add-in module the first call loads. Called before any call; later calls change nothing once
// the add-in is loaded.
KV_CALC_API void kv_calc_set_addin(const char* path);
// The office's own box, or null for none: boxes are then only written to standard error and to the
// file that KORVANE_BOX_FILE names (which they always are).
KV_CALC_API void kv_calc_set_box_handler(KvBoxHandler handler);
// Calls the function registered under `function` (ASCII case ignored) with `count` arguments and
// writes its value into `result`. Returns 0 when the add-in gave the value, -1 when the bridge gave
// #VALUE! itself (the add-in could not be loaded, the office has ended it, an argument no record can
// carry, or a call that came while another was still running, as from a box's own event loop).
KV_CALC_API int32_t kv_calc_call(const char* function, const KvValue* args, int32_t count, KvValue* result);
// The same, from the document the office numbers `document` (its RuntimeUID; 0 for none): a port its
// OpenMode opens is that document's (calc/document_ports.h). Calls from no document leave ports
// nobody's, as kv_calc_call does.
KV_CALC_API int32_t kv_calc_call_in(int32_t document, const char* function, const KvValue* args, int32_t count,
                                    KvValue* result);
// The document has closed: its ports are closed (the driver's bounded drain), each with a note. When a
// call is running (on this thread, from a box's event loop, or on another) that is done as the call
// ends, or by the next pass of the watch. Returns 1 when it was done now, 0 when it waits.
KV_CALC_API int32_t kv_calc_close_document(int32_t document);
// One pass of the watch of unplugged devices, from any thread (it never calls the add-in, and may
// wait for a network port's trial connection): ports that hung up, devices that are back. Writes the
// documents to calculate again into `documents` (at most `capacity`, each once) and returns their
// count. kv_calc_watch_ports below names the ports themselves.
KV_CALC_API int32_t kv_calc_watch(int32_t* documents, int32_t capacity);
// 1 while a call of the add-in is running (on this thread or another), else 0: a recalculation then
// would have every call refused.
KV_CALC_API int32_t kv_calc_busy();
// The end of the office: XLAUTOCLOSE, unloading, then the ports left open are closed and the ledger is
// checked, every problem reported on standard error ("korvane: ledger: ..."). Returns 1 when the ledger
// was clean (or the add-in was never loaded), 0 otherwise. Later calls give #VALUE!.
KV_CALC_API int32_t kv_calc_close();

// Captures for the recorder: every line a port sends, read from the driver's receive queue by the
// capture alone (host/capture.h, with xlsheet's --capture line splitting: CR, LF and CR LF each end one
// line), each with the milliseconds since the capture began at which its end was read. Lines are cut
// at 255 bytes (such a part comes marked cut), so that each fits a value record.
//
// Opens a capture of the open port `comId`: a handle, or -1 (the add-in is not open, the port is not).
KV_CALC_API int32_t kv_calc_capture_open(int32_t comId);
// Reads what the port holds now: the count of lines waiting, or -1 once the port ended (the sheet
// closed it, or it hung up) and every line was taken. 0 too while a call of the add-in runs.
KV_CALC_API int32_t kv_calc_capture_poll(int32_t handle);
// The oldest waiting line: its text into *line (KV_STR), its time into *ms, 1 into *cut for a part
// cut at the limit or ended by the capture's end. Returns 1, or 0 when none waits.
KV_CALC_API int32_t kv_calc_capture_next(int32_t handle, KvValue* line, double* ms, int32_t* cut);
// The most bytes the port's receive queue held at one read, and what it holds now.
KV_CALC_API int32_t kv_calc_capture_queued(int32_t handle, int32_t* most, int32_t* now);
// Ends a capture: what came after the last line end waits as a line of its own, for
// kv_calc_capture_next; kv_calc_capture_close then forgets the handle.
KV_CALC_API void kv_calc_capture_finish(int32_t handle);
KV_CALC_API void kv_calc_capture_close(int32_t handle);

// ----- Replays: a document's relative recordings -----
// The folder the document `document` is saved in, as a path ("" while it was never saved): the
// relative PATH of a replay://PATH its OpenMode names is read from there (no other device name
// changes). Told before each OpenMode, so that a document saved elsewhere reads from its new folder;
// a document never told reads from the office's working directory.
KV_CALC_API void kv_calc_document_folder(int32_t document, const char* folder);
// --- Recalculations that leave ports alone ---
// A port whose OpenMode cell is to be calculated again, with the cells that depend on it: it hung
// up, or its device is back. `comId` is the ComID the cell shows, or showed before the port hung up.
struct KvRecalculation {
    int32_t document;
    int32_t comId;
};
// One pass of the watch, as kv_calc_watch, naming each port (at most `capacity`); returns the count.
KV_CALC_API int32_t kv_calc_watch_ports(KvRecalculation* ports, int32_t capacity);
// What the office calls the document `document` (its title): the reason of a device already open in
// this program names the document whose port holds it ("as port 0 of the document meter.ods").
KV_CALC_API void kv_calc_name_document(int32_t document, const char* name);
// The OpenMode cell of `document` that showed the port `comId` has opened another device, and no
// cell of the document shows the port any more: it is closed as the document's close closes it (the
// driver's bounded drain), with a note. Returns 1 when it was closed, 0 when the document holds no
// such port, -1 when a call of the add-in is running (nothing done: try again after it).
KV_CALC_API int32_t kv_calc_release_port(int32_t document, int32_t comId);
// --- Streams: fields, asking, the loggers' protocol --------------------------------------------------
// The recorder's line modes, with the same host code as xlsheet's --capture --fields, --ask and
// --protocol directives: the recorder hands over the lines its capture took and writes what comes
// back. Handles are the recorder's own, used on the office's main thread.

// The milliseconds since the capture began, on the clock of its lines' times; -1 for no capture.
KV_CALC_API double kv_calc_capture_now(int32_t handle);
// Writes `size` bytes to the open port `comId` as they are (no escapes): the count the port took, or
// -1 (the add-in is not open, the port is not, or a call of the add-in is running).
KV_CALC_API int32_t kv_calc_port_write(int32_t comId, const char* data, int32_t size);

// Fields (host/fields.h). `separator`: ",", ";", "tab", "spaces" or "auto"; `names`: the columns'
// names, each ended by a LF, or empty. Returns a handle, or -1 with why in *problem (KV_STR).
KV_CALC_API int32_t kv_calc_fields_open(const char* separator, int32_t decimalComma, const char* names,
                                        KvValue* problem);
KV_CALC_API void kv_calc_fields_add(int32_t handle, const KvValue* line);
// Settles the header with the lines seen so far.
KV_CALC_API void kv_calc_fields_settle(int32_t handle);
// 1 once the header is settled (then *used: the separator's name; *labels: 1 when the first line was
// the instrument's labels; *failed: 1 when auto found no separator), else 0 (then *labels: 1 when
// the first line may be labels, so that one line more is needed).
KV_CALC_API int32_t kv_calc_fields_state(int32_t handle, KvValue* used, int32_t* labels, int32_t* failed);
// The header's column `index` into *name ("field 3 (g)"); returns the count of columns.
KV_CALC_API int32_t kv_calc_fields_header(int32_t handle, int32_t index, KvValue* name);
// Takes the oldest row ready: its line's number into *line, its note into *note; returns its count of
// fields + 1, or 0 when no row is ready. Its fields are then read with kv_calc_fields_field.
KV_CALC_API int32_t kv_calc_fields_next(int32_t handle, double* line, KvValue* note);
// Field `index` of the row taken last: its text as received into *text, and for a number its value
// into *value and its unit into *unit. Returns 1 for a number, 0 for a text, -1 for no such field.
KV_CALC_API int32_t kv_calc_fields_field(int32_t handle, int32_t index, KvValue* text, double* value, KvValue* unit);
KV_CALC_API void kv_calc_fields_close(int32_t handle);

// Asking (host/asking.h), at a pace of `everyMs`: a handle.
KV_CALC_API int32_t kv_calc_ask_open(int32_t everyMs);
// A line of the asked port, with its time and cut mark; `note`: what is known of it already (one that
// waited before the start), or null.
KV_CALC_API void kv_calc_ask_line(int32_t handle, const KvValue* line, double ms, int32_t cut, const char* note);
// At `nowMs` on the capture's clock: 1 when a query is due, which the caller sends (SendCom) and tells
// with kv_calc_ask_sent (`sent` 0: it failed), 0 when none is.
KV_CALC_API int32_t kv_calc_ask_due(int32_t handle, double nowMs);
KV_CALC_API void kv_calc_ask_sent(int32_t handle, double nowMs, int32_t sent);
// The oldest row: its line (empty for a lineless row), time, cut mark, note and whether it is lineless.
// Returns 1, or 0 when none waits.
KV_CALC_API int32_t kv_calc_ask_row(int32_t handle, KvValue* line, double* ms, int32_t* cut, KvValue* note,
                                    int32_t* lineless);
KV_CALC_API void kv_calc_ask_close(int32_t handle);

// The loggers' protocol (host/directives.h). What a line did, as kv_calc_directives_take gives it:
enum : int32_t {
    KV_DIRECTIVE_ROW = 0,        // DATA: the values went into the row
    KV_DIRECTIVE_LABELS = 1,     // LABEL: the values are row 1
    KV_DIRECTIVE_CLEARED = 2,    // CLEARDATA
    KV_DIRECTIVE_TIMER = 3,      // RESETTIMER
    KV_DIRECTIVE_ROW_SET = 4,    // ROW,SET
    KV_DIRECTIVE_CELL_SET = 5,   // CELL,SET: values[0] into the cell at row, column
    KV_DIRECTIVE_ANSWER = 6,     // ROW,GET or CELL,GET: sent back on the port already
    KV_DIRECTIVE_MESSAGE = 7,    // MSG: the note's text is to be shown
    KV_DIRECTIVE_NONE = 8,       // a line of no directive
    KV_DIRECTIVE_SKIPPED = 9,    // unknown or malformed: nothing changed
};
// Reads the text of a cell (1-based) of the log's sheet for CELL,GET into *text and returns 1, or 0
// for the cell as the directives left it.
using KvCellReader = int32_t (*)(uint32_t row, uint32_t column, KvValue* text);
// The wall-clock time of ms 0 (TIME and DATE, in local time) and the reader of the log's sheet.
KV_CALC_API int32_t kv_calc_directives_open(double startUnixMs, KvCellReader reader);
// Takes a line of the port `comId`, which came `ms` after the start; an answer goes back on that port
// at once, CR LF at its end. Returns the kind, with the step kept for the calls below.
KV_CALC_API int32_t kv_calc_directives_take(int32_t handle, const KvValue* line, double ms, int32_t comId);
// The step taken last: the row it wrote (or whose cell it set), the cell's column, the note of its row
// in the full log (what it did, an answer's too), and the text to show for a MSG; returns its count of
// values.
KV_CALC_API int32_t kv_calc_directives_step(int32_t handle, uint32_t* row, uint32_t* column, KvValue* note,
                                            KvValue* message);
// Value `index` of the step taken last into *text; a number without a unit also into *value. Returns
// 1 for a number, 0 for a text, -1 for no such value.
KV_CALC_API int32_t kv_calc_directives_value(int32_t handle, int32_t index, KvValue* text, double* value);
KV_CALC_API void kv_calc_directives_close(int32_t handle);
// --- Data out ----------------------------------------------------------------------------------------
// A number as the host writes it in its general format (host/host.h FormatGeneral: "21.5", "3",
// "1E+20"), for the lines the recorder sends from cells: the same text SendCom of the number gives.
// Writes at most `capacity` - 1 bytes and a NUL into `out`; returns the length written.
KV_CALC_API int32_t kv_calc_format_general(double number, char* out, int32_t capacity);
// The ports panel: every port the open documents hold, and those they held and closed, one line
// each, its fields separated by tabs: the document (as kv_calc_call_in numbers it), the ComID (-1
// for none), the device as the mode text names it, the mode text, the state (open; away: hung up,
// or closed and looked for; closed), the bytes read from it and written to it since it opened, the
// bytes waiting in its receive queue and the queue's size, the last box of a call on it ("caption:
// text"), the driver's reason that came with that box (else the driver's last reason about the
// device, such as a hang-up or a full queue), and "capture" when a capture reads it.
// Control bytes, tabs among them, are escaped (\xHH). Writes at most capacity - 1 bytes and a NUL
// into `out` and returns the whole text's length (asked again with more room when larger), or -1
// while a call of the add-in runs.
KV_CALC_API int32_t kv_calc_ports(char* out, int32_t capacity);
