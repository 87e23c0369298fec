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
// documents to calculate again into `documents` (at most `capacity`) and returns their count.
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
