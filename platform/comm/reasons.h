// Why the driver refused a device or lost one, in words a user can act on: a backend explains the
// failure of the call in hand, the table turns it into a note about the device as the caller named it.
// Only the platform sees this header; comm.h has what the host reads.
#pragma once

#include <string>

#include "platform/comm.h"

namespace kv::comm {

// The backend's word on the failure of the call in hand (the calling thread's own). The table clears
// it before it passes a call on and takes it after a refusal. ExplainPassing words a refusal that
// passes: the device is not there yet, or another program or client has it now.
void Explain(std::string why);
void ExplainPassing(std::string why);
std::string TakeExplanation();
// Whether the explanation in hand (not yet taken) words a refusal that passes.
bool ExplanationPasses();

// A note for the host's queue; it also becomes the last reason of `device` (and of `key`, the
// device after mapping, when that is another name), `passes` when it words a refusal that passes.
void Tell(const Note& note, const std::string& key, bool passes = false);
// A call on `id`, which names no open port: told once until the host takes its notes, so that a
// call that polls the port for a whole timeout tells it once.
void TellNotOpen(int16_t id);
// A device that opened has no reason to show any more.
void ForgetReason(const std::string& key);

// The word for a path that leads to nothing, which a mapped name words as "COM3 is mapped to X,
// which does not exist".
constexpr const char* kDoesNotExist = "does not exist";

}  // namespace kv::comm
