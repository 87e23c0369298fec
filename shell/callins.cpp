// The call-ins by which the host opens, closes, registers, adds, removes and describes the add-in,
// and FunctionTable, from which every registration is made.
#include "shell/callins.h"

#include <cstring>

#include "platform/memory.h"
#include "platform/user.h"
#include "shell/hostcalls.h"

namespace {

constexpr int FunctionCount = 13;
constexpr int TextsPerFunction = 7;
enum Column { Procedure, TypeText, FunctionText, ArgumentText, MacroType, Category, ShortcutText };

// The seven texts of one row, each a buffer of its own: a blank placeholder that LibraryInit turns
// into the length byte, the text, and the literal's NUL.
#define KV_FUNCTION_TEXTS(row, procedure, typeText, functionText, argumentText)     \
    unsigned char row##Procedure[] = " " procedure;                                  \
    unsigned char row##TypeText[] = " " typeText;                                    \
    unsigned char row##FunctionText[] = " " functionText;                            \
    unsigned char row##ArgumentText[] = " " argumentText;                            \
    unsigned char row##MacroType[] = " 1";                                           \
    unsigned char row##Category[] = " RS232 Communication";                          \
    unsigned char row##ShortcutText[] = " ";
#define KV_FUNCTION_ROW(row)                                                                  \
    { row##Procedure, row##TypeText, row##FunctionText, row##ArgumentText, row##MacroType, \
      row##Category, row##ShortcutText }

KV_FUNCTION_TEXTS(OpenMode, "OpenMode", "RR", "OpenMode", "ModeString")
KV_FUNCTION_TEXTS(CloseCom, "CloseCom", "RR", "CloseCom", "ComID")
KV_FUNCTION_TEXTS(SendCom, "SendCom", "RRR", "SendCom", "ComID,Str")
KV_FUNCTION_TEXTS(ReadCom, "ReadCom", "RRR", "ReadCom", "ComID,N")
KV_FUNCTION_TEXTS(ReadComLine, "ReadComLine", "RRR", "ReadComLine", "ComID,N")
KV_FUNCTION_TEXTS(SendFromFile, "SendFromFile", "RRR", "SendFromFile", "ComID,File")
KV_FUNCTION_TEXTS(ReadToFile, "ReadToFile", "RRRR", "ReadToFile", "ComID,File,N")
KV_FUNCTION_TEXTS(SetEOLChar, "SetEOLChar", "RR", "SetEOLChar", "Char")
KV_FUNCTION_TEXTS(ComTimeOut, "ComTimeOut", "RR", "ComTimeOut", "MilliSec")
KV_FUNCTION_TEXTS(FlushInQue, "FlushInQue", "RR", "FlushInQue", "ComID")
KV_FUNCTION_TEXTS(FlushOutQue, "FlushOutQue", "RR", "FlushOutQue", "ComID")
KV_FUNCTION_TEXTS(cbInQue, "cbInQue", "RR", "cbInQue", "ComID")
KV_FUNCTION_TEXTS(cbOutQue, "cbOutQue", "RR", "cbOutQue", "ComID")

unsigned char* FunctionTable[FunctionCount][TextsPerFunction] = {
    KV_FUNCTION_ROW(OpenMode),     KV_FUNCTION_ROW(CloseCom),    KV_FUNCTION_ROW(SendCom),
    KV_FUNCTION_ROW(ReadCom),      KV_FUNCTION_ROW(ReadComLine), KV_FUNCTION_ROW(SendFromFile),
    KV_FUNCTION_ROW(ReadToFile),   KV_FUNCTION_ROW(SetEOLChar),  KV_FUNCTION_ROW(ComTimeOut),
    KV_FUNCTION_ROW(FlushInQue),   KV_FUNCTION_ROW(FlushOutQue), KV_FUNCTION_ROW(cbInQue),
    KV_FUNCTION_ROW(cbOutQue),
};

#undef KV_FUNCTION_ROW
#undef KV_FUNCTION_TEXTS

XLOPER OpenDllName;
XLOPER RegisterDllName;
XLOPER RegisterResult;
XLOPER ManagerAction;
XLOPER ManagerInfoResult;

// The add-in manager's long name, with its length byte (19) already in place.
unsigned char AddinLongName[] = "\x13" "RS232 Communication";

// The alerts, each behind its blank placeholder byte.
const char AddAlertFormat[] = " Thank you for choosing BRENNOCK's KORVANE.XLL\n built on %s at %s by Tolvar";
unsigned char RemoveAlertText[] = " Thank you for using BRENNOCK's\nKORVANE.XLL";

// 0 when the two counted strings are equal with A to Z folded to a to z, 1 otherwise. Only ASCII
// letters fold: a byte from 128 up is compared as it is.
int NamesEqualNoCase(const unsigned char* tableText, const unsigned char* name) {
    if (tableText[0] != name[0]) return 1;
    for (int i = 1; i <= tableText[0]; ++i) {
        unsigned char a = tableText[i];
        unsigned char b = name[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        if (a != b) return 1;
    }
    return 0;
}

// The library's file name, asked of the host into `name`. The record is cleared first: a host that
// writes nothing must not leave the text of an earlier call (handed back already) to pass for this
// call's. true only when the host wrote a text.
bool GetDllName(XLOPER* name) {
    std::memset(name, 0, sizeof(XLOPER));
    CallHost(xlGetName, name, 0);
    return name->xltype == xltypeStr;
}

}  // namespace

int16_t LibraryInit(uint16_t, uint16_t, uint16_t, const char*) {
    for (auto& row : FunctionTable) {
        for (unsigned char* text : row) {
            text[0] = static_cast<unsigned char>(lstrlen(reinterpret_cast<const char*>(text + 1)) & 0xFF);
        }
    }
    return 1;
}

// Without the library's name nothing can be registered: the host is asked for nothing more.
XLEXPORT int16_t XLAUTOOPEN() {
    if (!GetDllName(&OpenDllName)) return 1;
    for (auto& row : FunctionTable) {
        XLOPER* procedure = NewTempText(row[Procedure]);
        XLOPER* typeText = NewTempText(row[TypeText]);
        XLOPER* functionText = NewTempText(row[FunctionText]);
        XLOPER* argumentText = NewTempText(row[ArgumentText]);
        XLOPER* macroType = NewTempText(row[MacroType]);
        XLOPER* category = NewTempText(row[Category]);
        XLOPER* shortcutText = NewTempText(row[ShortcutText]);
        CallHost(xlfRegister, nullptr, 8, &OpenDllName, procedure, typeText, functionText, argumentText,
                 macroType, category, shortcutText);
    }
    CallHost(xlFree, nullptr, 1, &OpenDllName);
    return 1;
}

XLEXPORT int16_t XLAUTOCLOSE() {
    for (auto& row : FunctionTable) CallHost(xlfSetName, nullptr, 1, NewTempText(row[FunctionText]));
    return 1;
}

XLEXPORT XLOPER* XLAUTOREGISTER(XLOPER* procedure) {
    SetErrorResult(&RegisterResult);
    // Only a text names a procedure: anything else has no counted string to compare.
    if (procedure->xltype != xltypeStr) return &RegisterResult;
    const unsigned char* name = procedure->val.str;
    for (auto& row : FunctionTable) {
        if (NamesEqualNoCase(row[Procedure], name) != 0) continue;
        if (!GetDllName(&RegisterDllName)) break;  // RegisterResult stays #VALUE!
        XLOPER* procedureText = NewTempText(row[Procedure]);
        XLOPER* typeText = NewTempText(row[TypeText]);
        XLOPER* functionText = NewTempText(row[FunctionText]);
        XLOPER* argumentText = NewTempText(row[ArgumentText]);
        XLOPER* macroType = NewTempText(row[MacroType]);
        XLOPER* category = NewTempText(row[Category]);
        XLOPER* shortcutText = NewTempText(row[ShortcutText]);
        CallHost(xlfRegister, &RegisterResult, 8, &RegisterDllName, procedureText, typeText, functionText,
                 argumentText, macroType, category, shortcutText);
        CallHost(xlFree, nullptr, 1, &RegisterDllName);
        break;
    }
    return &RegisterResult;
}

XLEXPORT int16_t XLAUTOADD() {
    // The placeholder leads the format, so it leads the formatted text too, ready for its length.
    char alert[256];
    wsprintf(alert, AddAlertFormat, __DATE__, __TIME__);
    XLOPER* text = NewTempText(reinterpret_cast<unsigned char*>(alert));
    XLOPER* information = NewTempInteger(2);
    CallHost(xlcAlert, nullptr, 2, text, information);
    return 1;
}

XLEXPORT int16_t XLAUTOREMOVE() {
    XLOPER* text = NewTempText(RemoveAlertText);
    XLOPER* information = NewTempInteger(2);
    CallHost(xlcAlert, nullptr, 2, text, information);
    return 1;
}

// The action is converted into ManagerAction, which is never cleared: when the host writes nothing,
// the action of the previous call decides.
XLEXPORT XLOPER* XLADDINMANAGERINFO(XLOPER* action) {
    CallHost(xlCoerce, &ManagerAction, 2, action, NewTempInteger(xltypeInt));
    if (ManagerAction.val.w == 1) {
        ManagerInfoResult.xltype = xltypeStr;  // static text: no xlbitDLLFree, no XLAUTOFREE
        ManagerInfoResult.val.str = AddinLongName;
    } else {
        SetErrorResult(&ManagerInfoResult);
    }
    return &ManagerInfoResult;
}
