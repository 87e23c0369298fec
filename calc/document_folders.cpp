#include "calc/document_folders.h"

#include <map>
#include <mutex>
#include <utility>

#include "calc/bridge.h"

namespace kv::calc {
namespace {

struct Folders {
    std::mutex mutex;  // the office tells from its main thread; a call may come from another
    std::map<int32_t, std::string> folders;
};

Folders& TheFolders() {
    static auto* folders = new Folders;  // never destroyed: the office may call until its very end
    return *folders;
}

}  // namespace

void TellDocumentFolder(int32_t document, std::string folder) {
    if (document == 0) return;
    std::lock_guard lock(TheFolders().mutex);
    TheFolders().folders[document] = std::move(folder);
}

std::optional<std::string> DocumentFolder(int32_t document) {
    std::lock_guard lock(TheFolders().mutex);
    auto found = TheFolders().folders.find(document);
    if (found == TheFolders().folders.end()) return std::nullopt;
    return found->second;
}

void ForgetDocumentFolder(int32_t document) {
    std::lock_guard lock(TheFolders().mutex);
    TheFolders().folders.erase(document);
}

}  // namespace kv::calc

KV_CALC_API void kv_calc_document_folder(int32_t document, const char* folder) {
    kv::calc::TellDocumentFolder(document, folder == nullptr ? std::string() : std::string(folder));
}
