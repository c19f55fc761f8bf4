#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "sim_memory.h"

namespace hvx::sim::mem {

// Reserved without access; a page becomes readable and writable (and
// zero-filled) when committed before its first write.
void *reserve(std::size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS); }

bool commit(void *at, std::size_t bytes) { return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr; }

void release(void *at, std::size_t) { VirtualFree(at, 0, MEM_RELEASE); }

}  // namespace hvx::sim::mem
