// The recorder's line modes over the bridge (bridge.h, "Streams"): handles to the host's field
// splitter, asking pairing and directive sheet, which the recorder feeds with its capture's lines.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calc/bridge.h"
#include "host/asking.h"
#include "host/directives.h"
#include "host/fields.h"
#include "host/values.h"

namespace kv::calc {

namespace {

// Text longer than the buffer is cut to one byte less than its size, and the memset leaves the
// zero that ends it. A null `out` is skipped, which lets callers of the entries below leave out
// results they don't want.
void PackText(std::string_view text, KvValue* out) {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof *out);
    out->kind = KV_STR;
    out->len = static_cast<uint32_t>(std::min<std::size_t>(text.size(), sizeof out->text - 1));
    std::memcpy(out->text, text.data(), out->len);
}

// A null value, or one that is not a text, reads as empty. The caller's `len` is capped at the
// buffer, so a wrong length cannot make the copy read past the array.
std::string Text(const KvValue* value) {
    if (value == nullptr || value->kind != KV_STR) return "";
    return std::string(value->text, std::min<std::size_t>(value->len, sizeof value->text - 1));
}

// Zero, negative numbers and NaN all fail the comparison and give 0; casting a negative double to
// an unsigned type would be undefined. Fractions are dropped: 12.9 gives 12.
uint64_t Ms(double ms) { return ms > 0 ? static_cast<uint64_t>(ms) : 0; }

// Handles of one kind of record. The recorder uses them on the office's main thread; the lock keeps a
// stray call from another thread from tearing the table.
template <typename T>
class Handles {
public:
    // Handles count up from 0 and a removed one is not given out again, so a stale handle finds
    // nothing instead of another caller's record. It also leaves -1 free for the open calls to
    // report failure.
    int32_t Add(std::unique_ptr<T> item) {
        std::lock_guard lock(mutex_);
        items_[next_] = std::move(item);
        return next_++;
    }
    // The lock covers only the lookup. The pointer is used after it is released, so the handle
    // must not be removed while a call is still working on its record.
    T* Find(int32_t handle) {
        std::lock_guard lock(mutex_);
        auto it = items_.find(handle);
        return it == items_.end() ? nullptr : it->second.get();
    }
    void Remove(int32_t handle) {
        std::lock_guard lock(mutex_);
        items_.erase(handle);
    }

private:
    std::mutex mutex_;
    std::map<int32_t, std::unique_ptr<T>> items_;
    int32_t next_ = 0;
};

// Taking a row and reading its fields are separate calls, so the row has to be kept here between
// them.
struct Fields {
    explicit Fields(kv::host::FieldOptions options) : splitter(std::move(options)) {}
    kv::host::FieldSplitter splitter;
    kv::host::FieldRow row;  // the row taken last
};

// `rows` is a queue: the pairing is handed it to put rows in, and kv_calc_ask_row gives them out
// from index `taken`. `taken` must not pass rows.size(), so nothing else may shorten the vector.
struct Asking {
    explicit Asking(uint32_t everyMs) : pairing(everyMs, 0) {}
    kv::host::AskPairing pairing;
    std::vector<kv::host::CaptureRow> rows;
    std::size_t taken = 0;  // rows given out of `rows`
};

// With a null reader the sheet is given no way to read cells; lines can still be taken.
struct Directives {
    Directives(double startUnixMs, KvCellReader reader) : sheet({static_cast<int64_t>(startUnixMs), true}) {
        if (reader == nullptr) return;
        // The lambda keeps the plain function pointer, so the callback must stay callable until
        // the handle is closed. A result other than 1 means no value, while a 1 with something
        // that is not a text reads as an empty string.
        sheet.SetReader([reader](uint32_t r, uint32_t c) -> std::optional<std::string> {
            KvValue text{};
            if (reader(r, c, &text) != 1) return std::nullopt;
            return Text(&text);
        });
    }
    kv::host::DirectiveSheet sheet;
    kv::host::DirectiveStep step;  // the step taken last
    std::string note;
    // cell->col + 1 of the cell a CellSet step names, which leaves 0 to mean that the step has no
    // column.
    uint32_t column = 0;
};

// The table is made on first use and is not freed, so a call that comes while the process is
// shutting down still finds it. The same holds for the two tables below.
Handles<Fields>& FieldHandles() {
    static auto* handles = new Handles<Fields>;
    return *handles;
}
Handles<Asking>& AskHandles() {
    static auto* handles = new Handles<Asking>;
    return *handles;
}
Handles<Directives>& DirectiveHandles() {
    static auto* handles = new Handles<Directives>;
    return *handles;
}

// A field or a directive's value: 1 for a number (its value and unit given), 0 for a text.
int32_t PackField(const kv::host::Field& field, KvValue* text, double* value, KvValue* unit) {
    // Text and unit are written for both kinds of field, but `value` only for a number: after a
    // result of 0 the caller's double still holds what it held before.
    PackText(field.text, text);
    PackText(field.unit, unit);
    if (field.number && value != nullptr) *value = field.value;
    return field.number ? 1 : 0;
}

using Kind = kv::host::DirectiveStep::Kind;
// kv_calc_directives_take returns the host's kind by a plain cast, so the two enums must agree
// number by number. A kind added to the host needs its own line here, or a mismatch would go
// unnoticed.
static_assert(static_cast<int32_t>(Kind::Row) == KV_DIRECTIVE_ROW && static_cast<int32_t>(Kind::Labels) == KV_DIRECTIVE_LABELS &&
              static_cast<int32_t>(Kind::Cleared) == KV_DIRECTIVE_CLEARED &&
              static_cast<int32_t>(Kind::TimerReset) == KV_DIRECTIVE_TIMER &&
              static_cast<int32_t>(Kind::RowSet) == KV_DIRECTIVE_ROW_SET &&
              static_cast<int32_t>(Kind::CellSet) == KV_DIRECTIVE_CELL_SET &&
              static_cast<int32_t>(Kind::Answer) == KV_DIRECTIVE_ANSWER &&
              static_cast<int32_t>(Kind::Message) == KV_DIRECTIVE_MESSAGE &&
              static_cast<int32_t>(Kind::NotDirective) == KV_DIRECTIVE_NONE &&
              static_cast<int32_t>(Kind::Skipped) == KV_DIRECTIVE_SKIPPED,
              "the bridge's directive kinds are the host's");

}  // namespace

}  // namespace kv::calc

using namespace kv::calc;

// Gives a handle from 0 up, or -1 with the reason in `problem`, which is left untouched on
// success.
KV_CALC_API int32_t kv_calc_fields_open(const char* separator, int32_t decimalComma, const char* names,
                                        KvValue* problem) {
    kv::host::FieldOptions options;
    std::optional<kv::host::Separator> parsed = kv::host::ParseSeparator(separator != nullptr ? separator : "");
    if (!parsed) {
        PackText("the separator is one of , ; tab spaces auto", problem);
        return -1;
    }
    options.separator = *parsed;
    options.decimalComma = decimalComma != 0;
    // Names are separated by newlines. An empty name in the middle is kept and a final newline
    // adds none: "a\n\nb\n" gives "a", "" and "b".
    for (std::string_view rest = names != nullptr ? names : ""; !rest.empty();) {
        std::size_t end = rest.find('\n');
        options.names.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    std::string why = kv::host::FieldOptionsProblem(options);
    if (!why.empty()) {
        PackText(why, problem);
        return -1;
    }
    return FieldHandles().Add(std::make_unique<Fields>(std::move(options)));
}

KV_CALC_API void kv_calc_fields_add(int32_t handle, const KvValue* line) {
    if (Fields* f = FieldHandles().Find(handle)) f->splitter.Add(Text(line));
}

KV_CALC_API void kv_calc_fields_settle(int32_t handle) {
    if (Fields* f = FieldHandles().Find(handle)) f->splitter.Settle();
}

// Until the splitter has settled, the result is 0 and only `labels` is written, as a provisional
// answer that may still change. `used` and `failed` are filled in once the result is 1.
KV_CALC_API int32_t kv_calc_fields_state(int32_t handle, KvValue* used, int32_t* labels, int32_t* failed) {
    Fields* f = FieldHandles().Find(handle);
    if (f == nullptr) return 0;
    const kv::host::FieldSplitter& s = f->splitter;
    if (!s.Settled()) {
        if (labels != nullptr) *labels = s.MayBeLabels() ? 1 : 0;
        return 0;
    }
    PackText(kv::host::SeparatorName(s.Used()), used);
    if (labels != nullptr) *labels = s.LabelsLine() ? 1 : 0;
    if (failed != nullptr) *failed = s.PickFailed() ? 1 : 0;
    return 1;
}

// Gives the number of header names whatever the index, so a caller can ask with -1 for the count
// first. `name` is written only for an index in range.
KV_CALC_API int32_t kv_calc_fields_header(int32_t handle, int32_t index, KvValue* name) {
    Fields* f = FieldHandles().Find(handle);
    if (f == nullptr || !f->splitter.Settled()) return 0;
    const std::vector<std::string>& header = f->splitter.Header();
    if (index >= 0 && static_cast<std::size_t>(index) < header.size()) PackText(header[index], name);
    return static_cast<int32_t>(header.size());
}

// The result is the number of fields plus one, so that a row without fields (1) differs from no
// row at all (0); three fields give 4. The next row replaces this one, so its fields must be read
// before calling again.
KV_CALC_API int32_t kv_calc_fields_next(int32_t handle, double* line, KvValue* note) {
    Fields* f = FieldHandles().Find(handle);
    if (f == nullptr || !f->splitter.Next(&f->row)) return 0;
    if (line != nullptr) *line = static_cast<double>(f->row.line);
    PackText(f->row.note, note);
    return static_cast<int32_t>(f->row.fields.size()) + 1;
}

// -1 marks a bad handle or index, apart from the 0 and 1 that tell text from number.
KV_CALC_API int32_t kv_calc_fields_field(int32_t handle, int32_t index, KvValue* text, double* value, KvValue* unit) {
    Fields* f = FieldHandles().Find(handle);
    if (f == nullptr || index < 0 || static_cast<std::size_t>(index) >= f->row.fields.size()) return -1;
    return PackField(f->row.fields[index], text, value, unit);
}

KV_CALC_API void kv_calc_fields_close(int32_t handle) { FieldHandles().Remove(handle); }

// Raised to at least 1 before the cast: -5 would otherwise turn into a huge unsigned interval.
KV_CALC_API int32_t kv_calc_ask_open(int32_t everyMs) {
    return AskHandles().Add(std::make_unique<Asking>(static_cast<uint32_t>(std::max(1, everyMs))));
}

// The pairing sorts a batch of lines, so a batch of one is made. What comes of it waits in `rows`
// until kv_calc_ask_row fetches it.
KV_CALC_API void kv_calc_ask_line(int32_t handle, const KvValue* line, double ms, int32_t cut, const char* note) {
    Asking* a = AskHandles().Find(handle);
    if (a == nullptr) return;
    std::vector<kv::host::Capture::Line> lines(1);
    lines[0].text = Text(line);
    lines[0].ms = Ms(ms);
    lines[0].cut = cut != 0;
    a->pairing.Sort(&lines, note != nullptr ? note : "", &a->rows);
}

// Due gets `rows` as well, so the queue is worth draining after this call whatever it returns.
// After a 1, the caller reports through kv_calc_ask_sent how the sending went.
KV_CALC_API int32_t kv_calc_ask_due(int32_t handle, double nowMs) {
    Asking* a = AskHandles().Find(handle);
    return a != nullptr && a->pairing.Due(Ms(nowMs), &a->rows) ? 1 : 0;
}

// Only NotSent is given `rows`: a failed asking may leave a row of its own to fetch.
KV_CALC_API void kv_calc_ask_sent(int32_t handle, double nowMs, int32_t sent) {
    Asking* a = AskHandles().Find(handle);
    if (a == nullptr) return;
    if (sent != 0) a->pairing.Sent(Ms(nowMs));
    else a->pairing.NotSent(Ms(nowMs), &a->rows);
}

// Gives one row per call; the caller repeats it until the result is 0.
KV_CALC_API int32_t kv_calc_ask_row(int32_t handle, KvValue* line, double* ms, int32_t* cut, KvValue* note,
                                    int32_t* lineless) {
    Asking* a = AskHandles().Find(handle);
    if (a == nullptr || a->taken == a->rows.size()) return 0;
    const kv::host::CaptureRow& row = a->rows[a->taken++];
    PackText(row.line.text, line);
    if (ms != nullptr) *ms = static_cast<double>(row.line.ms);
    if (cut != nullptr) *cut = row.line.cut ? 1 : 0;
    PackText(row.note, note);
    if (lineless != nullptr) *lineless = row.lineless ? 1 : 0;
    // `row` refers into the vector, so clearing has to wait until everything has been copied out.
    // Emptying it here keeps a long recording from piling up rows already given.
    if (a->taken == a->rows.size()) {
        a->rows.clear();
        a->taken = 0;
    }
    return 1;
}

KV_CALC_API void kv_calc_ask_close(int32_t handle) { AskHandles().Remove(handle); }

KV_CALC_API int32_t kv_calc_directives_open(double startUnixMs, KvCellReader reader) {
    return DirectiveHandles().Add(std::make_unique<Directives>(startUnixMs, reader));
}

// Besides returning the kind, this stores the step, its note and its column for
// kv_calc_directives_step and kv_calc_directives_value, which read them until the next line is
// taken.
KV_CALC_API int32_t kv_calc_directives_take(int32_t handle, const KvValue* line, double ms, int32_t comId) {
    Directives* d = DirectiveHandles().Find(handle);
    if (d == nullptr) return KV_DIRECTIVE_SKIPPED;
    d->step = d->sheet.Take(Text(line), Ms(ms));
    d->note = kv::host::StepNote(d->step);
    d->column = 0;
    if (d->step.kind == Kind::Answer) {
        // At most 32767 bytes of an answer are written; a longer one is cut.
        int32_t size = static_cast<int32_t>(std::min<std::size_t>(d->step.answer.size(), 0x7FFF));
        // The answer goes out on the port during this call, and the note made from the write's
        // result replaces the general one set above.
        d->note = kv::host::AnswerNote(d->step, kv_calc_port_write(comId, d->step.answer.data(), size));
    }
    if (d->step.kind == Kind::CellSet) {
        // A reference that does not parse leaves the column at 0.
        if (std::optional<kv::host::CellRef> cell = kv::host::ParseCellRef(d->step.cell)) d->column = cell->col + 1u;
    }
    return static_cast<int32_t>(d->step.kind);
}

// The result is the number of values, the upper bound for the index of kv_calc_directives_value.
// `message` is set to an empty text for kinds other than Message, so no old text stays in it.
KV_CALC_API int32_t kv_calc_directives_step(int32_t handle, uint32_t* row, uint32_t* column, KvValue* note,
                                            KvValue* message) {
    Directives* d = DirectiveHandles().Find(handle);
    if (d == nullptr) return 0;
    if (row != nullptr) *row = d->step.row;
    if (column != nullptr) *column = d->column;
    PackText(d->note, note);
    PackText(d->step.kind == kv::host::DirectiveStep::Kind::Message ? d->step.note : "", message);
    return static_cast<int32_t>(d->step.values.size());
}

// "12" gives 1 with 12 in `value`; "12 g" gives 0 and leaves `value` alone. The text is packed in
// both cases, and -1 means a bad handle or index.
KV_CALC_API int32_t kv_calc_directives_value(int32_t handle, int32_t index, KvValue* text, double* value) {
    Directives* d = DirectiveHandles().Find(handle);
    if (d == nullptr || index < 0 || static_cast<std::size_t>(index) >= d->step.values.size()) return -1;
    const std::string& v = d->step.values[index];
    kv::host::Field field = kv::host::ReadField(v, false);
    PackText(v, text);
    // A number with a unit ("12 g") stays the text the sketch printed: DATA's values carry no header.
    if (field.number && field.unit.empty()) {
        if (value != nullptr) *value = field.value;
        return 1;
    }
    return 0;
}

KV_CALC_API void kv_calc_directives_close(int32_t handle) { DirectiveHandles().Remove(handle); }
