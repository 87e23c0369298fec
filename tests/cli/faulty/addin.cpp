// A faulty add-in for xlsheet's tests: its XLAUTOOPEN asks the host for the module's file name and
// never hands the text back, as an add-in that forgot its xlFree would. xlsheet must report the
// text at exit, and --strict must make that a failed run.
#include <cstdint>

#include "shell/xlcall.h"

extern "C" __attribute__((visibility("default"))) int16_t XLAUTOOPEN() {
    static XLOPER name;
    XlCallList(xlGetName, &name, 0);
    return 1;
}
