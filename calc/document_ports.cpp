/*
 * Remembers which document opened which port, so that recalculating an OpenMode cell gets the same
 * port back and a port whose device was pulled out can be opened again later. Before sees a call
 * first and may answer it in the add-in's place; After records from the result what was opened or
 * closed. A record goes from Live to HungUp when CheckPorts finds the port dead, to Away when the
 * dead port is closed, and is dropped before its device is opened anew. Watch looks for the
 * devices of Away records and hands out the queued recalculations, while notes wait for TakeNotes.
 * One mutex guards all of it, and the private helpers count on their caller holding it.
 */
#include "calc/document_ports.h"

#include <strings.h>

#include <algorithm>
#include <utility>

#include "host/plugging.h"
#include "host/values.h"
#include "platform/comm/backend.h"

namespace kv::calc {

namespace {

using kv::host::Value;

// The lengths are compared first because a string_view need not end in a zero, and because
// strncasecmp over the shorter length would take "Open" for "OpenMode".
bool Is(std::string_view function, const char* name) {
    return function.size() == std::char_traits<char>::length(name) &&
           strncasecmp(function.data(), name, function.size()) == 0;
}

// The mode text of an OpenMode call; empty when it is no text (the add-in refuses it itself).
std::string ModeOf(const std::vector<kv::host::Arg>& args) {
    if (args.size() != 1 || args[0].value.kind != Value::Kind::Str) return "";
    return args[0].value.str;
}

}  // namespace

// Gives -1 for whatever does not convert to an integer of 0 or more. An Away record also has -1 as
// its ComID, so a match on the ComID alone is not enough to tell that a port is meant.
int16_t ComIdOf(const kv::host::Arg& arg) {
    std::optional<Value> id = kv::host::Coerce(arg.value, kv::host::Wanted::Integer);
    return id && id->kind == Value::Kind::Int && id->integer >= 0 ? id->integer : -1;
}

// The callbacks are run with mutex_ held, so a slow one holds up the other calls into this object.
DocumentPorts::DocumentPorts(Closer close, TakesComId takesComId, Reconfigure reconfigure)
    : close_(std::move(close)), takesComId_(std::move(takesComId)), reconfigure_(std::move(reconfigure)) {}

void DocumentPorts::Tell(const Owned& owned, int16_t port, std::string text) {
    notes_.push_back(kv::comm::Note{owned.device, port, std::move(text)});
}

// A value returned here is the call's result; nullopt lets the call go on to the add-in.
std::optional<Value> DocumentPorts::Before(DocumentId document, std::string_view function,
                                           const std::vector<kv::host::Arg>& args) {
    std::lock_guard lock(mutex_);
    if (!Is(function, "OpenMode")) {
        // CloseCom may close a dead port: that is all that is left to do with it.
        if (args.empty() || Is(function, "CloseCom") || !takesComId_(function)) return std::nullopt;
        int16_t comId = ComIdOf(args[0]);
        for (const Owned& owned : owned_) {
            // A dead port fails every call that names it, each with a box of its own: it has shown
            // its failure once already.
            if (owned.comId == comId && comId >= 0 && owned.state == State::HungUp) return Value::Error(xlerrValue);
        }
        return std::nullopt;
    }
    std::string mode = ModeOf(args);
    if (document == 0 || mode.empty()) return std::nullopt;
    CheckPorts();  // a port that hung up since the last call is not given out again
    // Devices are compared in resolved form, so two names that resolve to the same device count as
    // one port. The match is within the document only: another document's OpenMode of the device
    // goes on to the add-in.
    std::string resolved = kv::comm::ResolveDevice(kv::host::ModeDevice(mode));
    auto mine = std::find_if(owned_.begin(), owned_.end(), [&](const Owned& owned) {
        return owned.document == document && owned.resolved == resolved;
    });
    if (mine == owned_.end()) return std::nullopt;
    // Either the open port's ComID is given again, or Again has closed the port. In the second
    // case the record must go too, and the add-in opens the device afresh.
    if (mine->state == State::Live) {
        std::optional<Value> comId = Again(*mine, mode);
        if (!comId) owned_.erase(mine);
        return comId;
    }
    // Only a HungUp record still has a ComID at this point. The dead port is closed before the
    // device is looked for, and `was` keeps its number for the later recalculation.
    if (mine->comId >= 0) {
        close_(mine->comId);
        Tell(*mine, mine->comId, "closed: it had hung up");
        mine->comId = -1;
        mine->state = State::Away;
    }
    // A path is looked for at once (a hard recalculation right after the plug goes in opens it); a
    // network port only by the watch, whose trial may take a while. A built-in device is not looked
    // for: it is tried again.
    bool back = mine->back || mine->unpluggable.empty() ||
                (kv::comm::NetworkKind(mine->unpluggable).empty() && kv::host::DeviceIsBack(mine->unpluggable));
    // The device is still missing, so the cell shows the error without the add-in trying to open
    // it. The record stays for Watch.
    if (!back) return Value::Error(xlerrValue);
    // Dropped before the add-in tries: After makes a new record if the opening succeeds, and if it
    // fails the next OpenMode goes straight to the add-in.
    owned_.erase(mine);
    return std::nullopt;
}

// The same mode text gives the same ComID and touches nothing. Changed settings are first tried on
// the open port, which keeps its ComID if it takes them. On nullopt the port is already closed,
// and the caller must erase `mine`.
std::optional<Value> DocumentPorts::Again(Owned& mine, const std::string& mode) {
    if (mine.mode == mode) return Value::Integer(mine.comId);
    if (reconfigure_(mine.comId, mode)) {
        Tell(mine, mine.comId, "its document's OpenMode changed its settings: " + mode);
        // The next recalculation is compared with these new settings. `resolved` needs no update,
        // since the record was found by it.
        mine.mode = mode;
        mine.device = kv::host::ModeDevice(mode);
        mine.unpluggable = kv::host::UnpluggableDevice(mode);
        return Value::Integer(mine.comId);
    }
    // Settings the port cannot take: the add-in's OpenMode of the closed device shows why.
    close_(mine.comId);
    Tell(mine, mine.comId, "closed: its document's OpenMode gives settings it cannot take");
    return std::nullopt;
}

void DocumentPorts::After(DocumentId document, std::string_view function, const std::vector<kv::host::Arg>& args,
                          const Value& result) {
    std::lock_guard lock(mutex_);
    if (Is(function, "OpenMode") && result.kind == Value::Kind::Int && result.integer >= 0) {
        int16_t comId = result.integer;
        // The driver gave the ComID out again: whoever held it before has closed it.
        owned_.erase(std::remove_if(owned_.begin(), owned_.end(),
                                    [comId](const Owned& owned) { return owned.comId == comId; }),
                     owned_.end());
        std::string mode = ModeOf(args);
        if (document != 0 && !mode.empty()) {
            std::string device = kv::host::ModeDevice(mode);
            // The number is stored twice: the first is set to -1 once the port is closed, the
            // second stays as `was`, the port a recalculation is asked for.
            owned_.push_back(Owned{document, comId, comId, mode, device, kv::comm::ResolveDevice(device),
                                   kv::host::UnpluggableDevice(mode), State::Live});
        }
    } else if (Is(function, "CloseCom") && result.kind == Value::Kind::Int && result.integer == 0 && !args.empty()) {
        int16_t comId = ComIdOf(args[0]);
        owned_.erase(std::remove_if(owned_.begin(), owned_.end(),
                                    [comId](const Owned& owned) { return owned.comId == comId; }),
                     owned_.end());
    }
    // Done after every call, whatever the function, so a port that died during this one is noted
    // now and not only at the next Watch.
    CheckPorts();
}

// Only Live records are checked, so each hang-up is noted once. The record stays in the table,
// because Before needs it to refuse calls and to recognise the device.
void DocumentPorts::CheckPorts() {
    for (auto it = owned_.begin(); it != owned_.end();) {
        if (it->state != State::Live) {
            ++it;
            continue;
        }
        kv::host::PortState state = kv::host::CheckPort(it->comId);
        if (state == kv::host::PortState::Closed) {
            it = owned_.erase(it);  // closed by some other way than CloseCom: nothing of it is left
            continue;
        }
        if (state == kv::host::PortState::HungUp) {
            // No device name to wait for, so the note makes no promise that the port will come
            // back.
            if (it->unpluggable.empty()) {
                Tell(*it, it->comId, "hung up");
            } else {
                Tell(*it, it->comId,
                     "hung up: every call that names it gives #VALUE!, and its document's OpenMode opens it again when " +
                         it->unpluggable + " is back");
            }
            it->state = State::HungUp;
            // Queued for the next Watch, so that the document's cells are calculated again and
            // show the failure.
            Recalculate({it->document, it->comId});
        }
        ++it;
    }
}

// Removes the document's records in whatever state, its queued recalculations and its name, so
// that nothing later refers to a closed document. The notes stay until TakeNotes.
void DocumentPorts::CloseDocument(DocumentId document) {
    std::lock_guard lock(mutex_);
    for (auto it = owned_.begin(); it != owned_.end();) {
        if (it->document != document) {
            ++it;
            continue;
        }
        // An Away record has no port left to close.
        if (it->comId >= 0) {
            close_(it->comId);
            Tell(*it, it->comId, "closed with the document that opened it");
        }
        it = owned_.erase(it);
    }
    recalculate_.erase(std::remove_if(recalculate_.begin(), recalculate_.end(),
                                      [document](const Recalculation& r) { return r.document == document; }),
                       recalculate_.end());
    names_.erase(std::remove_if(names_.begin(), names_.end(), [document](const auto& named) { return named.first == document; }),
                 names_.end());
}

// Closes the port only if this document owns it; false means that nothing was touched. The test
// for 0 or more keeps a -1 from matching an Away record.
bool DocumentPorts::Release(DocumentId document, int16_t comId) {
    std::lock_guard lock(mutex_);
    auto mine = std::find_if(owned_.begin(), owned_.end(), [&](const Owned& owned) {
        return owned.document == document && owned.comId == comId && comId >= 0;
    });
    if (mine == owned_.end()) return false;
    close_(comId);
    Tell(*mine, comId, "closed: its OpenMode cell opened another device");
    owned_.erase(mine);
    return true;
}

// A port already waiting is not queued again, so two reasons between two Watch calls lead to one
// recalculation.
void DocumentPorts::Recalculate(Recalculation port) {
    if (std::find(recalculate_.begin(), recalculate_.end(), port) == recalculate_.end()) recalculate_.push_back(port);
}

// Works in three steps: it collects the missing devices under the lock, looks for them without it,
// then takes it again to mark those found. `tried` receives the network devices that were tried
// and must not be null.
std::vector<DocumentPorts::Recalculation> DocumentPorts::Watch(std::vector<std::string>* tried) {
    std::vector<std::string> lookFor;
    {
        std::lock_guard lock(mutex_);
        CheckPorts();
        for (const Owned& owned : owned_) {
            // Only once the dead port is closed: while it is open, its device's node may linger.
            if (owned.state == State::Away && !owned.back && !owned.unpluggable.empty() &&
                std::find(lookFor.begin(), lookFor.end(), owned.unpluggable) == lookFor.end())
                lookFor.push_back(owned.unpluggable);
        }
    }
    // Looked for without the lock: a network port's trial may take a while, and the calls go on.
    std::vector<std::string> back;
    // A device that several records wait for is in the list once, so it is tried once per Watch.
    for (const std::string& device : lookFor) {
        if (!kv::comm::NetworkKind(device).empty()) tried->push_back(device);
        if (kv::host::DeviceIsBack(device)) back.push_back(device);
    }
    // The table may have changed while it was unlocked, so records are matched anew by device and
    // state. One dropped or opened again in the meantime is simply not found.
    std::lock_guard lock(mutex_);
    for (Owned& owned : owned_) {
        if (owned.state != State::Away || owned.back ||
            std::find(back.begin(), back.end(), owned.unpluggable) == back.end())
            continue;
        // From now on Watch leaves this record alone, and Before lets the document's next OpenMode
        // through.
        owned.back = true;
        Tell(owned, -1, owned.unpluggable + " is back: its document's OpenMode opens it again");
        // comId is -1 by now, so the request carries the number the port had.
        Recalculate({owned.document, owned.was});
    }
    // Hands over the whole queue and empties it, including what CheckPorts queued during calls
    // since the last Watch.
    return std::exchange(recalculate_, {});
}

// Only forgets the records and the queue: no port is closed here, and notes and names are kept.
void DocumentPorts::Clear() {
    std::lock_guard lock(mutex_);
    owned_.clear();
    recalculate_.clear();
}

std::vector<kv::comm::Note> DocumentPorts::TakeNotes() {
    std::lock_guard lock(mutex_);
    return std::exchange(notes_, {});
}

// Counts a port that hung up but is not closed yet as away too. The device may be given as the
// mode names it or as the name that is waited for; the comparison is exact.
bool DocumentPorts::Away(const std::string& device) const {
    std::lock_guard lock(mutex_);
    return std::any_of(owned_.begin(), owned_.end(), [&](const Owned& owned) {
        return (owned.state == State::HungUp || owned.state == State::Away) &&
               (owned.unpluggable == device || owned.device == device);
    });
}

// A document has one entry, so a new name replaces the old one.
void DocumentPorts::NameDocument(DocumentId document, std::string name) {
    std::lock_guard lock(mutex_);
    for (auto& named : names_) {
        if (named.first == document) {
            named.second = std::move(name);
            return;
        }
    }
    names_.emplace_back(document, std::move(name));
}

// Puts the owner's name right after the port number: "already open in this program, as port 12"
// becomes "already open in this program, as port 12 of the document Lab", and any text after the
// number is kept.
std::string DocumentPorts::Explain(const std::string& reason) const {
    // The driver knows the port that holds the device, not which document opened it.
    static constexpr std::string_view kHeld = "already open in this program, as port ";
    if (reason.compare(0, kHeld.size(), kHeld) != 0) return reason;
    std::size_t digits = reason.find_first_not_of("0123456789", kHeld.size());
    std::string number = reason.substr(kHeld.size(), digits == std::string::npos ? std::string::npos : digits - kHeld.size());
    // At most three digits, so 999 is the largest number and neither stoi nor the cast can
    // overflow.
    if (number.empty() || number.size() > 3) return reason;
    int16_t comId = static_cast<int16_t>(std::stoi(number));
    std::lock_guard lock(mutex_);
    for (const Owned& owned : owned_) {
        if (owned.comId != comId) continue;
        for (const auto& named : names_)
            if (named.first == owned.document)
                return reason.substr(0, kHeld.size() + number.size()) + " of the document " + named.second +
                       reason.substr(kHeld.size() + number.size());
    }
    // The port belongs to no recorded document, or to one without a name, so the driver's words
    // stand as they are.
    return reason;
}

// A port that hung up is included until it is closed, since it still holds its ComID.
std::vector<int16_t> DocumentPorts::PortsOf(DocumentId document) const {
    std::lock_guard lock(mutex_);
    std::vector<int16_t> ports;
    for (const Owned& owned : owned_)
        if (owned.document == document && owned.comId >= 0) ports.push_back(owned.comId);
    return ports;
}

// HungUp and Away both show as "away"; the ComID tells them apart, being -1 once the dead port is
// closed.
std::vector<DocumentPorts::View> DocumentPorts::Ports() const {
    std::lock_guard lock(mutex_);
    std::vector<View> views;
    for (const Owned& owned : owned_)
        views.push_back(View{owned.document, owned.comId, owned.device, owned.mode,
                             owned.state == State::Live ? "open" : "away"});
    return views;
}

}  // namespace kv::calc
