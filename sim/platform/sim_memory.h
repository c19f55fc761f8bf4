// The capture window's address space, for the board model: reserved whole,
// committed where written. Reserved memory that was never committed is
// never read. One implementation per system (sim_memory_posix.cpp,
// sim_memory_win32.cpp).
#pragma once

#include <cstddef>

namespace hvx::sim::mem {

void *reserve(std::size_t bytes);             // nullptr on failure
bool commit(void *at, std::size_t bytes);     // zero-filled on first commit
void release(void *at, std::size_t bytes);

}  // namespace hvx::sim::mem
