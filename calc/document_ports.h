// The ports each Calc document opened. Calc calls the add-in from every open document in one process,
// where xlsheet has one sheet per process, so the bridge keeps what xlsheet gets from its process:
// - a port belongs to the document whose OpenMode call opened it, and is closed when that document
//   closes;
// - an OpenMode from a document that already holds a port of the same device is answered by the
//   bridge, as Calc calculates a cell again whenever it likes (a hard recalculation, a sheet
//   inserted, the document loaded again), and the add-in's OpenMode would meet the claim of the
//   document's own port: the same mode text gives the port's ComID and touches nothing (its queue,
//   its captures, its settings); another mode text for the same device applies its settings to
//   the open port; another device is another port, and the port the cell showed before is closed
//   (Release) once no cell of the document shows it. Another document still meets the claim;
// - a port that hangs up (an instrument unplugged) is refused to every later call that names it,
//   so that its failure shows once; its OpenMode cell is calculated again, where it gives #VALUE!
//   without a box until the device is back, and then opens it again (the watch).
//
// Calls (Before, After, CloseDocument) come one at a time, under the bridge's call lock; Watch may
// come from another thread at the same time and never calls the add-in.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "platform/comm.h"

namespace kv::calc {

// A document as the office numbers it; 0 for a call that came with none, whose ports are nobody's.
using DocumentId = int32_t;

// The ComID an argument names, as the add-in converts it; -1 for none.
int16_t ComIdOf(const kv::host::Arg& arg);

class DocumentPorts {
public:
    // Closes a port through the add-in (CloseCom), with the driver's bounded drain.
    using Closer = std::function<void(int16_t comId)>;
    // Whether a registered function takes a ComID as its first argument.
    using TakesComId = std::function<bool(std::string_view function)>;
    // Applies the line settings of a mode text to an open port, as OpenMode sets up a port it
    // opens; false when the text or its settings are refused (nothing changed then).
    using Reconfigure = std::function<bool(int16_t comId, const std::string& mode)>;

    // A port whose OpenMode cell is to be calculated again: it hung up, or its device is back.
    struct Recalculation {
        DocumentId document = 0;
        int16_t comId = -1;  // the ComID its OpenMode cell shows (or showed before it hung up)
        bool operator==(const Recalculation& other) const {
            return document == other.document && comId == other.comId;
        }
    };

    DocumentPorts(Closer close, TakesComId takesComId, Reconfigure reconfigure);

    // Before a call of `function` from `document`. A value when the bridge answers the call itself
    // (#VALUE!, without the add-in): an OpenMode of a device that hung up and is not back, or any
    // call but CloseCom that names a port that hung up, or an OpenMode of a device the document
    // holds open (its ComID). A changed mode text that the port cannot take closes it, and the
    // add-in's OpenMode then says why.
    std::optional<kv::host::Value> Before(DocumentId document, std::string_view function,
                                          const std::vector<kv::host::Arg>& args);
    // After the add-in answered: the port an OpenMode opened is the document's, one CloseCom closed
    // is nobody's; then every port is asked whether it hung up.
    void After(DocumentId document, std::string_view function, const std::vector<kv::host::Arg>& args,
               const kv::host::Value& result);
    // The document has closed: its ports are closed.
    void CloseDocument(DocumentId document);
    // The OpenMode cell that showed `comId` opened another device, and no cell of the document shows
    // the port any more: closed as the document's close closes it. False when the document holds no
    // such port (nothing closed).
    bool Release(DocumentId document, int16_t comId);
    // One pass of the watch: ports that hung up, devices that are back. The ports whose OpenMode
    // cells are to be calculated again, each once, together with those that calls found since the
    // last pass. The network ports it tried go into *tried, whose refusals the driver has noted.
    std::vector<Recalculation> Watch(std::vector<std::string>* tried);
    // Forgets every port (the add-in has been closed, and its ports with it).
    void Clear();

    // What happened to ports, oldest first, since the last call (for standard error and the box file).
    std::vector<kv::comm::Note> TakeNotes();
    // Whether the driver's refusals of `device` are only the watch's trial opens of a device that is
    // away, not to be told every pass.
    bool Away(const std::string& device) const;

    // What the office calls a document (its title), for the reasons that name the document holding
    // a port.
    void NameDocument(DocumentId document, std::string name);
    // A reason of the driver as the office shows it: a device already open in this program names
    // the document whose port holds it.
    std::string Explain(const std::string& reason) const;

    // The ports a document holds now (for tests).
    std::vector<int16_t> PortsOf(DocumentId document) const;

    // What the ports panel shows of each port held: its document, ComID (-1 while away), the device
    // as its mode text names it, that mode text, and "open" or "away" (hung up, or closed and looked
    // for).
    struct View {
        DocumentId document = 0;
        int16_t comId = -1;
        std::string device;
        std::string mode;
        std::string state;
    };
    std::vector<View> Ports() const;

private:
    enum class State {
        Live,    // open and answering
        HungUp,  // open but dead: refused to every call, closed at its document's next OpenMode
        Away,    // closed; its device is looked for
    };
    struct Owned {
        DocumentId document = 0;
        int16_t comId = -1;       // -1 while away
        int16_t was = -1;         // the ComID it had before it hung up
        std::string mode;         // the whole mode text whose settings it has
        std::string device;       // as the mode text names it ("LOOP2", "/dev/ttyUSB0")
        std::string resolved;     // the device it stands for, for comparing two names
        std::string unpluggable;  // the path or network port to look for again; empty for built-in devices
        State state = State::Live;
        bool back = false;  // hung up or away, and the watch has found the device there again
    };

    void CheckPorts();  // under mutex_
    void Recalculate(Recalculation port);  // under mutex_
    void Tell(const Owned& owned, int16_t port, std::string text);
    // Before an OpenMode of a device the document holds live: its ComID, or none when the port is
    // to be opened again by the add-in.
    std::optional<kv::host::Value> Again(Owned& mine, const std::string& mode);

    Closer close_;
    TakesComId takesComId_;
    Reconfigure reconfigure_;
    mutable std::mutex mutex_;  // the table, between the calls and the watch
    std::vector<Owned> owned_;
    std::vector<Recalculation> recalculate_;  // in the order found, each once
    std::vector<std::pair<DocumentId, std::string>> names_;
    std::vector<kv::comm::Note> notes_;
};

}  // namespace kv::calc
