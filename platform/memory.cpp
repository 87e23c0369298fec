// Global memory as the add-in expects it from its system: numbered blocks that hand out a stable
// address when locked, and a way back from that address to the block.
//
// Blocks never move here, so a movable block and a fixed one differ only in their flag: both get
// their storage at allocation, and every lock of a block returns the same address until it is freed.
// Handles count upward and are not reused until the 32-bit counter wraps, so a stale handle of a
// freed block names nothing instead of a newer block.
//
// The host's thread and the drivers' threads may both allocate, so one mutex guards the table; the
// calls are rare (one per text result) and the lock is uncontended.
#include "platform/memory.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    uint32_t size;      // as asked for (the storage has at least one byte, so its address is unique)
    uint16_t flags;
    uint32_t locks;     // nested GlobalLock count
};

struct Ledger {
    std::mutex mutex;
    std::unordered_map<HGLOBAL, Block> blocks;
    std::map<const unsigned char*, HGLOBAL> byAddress;  // ordered: an address inside a block finds it
    HGLOBAL next = 1;
    unsigned allocations = 0;
    unsigned failCountdown = 0;  // 0: disarmed; k: the kth allocation from now fails
};

Ledger& TheLedger() {
    // Never destroyed: a block freed from some other library's static destructor still finds it.
    static Ledger* ledger = new Ledger;
    return *ledger;
}

// A handle that is neither 0 nor in use.
HGLOBAL NextHandle(Ledger& ledger) {
    while (ledger.next == 0 || ledger.blocks.count(ledger.next) != 0) ++ledger.next;
    return ledger.next++;
}

// Pattern for storage the caller did not ask to be zeroed, so that code relying on zeroes without
// GMEM_ZEROINIT shows up in tests rather than working by luck.
constexpr unsigned char kUnsetByte = 0xCD;

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(uint16_t flags, uint32_t bytes) {
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    ++ledger.allocations;
    if (ledger.failCountdown != 0 && --ledger.failCountdown == 0) return 0;

    std::size_t storage = bytes == 0 ? 1 : bytes;
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[storage]);
    if (!data) return 0;
    std::memset(data.get(), (flags & GMEM_ZEROINIT) != 0 ? 0 : kUnsetByte, storage);

    HGLOBAL handle = NextHandle(ledger);
    const unsigned char* address = data.get();
    ledger.blocks.emplace(handle, Block{std::move(data), bytes, flags, 0});
    ledger.byAddress.emplace(address, handle);
    return handle;
}

void* GlobalLock(HGLOBAL block) {
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    auto it = ledger.blocks.find(block);
    if (it == ledger.blocks.end()) return nullptr;
    if (it->second.locks != UINT32_MAX) ++it->second.locks;
    return it->second.bytes.get();
}

int16_t GlobalUnlock(HGLOBAL block) {
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    auto it = ledger.blocks.find(block);
    if (it == ledger.blocks.end()) return 0;
    if (it->second.locks != 0) --it->second.locks;
    return static_cast<int16_t>(it->second.locks > INT16_MAX ? INT16_MAX : it->second.locks);
}

// A block that is still locked is freed all the same, as the system it stands in for allows: the
// caller that frees it is done with it, and refusing would only leak the block.
HGLOBAL GlobalFree(HGLOBAL block) {
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    auto it = ledger.blocks.find(block);
    if (it == ledger.blocks.end()) return block;
    ledger.byAddress.erase(it->second.bytes.get());
    ledger.blocks.erase(it);
    return 0;
}

// Any address inside a block names it, as the selector of a far pointer does whatever its offset.
HGLOBAL GlobalHandle(const void* address) {
    if (address == nullptr) return 0;
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    const auto* wanted = static_cast<const unsigned char*>(address);
    auto it = ledger.byAddress.upper_bound(wanted);
    if (it == ledger.byAddress.begin()) return 0;
    --it;
    const Block& found = ledger.blocks.at(it->second);
    std::size_t extent = found.size == 0 ? 1 : found.size;
    // Compare as integers: the address may lie in no block at all.
    auto start = reinterpret_cast<std::uintptr_t>(it->first);
    auto where = reinterpret_cast<std::uintptr_t>(wanted);
    return where - start < extent ? it->second : 0;
}

// A text longer than the 16-bit result can hold counts as INT16_MAX rather than turning negative.
int16_t lstrlen(const char* text) {
    if (text == nullptr) return 0;
    std::size_t n = std::strlen(text);
    return static_cast<int16_t>(n > INT16_MAX ? INT16_MAX : n);
}

}  // extern "C"

namespace kv::memory {

std::size_t BlocksOutstanding() {
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    return ledger.blocks.size();
}

void FailAllocation(unsigned nth) {
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    ledger.failCountdown = nth;
}

// The count includes allocations that were made to fail, so a test that learns a task makes k
// allocations can then fail each of the k in turn.
unsigned AllocationCount() {
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    return ledger.allocations;
}

bool AllocationFails() {
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    ++ledger.allocations;
    return ledger.failCountdown != 0 && --ledger.failCountdown == 0;
}

// Resets the count only; an armed FailAllocation keeps counting down.
void ResetCounters() {
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    ledger.allocations = 0;
}

}  // namespace kv::memory
