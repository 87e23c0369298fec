/*
 * Ends a front end's session and puts what was left over into words. EndSession collects the
 * findings, counting blocks and ports only after Unload, so what is released by then is not
 * reported. Notes only formats them, and the ports stay open until the caller runs ClosePorts.
 */
#include "host/session_end.h"

#include "platform/comm.h"
#include "platform/memory.h"

namespace kv::host {

SessionEnd EndSession(Host& host) {
    SessionEnd end;
    if (host.Loaded()) host.Close();
    end.ledger = host.Report();
    host.Unload();
    std::size_t blocks = kv::memory::BlocksOutstanding();
    if (blocks != 0)
        end.ledger.push_back(std::to_string(blocks) + " memory block" + (blocks == 1 ? " was" : "s were") +
                             " never freed");
    end.portsLeftOpen = kv::comm::OpenPorts();
    return end;
}

void SessionEnd::ClosePorts() const {
    if (!portsLeftOpen.empty()) kv::comm::CloseAll();
}

std::vector<std::string> SessionEnd::Notes(const std::string& prefix) const {
    std::vector<std::string> notes;
    for (const std::string& problem : ledger) notes.push_back(prefix + "ledger: " + problem);
    if (!portsLeftOpen.empty()) {
        std::string ids;
        // Ports 1 and 2 give "the sheet left ports 1, 2 open; closed at exit".
        for (int16_t id : portsLeftOpen) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        notes.push_back(prefix + "the sheet left port" + std::string(portsLeftOpen.size() == 1 ? " " : "s ") +
                        ids + " open; closed at exit");
    }
    return notes;
}

}  // namespace kv::host
