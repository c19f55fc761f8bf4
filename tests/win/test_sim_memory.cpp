// The simulator's capture window on Windows: reserved address space whose
// 64 KiB pages are committed one by one where written, never where only
// read or zero-filled, and released with the memory. Reserved pages are
// not accessible, so a read that touched one would crash the test.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "window_memory.h"

using hvx::sim::Memory;

namespace {

DWORD state_at(const void *p) {
    MEMORY_BASIC_INFORMATION mi{};
    if (VirtualQuery(p, &mi, sizeof mi) == 0) return 0;
    return mi.State;
}

}  // namespace

TEST(WindowMemoryWin32, CommitsOnlyThePagesWrittenAndReleasesTheRange) {
    constexpr std::size_t page = Memory::page_bytes;
    const std::uint8_t *base = nullptr;
    {
        Memory m;
        m.write16(5 * page + 100, 0xBEEF);
        m.fill(9 * page, 0, page);           // zeros on an untouched page: nothing to commit
        std::vector<std::uint8_t> out(3 * page, 0xAA);
        EXPECT_TRUE(m.read(4 * page, out.data(), out.size()));  // untouched, written, untouched
        EXPECT_EQ(out[page + 100], 0xEF);
        EXPECT_EQ(out[page + 101], 0xBE);
        out[page + 100] = out[page + 101] = 0;
        EXPECT_EQ(out, std::vector<std::uint8_t>(3 * page, 0));

        const std::uint8_t *page5 = m.writable(5 * page);  // committed already
        base = page5 - 5 * page;
        EXPECT_EQ(state_at(page5), DWORD(MEM_COMMIT));
        EXPECT_EQ(state_at(page5 + page - 1), DWORD(MEM_COMMIT));
        for (std::size_t p : {std::size_t(0), std::size_t(4), std::size_t(6), std::size_t(9)})
            EXPECT_EQ(state_at(base + p * page), DWORD(MEM_RESERVE)) << "page " << p;
        EXPECT_EQ(state_at(base + Memory::window_size - 1), DWORD(MEM_RESERVE));
        EXPECT_EQ(m.committed_bytes(), page);
    }
    EXPECT_EQ(state_at(base), DWORD(MEM_FREE));
}
