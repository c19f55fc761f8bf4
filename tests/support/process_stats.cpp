#include "process_stats.h"

#if defined(_WIN32)
// GetProcessMemoryInfo is K32GetProcessMemoryInfo in kernel32 from this
// version on, so no extra library is linked.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <windows.h>
#include <psapi.h>
#elif defined(__linux__)
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace hvx::test {

#if defined(_WIN32)

long open_handles() {
    DWORD n = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return -1;
    return long(n);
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
    const int own = dirfd(d);
    long n = 0;
    while (const dirent *e = readdir(d)) {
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
    return resident * static_cast<long long>(sysconf(_SC_PAGESIZE));
}

#else

long open_handles() { return -1; }
long long resident_bytes() { return -1; }

#endif

}  // namespace hvx::test
