// Movable global memory and string length, as the add-in's system provides them, plus the ledger and
// the fail-the-Nth hook that tests use to watch and break allocations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

using HGLOBAL = uint32_t;  // 0 is no block
constexpr uint16_t GMEM_FIXED = 0x0000;
constexpr uint16_t GMEM_MOVEABLE = 0x0002;
constexpr uint16_t GMEM_ZEROINIT = 0x0040;

extern "C" {
// A block of `bytes` bytes, or 0 when none can be had. A movable block has no address until locked.
KV_PLATFORM_API HGLOBAL GlobalAlloc(uint16_t flags, uint32_t bytes);
// The block's address, valid until the block is freed; nullptr for a handle that names no block.
// Locks nest: each lock counts once.
KV_PLATFORM_API void* GlobalLock(HGLOBAL block);
// Nonzero while the block is still locked after this unlock; 0 when it is now unlocked (or unknown).
KV_PLATFORM_API int16_t GlobalUnlock(HGLOBAL block);
// 0 when the block was freed; the handle itself when it names no block (the call failed).
KV_PLATFORM_API HGLOBAL GlobalFree(HGLOBAL block);
// The block whose locked address is `address` (the selector of a far pointer); 0 when none is.
KV_PLATFORM_API HGLOBAL GlobalHandle(const void* address);
// Characters before the NUL; 0 for a null pointer.
KV_PLATFORM_API int16_t lstrlen(const char* text);
}

namespace kv::memory {
// Blocks allocated and not yet freed.
KV_PLATFORM_API std::size_t BlocksOutstanding();
// Make the nth GlobalAlloc from now (1 = the very next) fail; 0 disarms. Counts every allocation.
KV_PLATFORM_API void FailAllocation(unsigned nth);
// Allocations made since the start (or the last ResetCounters): lets a test learn how many a task makes.
KV_PLATFORM_API unsigned AllocationCount();
// For an allocation that does not go through GlobalAlloc (the host's texts): counts it like one and
// says whether the armed FailAllocation picks it, so that one countdown fails every allocation of a
// task in turn, whoever makes it.
KV_PLATFORM_API bool AllocationFails();
KV_PLATFORM_API void ResetCounters();
}  // namespace kv::memory
