// The call-backs: what the host answers to each function number an add-in asks for.
#include "host/impl.h"

namespace kv::host {

namespace {

// AnswerRegister fills this many texts and passes texts[0] to texts[7] to Registration one by one,
// so the two change together. Arguments past the eighth are not looked at.
constexpr std::size_t kRegisterTexts = 8;

// xlbitDLLFree is masked off because a text that carries the flag is still a text. Null means the
// record holds some other type.
const unsigned char* TextPointer(const XLOPER& record) {
    return (record.xltype & ~xlbitDLLFree) == xltypeStr ? record.val.str : nullptr;
}

// Writes the value into the record. false, with nothing written, when a text cannot be had (the
// host's texts fail in turn under the platform's fail-the-Nth hook, as memory blocks do).
bool WriteValue(XLOPER* result, const Value& v, Ledger& ledger, const char* origin) {
    switch (v.kind) {
        case Value::Kind::Num:
            result->val.num = v.num;
            result->xltype = xltypeNum;
            break;
        case Value::Kind::Int:
            result->val.w = v.integer;
            result->xltype = xltypeInt;
            break;
        case Value::Kind::Str: {
            // The text is fetched before the record is touched, which leaves the record whole on
            // failure. The record carries the ledger's own pointer, since AnswerFree hands that
            // pointer back to the ledger.
            unsigned char* text = ledger.HandOut(v.str, origin);
            if (text == nullptr) return false;
            result->val.str = text;
            result->xltype = xltypeStr;
            break;
        }
        case Value::Kind::Bool:
            result->val.xbool = v.boolean ? 1 : 0;
            result->xltype = xltypeBool;
            break;
        case Value::Kind::Err:
            result->val.w = v.err;
            result->xltype = xltypeErr;
            break;
        case Value::Kind::Nil: result->xltype = xltypeNil; break;
        case Value::Kind::Missing: result->xltype = xltypeMissing; break;
    }
    return true;
}

// The second argument is itself a record, whose integer is the type word wanted.
int16_t AnswerCoerce(Host::Impl& host, XLOPER* result, int16_t count, XLOPER** args) {
    if (count != 2) return xlretInvCount;
    if (args[0] == nullptr || args[1] == nullptr) return xlretInvXloper;
    Decoded source = Decode(*args[0]);
    Decoded type = Decode(*args[1]);
    if (!source.valid || !type.valid || type.value.kind != Value::Kind::Int) return xlretInvXloper;
    Wanted wanted;
    // Exactly one type may be asked for: xltypeNum | xltypeStr is 3, which matches no case and
    // gives xlretFailed.
    switch (static_cast<uint16_t>(type.value.integer)) {
        case xltypeNum: wanted = Wanted::Number; break;
        case xltypeStr: wanted = Wanted::Text; break;
        case xltypeInt: wanted = Wanted::Integer; break;
        default: return xlretFailed;
    }
    // A reference is first replaced by the value of its cell; one with no entry comes from Cell as
    // Nil, and Coerce decides about that.
    auto converted = Coerce(source.ref ? host.Cell(*source.ref) : source.value, wanted);
    if (!converted) return xlretFailed;  // and the result record is left as it was
    // With no result record the conversion has still been tried, so the return code tells whether
    // it works.
    if (result != nullptr && !WriteValue(result, *converted, host.ledger, "xlCoerce")) return xlretFailed;
    return xlretSuccess;
}

int16_t AnswerFree(Host::Impl& host, int16_t count, XLOPER** args) {
    if (count < 1) return xlretInvCount;
    // All pointers are checked before any text is taken back: with a null third argument, the
    // first two texts stay handed out.
    for (int i = 0; i < count; ++i) {
        if (args[i] == nullptr) return xlretInvXloper;
    }
    for (int i = 0; i < count; ++i) {
        // A record that holds no text owns nothing the host could take back.
        if ((args[i]->xltype & ~xlbitDLLFree) != xltypeStr) continue;
        host.ledger.TakeBack(TextPointer(*args[i]),
                             "xlFree (call-back " + std::to_string(host.callCount) + ")");
    }
    return xlretSuccess;
}

// A null pointer among the texts ends the call with xlretInvXloper, but an argument of the wrong
// type goes on to the registry as a refusal.
int16_t AnswerRegister(Host::Impl& host, XLOPER* result, int16_t count, XLOPER** args) {
    if (count < 1) return xlretInvCount;
    std::string texts[kRegisterTexts];
    bool wellFormed = true;
    // With three arguments, texts[3] to texts[7] stay empty, just as for arguments given as
    // Missing.
    for (std::size_t i = 0; i < kRegisterTexts && i < static_cast<std::size_t>(count); ++i) {
        if (args[i] == nullptr) return xlretInvXloper;
        Decoded d = Decode(*args[i]);
        if (d.valid && d.value.kind == Value::Kind::Str) {
            texts[i] = d.value.str;
        } else if (!d.valid || d.ref || d.value.kind != Value::Kind::Missing) {
            wellFormed = false;  // an argument left out is an empty text; anything else is wrong
        }
    }
    Registration r{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], texts[7], 0};
    double id =
        wellFormed ? host.registry.Register(std::move(r), host.module) : host.registry.Refuse(std::move(r));
    if (result != nullptr) {
        // An id of 0 becomes #VALUE! in the record while the call-back still returns xlretSuccess,
        // so the record alone tells the add-in that nothing was registered.
        Value answer = id != 0 ? Value::Number(id) : Value::Error(xlerrValue);
        // WriteValue fails only for a text, and this answer is a number or an error, so its return
        // value is not needed.
        WriteValue(result, answer, host.ledger, "xlfRegister");
    }
    return xlretSuccess;
}

// Success means the request was understood; whether RemoveName removed anything is told by the
// boolean in the record.
int16_t AnswerSetName(Host::Impl& host, XLOPER* result, int16_t count, XLOPER** args) {
    if (count == 2) return xlretFailed;  // defining a name with a value: no add-in here needs it
    if (count != 1) return xlretInvCount;
    if (args[0] == nullptr) return xlretInvXloper;
    Decoded name = Decode(*args[0]);
    if (!name.valid || name.value.kind != Value::Kind::Str) return xlretInvXloper;
    bool removed = host.registry.RemoveName(name.value.str);
    if (result != nullptr) WriteValue(result, Value::Boolean(removed), host.ledger, "xlfSetName");
    return xlretSuccess;
}

int16_t AnswerAlert(Host::Impl& host, XLOPER* result, int16_t count, XLOPER** args) {
    if (count < 1 || count > 2) return xlretInvCount;
    for (int i = 0; i < count; ++i) {
        if (args[i] == nullptr) return xlretInvXloper;
    }
    Decoded message = Decode(*args[0]);
    if (!message.valid || message.value.kind != Value::Kind::Str) return xlretInvXloper;
    Alert alert{message.value.str, 2};  // an information alert unless told otherwise
    if (count == 2) {
        Decoded type = Decode(*args[1]);
        // A reference is not looked up in the cells here but refused, unlike in AnswerCoerce.
        auto asInteger = type.valid && !type.ref ? Coerce(type.value, Wanted::Integer) : std::nullopt;
        if (!asInteger) return xlretInvXloper;
        // A type given as Missing keeps the default of 2, whatever integer Coerce made of it.
        if (type.value.kind != Value::Kind::Missing) alert.type = asInteger->integer;
    }
    // The alert is kept in the list before the presenter runs, so it is already there while being
    // shown. The answer is TRUE whatever the presenter does.
    host.alerts.push_back(alert);
    host.alertPresenter(alert);
    if (result != nullptr) WriteValue(result, Value::Boolean(true), host.ledger, "xlcAlert");
    return xlretSuccess;
}

}  // namespace

// Each call-back is counted before it is examined, refused ones and unknown numbers included.
// Recording has to come before the dispatch: xlFree takes its texts out of the ledger, where
// Record still needs to find them.
int16_t Host::Impl::Answer(int16_t function, XLOPER* result, int16_t count, XLOPER** args) {
    ++callCount;
    if (recordCalls) Record(function, result, count, args);

    switch (function) {
        case xlCoerce: return AnswerCoerce(*this, result, count, args);
        case xlFree: return AnswerFree(*this, count, args);
        case xlGetName:
            if (count != 0) return xlretInvCount;
            // A record's text has its length in a single byte, so a path of 256 bytes could not be
            // given whole.
            if (!module.Loaded() || module.Path().size() > 255) return xlretFailed;
            if (result != nullptr && !WriteValue(result, Value::Text(module.Path()), ledger, "xlGetName")) {
                return xlretFailed;
            }
            return xlretSuccess;
        case xlGetHwnd:
            if (count != 0) return xlretInvCount;
            if (result != nullptr) {
                // An integer record has room for 16 bits, so no more than the low word of the
                // handle is given.
                WriteValue(result, Value::Integer(static_cast<int16_t>(kMainWindow)), ledger, "xlGetHwnd");
            }
            return xlretSuccess;
        case xlfRegister: return AnswerRegister(*this, result, count, args);
        case xlfSetName: return AnswerSetName(*this, result, count, args);
        case xlcAlert: return AnswerAlert(*this, result, count, args);
    }
    return xlretInvXlfn;
}

// Keeps whether a result record was passed, not what was answered, since this runs before the
// answer exists.
void Host::Impl::Record(int16_t function, const XLOPER* result, int16_t count, XLOPER** args) {
    HostCall call{function, result != nullptr, {}};
    for (int i = 0; i < count; ++i) {
        if (args[i] == nullptr) {
            call.args.push_back(Value::Text("null"));
        } else if (function == xlFree && TextPointer(*args[i]) != nullptr) {
            // A text handed back is read from the ledger: one the host never gave (or freed
            // already) may point anywhere, so it is not read at all.
            const std::string* text = ledger.Find(TextPointer(*args[i]));
            call.args.push_back(text != nullptr ? Value::Text(*text) : Value::Text("text:not-handed-out"));
        } else {
            call.args.push_back(Describe(*args[i]));
        }
    }
    calls.push_back(std::move(call));
}

Value Host::Impl::Cell(CellRef ref) const {
    // Looking a cell up with find adds no entry, so asking for an empty cell leaves the sheet as
    // it was.
    auto it = cells.find({ref.row, ref.col});
    return it == cells.end() ? Value::Nil() : it->second;
}

}  // namespace kv::host
