#include "sim_memory.h"

#include <sys/mman.h>

namespace hvx::sim::mem {

void *reserve(std::size_t bytes) {
    // Anonymous memory reads as zeros and takes up room only once written.
    void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint; fine when refused
#endif
    return p;
}

bool commit(void *, std::size_t) { return true; }  // the kernel commits on first write

void release(void *at, std::size_t bytes) { ::munmap(at, bytes); }

}  // namespace hvx::sim::mem
