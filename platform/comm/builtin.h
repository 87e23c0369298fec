// The backends the device table knows from the start, one file each.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/comm/backend.h"

namespace kv::comm {
std::shared_ptr<Backend> MakeLoopBackend();      // loop.cpp: LOOP1 to LOOP9
std::shared_ptr<Backend> MakeReplayBackend();    // replay.cpp: replay://PATH, a capture log played back
std::shared_ptr<Backend> MakeNetBackend();      // net_link.cpp: rfc2217:// and socket:// ports
std::shared_ptr<Backend> MakeTtyBackend();
// Whether the name is a replay's (replay://, in any case), well-formed or not.
bool IsReplayName(const std::string& name);
// What is wrong with a replay's name (its options), empty when nothing.
std::string ReplayNameProblem(const std::string& name);       // tty_link.cpp: terminal devices and pseudo-terminals
// A replay's name with a relative PATH placed in `folder` (SetRecordingFolder): unchanged when the
// PATH is absolute or `folder` is unset; nullopt, with the reason in *why, when `folder` is empty
// (a relative PATH then leads nowhere) or holds a '?' (where the name's options begin).
std::optional<std::string> PlacedReplayName(const std::string& name, const std::optional<std::string>& folder,
                                            std::string* why);
}  // namespace kv::comm
