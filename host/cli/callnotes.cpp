#include "host/cli/callnotes.h"

#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "platform/comm.h"

namespace kv::cli {

namespace {

using kv::host::Expr;
using kv::host::Value;

bool Named(const Expr& expr, const char* name) {
    return expr.kind == Expr::Kind::Call && strcasecmp(expr.name.c_str(), name) == 0;
}

// The ComID the call's first argument gives, as the add-in reads it (a whole number); -1 for none.
int16_t FirstComId(const Expr& expr, const kv::host::Host& host) {
    if (expr.args.empty()) return -1;
    const Expr& arg = expr.args[0];
    Value value = arg.kind == Expr::Kind::Constant ? arg.value
                  : arg.kind == Expr::Kind::Ref   ? host.GetCell(arg.ref)
                                                  : Value();
    if (value.kind == Value::Kind::Int) return value.integer;
    if (value.kind == Value::Kind::Num && value.num >= 0 && value.num < 32768 && std::floor(value.num) == value.num)
        return static_cast<int16_t>(value.num);
    return -1;
}

// Why the file functions cannot open `name`, asked of the system without creating or changing anything:
// the reason, and for a relative name the folder it starts from. `writing`: ReadToFile, which creates
// the file.
std::string FileReason(const std::string& name, bool writing) {
    int fd = open(name.c_str(), (writing ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int error = errno;
    std::string why;
    if (fd >= 0) {
        struct stat info {};
        bool known = fstat(fd, &info) == 0;
        bool terminal = isatty(fd) == 1;
        close(fd);
        if (known && S_ISDIR(info.st_mode)) why = "is a folder, not a file";
        else if (terminal) why = "is a terminal, not a file (a port is opened with OpenMode)";
        else if (known && S_ISBLK(info.st_mode)) why = "is a block device, not a file";
        else return "";  // it opens now: nothing to tell
    } else if (error == EISDIR) {
        why = "is a folder, not a file";
    } else if (writing && error == ENOENT) {
        // The file would be created: what stands in the way is its folder.
        std::string folder = std::filesystem::path(name).parent_path().string();
        if (folder.empty()) folder = ".";
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0) why = "its folder " + folder + " does not exist";
        else if (!S_ISDIR(info.st_mode)) why = folder + " is not a folder";
        else if (access(folder.c_str(), W_OK) != 0) why = "its folder " + folder + " cannot be written (" + std::strerror(errno) + ")";
        else return "";
    } else if (error == ENXIO && writing) {
        why = "is a FIFO that no program reads (No such device or address)";
    } else {
        why = std::strerror(error);
    }
    if (!name.empty() && name[0] != '/') {
        std::error_code ec;
        std::filesystem::path here = std::filesystem::current_path(ec);
        if (!ec) why += " (a relative name starts from " + here.string() + ")";
    }
    return name + ": " + why;
}

// The text of the call's file argument (the second), as the add-in reads it.
std::string FileName(const Expr& expr, const kv::host::Host& host) {
    if (expr.args.size() < 2) return "";
    const Expr& arg = expr.args[1];
    Value value = arg.kind == Expr::Kind::Constant ? arg.value
                  : arg.kind == Expr::Kind::Ref   ? host.GetCell(arg.ref)
                                                  : Value();
    return value.kind == Value::Kind::Str ? value.str : "";
}

}  // namespace

void CallNotes::After(const std::string& ref, const Expr& expr, const Value& value, const kv::host::Host& host,
                    Reporter& reporter) {
    if (expr.kind != Expr::Kind::Call) return;
    if (Named(expr, "OpenMode")) {
        if (value.kind == Value::Kind::Int) closedBy_.erase(value.integer);
        return;
    }
    if (Named(expr, "ComTimeOut") || Named(expr, "SetEOLChar")) return;
    bool sending = Named(expr, "SendFromFile");
    if ((sending || Named(expr, "ReadToFile")) && value.kind == Value::Kind::Err) {
        for (const std::string& box : reporter.CallBoxes()) {
            if (box.rfind("Cannot open file: ", 0) != 0) continue;
            std::string name = FileName(expr, host);
            std::string why = name.empty() ? "" : FileReason(name, !sending);
            if (!why.empty()) reporter.Advise((ref.empty() ? std::string() : ref + ": ") + why);
            break;
        }
    }
    int16_t comId = FirstComId(expr, host);
    if (comId < 0) return;
    if (Named(expr, "CloseCom")) {
        if (value.kind == Value::Kind::Int && value.integer == 0) closedBy_[comId] = ref.empty() ? "a console formula" : ref;
        return;
    }
    auto closed = closedBy_.find(comId);
    if (closed == closedBy_.end() || value.kind != Value::Kind::Err) return;
    // Another program may not have it: only a ComID that names no open port is the sheet's own doing.
    if (GetCommError(comId, nullptr) != -1) return;
    reporter.Advise((ref.empty() ? std::string() : ref + ": ") + "port " + std::to_string(comId) + " was closed by " +
                    closed->second + " before this call; it is no port until an OpenMode opens it again");
}

}  // namespace kv::cli
