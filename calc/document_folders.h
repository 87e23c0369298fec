// The folder each Calc document is saved in, which its replays' relative paths are read from
// (kv::comm::SetRecordingFolder): a user keeps a recording beside the document that plays it, and
// the office's working directory is nothing a document's user chose or sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv::calc {

// The office tells a document's folder before each OpenMode of it ("" while it was never saved, or
// is no file): a document saved elsewhere since its last OpenMode reads from its new folder.
void TellDocumentFolder(int32_t document, std::string folder);
// The folder the driver is given for a call from `document`: nullopt (the working directory) for a
// call from no document, or from one whose folder was never told.
std::optional<std::string> DocumentFolder(int32_t document);
// The document has closed.
void ForgetDocumentFolder(int32_t document);

}  // namespace kv::calc
