/*
 * Takes a fresh snapshot of the calling process's handle count and resident memory from whatever
 * the platform offers: Win32 calls, /proc on Linux, or a constant -1 elsewhere. On Windows
 * open_handles tries the per-process count first and walks the system-wide list only when that
 * fails or gives 0. Callers comparing two snapshots should rule out -1 first, since two failures
 * compare equal.
 */
#include "process_stats.h"

#if defined(_WIN32)
// GetProcessMemoryInfo is K32GetProcessMemoryInfo in kernel32 from this
// version on, so no extra library is linked.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <vector>
#elif defined(__linux__)
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace hvx::test {

#if defined(_WIN32)

namespace {

// The system's handle list (SystemExtendedHandleInformation), counted for
// this process. Wine gives no per-process handle count (0) but lists the
// handles of its processes here.
struct HandleEntry {
    // The query fills raw memory that is read through this struct, so field order and sizes must
    // stay as they are, even for fields that are not read: they set the stride between entries.
    PVOID object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG access;
    USHORT back_trace;
    USHORT type;
    ULONG attributes;
    ULONG reserved;
};
struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    // Declared with one element but followed in the buffer by as many as count says.
    HandleEntry entries[1];
};
using QueryFn = LONG(WINAPI *)(int, PVOID, ULONG, PULONG);

long listed_handles() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return -1;
    auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
    if (query == nullptr) return -1;
    constexpr int extended_handle_information = 64;
    constexpr LONG length_mismatch = LONG(0xC0000004);
    std::vector<unsigned char> buf(1 << 16);
    for (int tries = 0; tries < 16; ++tries) {
        ULONG needed = 0;
        const LONG rc = query(extended_handle_information, buf.data(), ULONG(buf.size()), &needed);
        if (rc == length_mismatch) {
            // The needed size can grow between calls, hence the margin and the doubling. If 65536
            // bytes were too few and 200000 are needed, the next try uses 204096. The loop gives
            // up after 16 tries.
            buf.resize(std::max<std::size_t>(buf.size() * 2, std::size_t(needed) + 4096));
            continue;
        }
        // Negative status values are errors. The length mismatch is negative too, so it has to be
        // tested before this.
        if (rc < 0) return -1;
        const auto *list = reinterpret_cast<const HandleList *>(buf.data());
        const ULONG_PTR self = GetCurrentProcessId();
        long n = 0;
        for (ULONG_PTR i = 0; i < list->count; ++i)
            if (list->entries[i].process_id == self) ++n;
        return n;
    }
    return -1;
}

}  // namespace

long open_handles() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return long(n);
    return listed_handles();
}

long long resident_bytes() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
    return static_cast<long long>(pmc.WorkingSetSize);
}

#elif defined(__linux__)

long open_handles() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    // Listing the directory opens a descriptor of its own, which must not be counted: with 0, 1
    // and 2 open and the listing on 3, the result is 3.
    const int own = dirfd(d);
    long n = 0;
    while (const dirent *e = readdir(d)) {
        // "." and ".." would parse as 0 and be counted as descriptors.
        if (e->d_name[0] == '.') continue;
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (fd != own) ++n;
    }
    closedir(d);
    return n;
}

long long resident_bytes() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long long size = 0, resident = 0;
    const int got = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    if (got != 2) return -1;
    // statm counts in pages: 2500 resident pages of 4096 bytes give 10240000.
    return resident * static_cast<long long>(sysconf(_SC_PAGESIZE));
}

#else

long open_handles() { return -1; }
long long resident_bytes() { return -1; }

#endif

}  // namespace hvx::test
