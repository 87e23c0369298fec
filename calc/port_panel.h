// What the office's ports panel shows: every port the documents hold, and those they held and
// closed, each with its figures and the last box a call on it showed. The bridge feeds it: the
// ports held (DocumentPorts), the boxes of its calls, the documents closed. The panel's text is one
// line per port, fields separated by tabs (kv_calc_ports in bridge.h), so that the office's side
// only lays it out.
//
// Used under the bridge's call lock, as DocumentPorts' calls are.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "calc/document_ports.h"

namespace kv::calc {

class PortPanel {
public:
    // A box of call number `call` from `document`: of its port when the call named one, by its ComID,
    // or when it was an OpenMode, by the device of its mode text; `reason` is the driver's reason
    // shown with it (empty when none came since the box before).
    void Boxed(uint64_t call, DocumentId document, int16_t comId, const std::string& mode, const std::string& caption,
               const std::string& text, const std::string& reason);
    // The ports held now, and which of them captures read: the rows brought up to date, and the
    // panel's text. A port no longer held is "closed", with the figures it had when last seen.
    std::string Text(const std::vector<DocumentPorts::View>& held, const std::set<int16_t>& captured);
    // The document has closed: its rows go.
    void Forget(DocumentId document);

private:
    struct Row {
        DocumentId document = 0;
        int16_t comId = -1;
        std::string device;
        std::string mode;
        std::string state = "closed";
        uint64_t read = 0;
        uint64_t written = 0;
        uint16_t inQue = 0;
        uint16_t receiveQueue = 0;
        std::string error;
        std::string reason;
        uint64_t call = 0;  // the call whose box was the last
    };
    Row& RowOf(DocumentId document, const std::string& device);

    std::vector<Row> rows_;  // in the order the ports were first seen
};

}  // namespace kv::calc
