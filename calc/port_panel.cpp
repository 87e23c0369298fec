#include "calc/port_panel.h"

#include <algorithm>

#include "host/format.h"
#include "host/plugging.h"
#include "platform/comm.h"

namespace kv::calc {

PortPanel::Row& PortPanel::RowOf(DocumentId document, const std::string& device) {
    auto it = std::find_if(rows_.begin(), rows_.end(),
                           [&](const Row& row) { return row.document == document && row.device == device; });
    if (it != rows_.end()) return *it;
    rows_.push_back(Row{});
    rows_.back().document = document;
    rows_.back().device = device;
    return rows_.back();
}

void PortPanel::Boxed(uint64_t call, DocumentId document, int16_t comId, const std::string& mode,
                      const std::string& caption, const std::string& text, const std::string& reason) {
    Row* row = nullptr;
    if (comId >= 0) {
        // A ComID names one port in the whole office, whichever document's cell named it.
        auto it = std::find_if(rows_.begin(), rows_.end(),
                               [&](const Row& r) { return r.comId == comId && r.state != "closed"; });
        if (it != rows_.end()) row = &*it;
    } else if (!mode.empty() && document != 0) {
        row = &RowOf(document, kv::host::ModeDevice(mode));
        if (row->mode.empty()) row->mode = mode;
    }
    if (row == nullptr) return;
    std::string error = caption + ": " + text;
    // The driver tells a reason once, with the first box after it: a later box of the same call (the
    // OpenMode's second), or the same box again in a later call, keeps the reason shown before.
    if (!reason.empty()) {
        row->reason = reason;
        std::replace(row->reason.begin(), row->reason.end(), '\n', ';');
    } else if (call != row->call && error != row->error) {
        row->reason.clear();
    }
    row->call = call;
    row->error = error;
}

std::string PortPanel::Text(const std::vector<DocumentPorts::View>& held, const std::set<int16_t>& captured) {
    for (Row& row : rows_) {
        bool still = std::any_of(held.begin(), held.end(), [&](const DocumentPorts::View& view) {
            return view.document == row.document && view.device == row.device;
        });
        if (!still) {
            row.state = "closed";
            row.comId = -1;
            row.inQue = 0;
        }
    }
    for (const DocumentPorts::View& view : held) {
        Row& row = RowOf(view.document, view.device);
        row.comId = view.comId;
        row.mode = view.mode;
        row.state = view.state;
        kv::comm::PortFigures figures;
        if (view.comId >= 0 && kv::comm::PortFiguresOf(view.comId, &figures)) {
            row.read = figures.read;
            row.written = figures.written;
            row.inQue = figures.inQue;
            row.receiveQueue = figures.receiveQueue;
        } else {
            row.inQue = 0;
        }
    }
    std::string text;
    for (const Row& row : rows_) {
        std::vector<std::string> fields{std::to_string(row.document), std::to_string(row.comId), row.device, row.mode,
                                        row.state, std::to_string(row.read), std::to_string(row.written),
                                        std::to_string(row.inQue), std::to_string(row.receiveQueue), row.error,
                                        // Without a box's own, the driver's last word on the device
                                        // since it opened (a hang-up, a full queue).
                                        row.reason.empty() ? kv::comm::LastReason(row.device) : row.reason,
                                        row.comId >= 0 && captured.count(row.comId) != 0 ? "capture" : ""};
        for (std::size_t i = 0; i < fields.size(); ++i)
            text += (i == 0 ? "" : "\t") + kv::host::Visible(fields[i]);
        text += "\n";
    }
    return text;
}

void PortPanel::Forget(DocumentId document) {
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.document == document; }),
                rows_.end());
}

}  // namespace kv::calc
