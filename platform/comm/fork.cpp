// The one fork handler of the driver (fork.h): registered when the library is loaded, before any
// thread of the driver can exist.
#include "platform/comm/fork.h"

#include <pthread.h>

namespace kv::comm::atfork {
namespace {

void Prepare() {
    HoldTable();
    HoldPorts();
    HoldLoopLines();
    HoldReplays();
    HoldClaims();
    HoldSettings();
    HoldNotes();
    HoldSleepers();
}

void InParent() {
    ReleaseSleepers();
    ReleaseNotes();
    ReleaseSettings();
    ReleaseClaims();
    ReleaseReplays();
    ReleaseLoopLines();
    ReleasePorts();
    ReleaseTable();
}

void InChild() {
    ReleaseSleepers();
    ReleaseNotes();
    ReleaseSettings();
    ReleaseClaims();
    ReleaseReplays();
    ReleaseLoopLines();
    ReleasePortsInChild();
    ReleaseTable();
}

struct Registration {
    Registration() { pthread_atfork(Prepare, InParent, InChild); }
};
const Registration registration;

}  // namespace
}  // namespace kv::comm::atfork
