/*
 * Settles how large the benchmark transfers are and which two cores they run on, and reads memory
 * figures from /proc. The core plan is computed once, on first use, from the calling thread's
 * affinity mask. Ask for it before pinning that thread, because a mask already narrowed to one
 * core would leave nothing to choose from.
 */
#include "bench_env.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <vector>

namespace hvx::bench {

bool smoke() {
    const char *v = std::getenv("HVX_BENCH_SMOKE");
    return v && *v && std::strcmp(v, "0") != 0;
}

int Sizes::gather_items() const {
    // Rounds each frame up to whole blocks of 128 samples: 1024 samples give 1151 / 128 = 8
    // blocks, so the full set has 4 * 8192 * 8 = 262144.
    return readout_channels * readout_frames * ((readout_length + 127) / 128);
}

std::size_t Sizes::readout_bytes() const {
    return std::size_t(readout_channels) * std::size_t(readout_frames) *
           std::size_t(readout_length) * 2;
}

const Sizes &sizes() {
    static const Sizes full{256 * mib_bytes, 4, 1024, 8192};
    static const Sizes small{1 * mib_bytes, 4, 1024, 16};
    return smoke() ? small : full;
}

namespace {

std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // On failure the list stays empty, which make_plan handles as fewer than two cores.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

CpuPlan make_plan() {
    CpuPlan plan;
    std::vector<int> cpus = allowed_cpus();
    if (const char *env = std::getenv("HVX_BENCH_CPUS"); env && *env) {
        int a = -1, b = -1;
        if (std::sscanf(env, "%d,%d", &a, &b) == 2 && a >= 0 && b >= 0 && a != b) {
            bool have_a = false, have_b = false;
            for (int c : cpus) {
                have_a |= c == a;
                have_b |= c == b;
            }
            if (have_a && have_b) {
                plan.client = a;
                plan.server = b;
                plan.note = "cores from HVX_BENCH_CPUS";
                return plan;
            }
            // Not final: the default choice below still runs and appends its own text to this
            // note.
            plan.note = "HVX_BENCH_CPUS names a core outside the allowed set; ";
        } else {
            plan.note = "HVX_BENCH_CPUS is not \"a,b\" with two distinct cores; ";
        }
    }
    if (cpus.size() < 2) {
        plan.note += "fewer than two cores: nothing pinned";
        return plan;
    }
    // Core 0 takes most interrupts; leave it alone when there is a choice.
    std::size_t first = cpus.size() >= 3 ? 1 : 0;
    // Picks by position in the ascending list: allowed cores 0,1,2,3 give 1 and 2, while 0,1 give
    // 0 and 1.
    plan.client = cpus[first];
    plan.server = cpus[first + 1];
    plan.note += "default cores";
    return plan;
}

}  // namespace

const CpuPlan &cpu_plan() {
    static const CpuPlan plan = make_plan();
    return plan;
}

bool pin_this_thread(int cpu) {
    if (cpu < 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;  // 0: the calling thread
}

int pin_process(long pid, int cpu) {
    if (cpu < 0 || pid <= 0) return 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/task", pid);
    int pinned = 0;
    if (DIR *d = opendir(path)) {
        while (dirent *e = readdir(d)) {
            // "." and ".." convert to 0 and must be skipped, since tid 0 would pin the calling
            // thread instead.
            long tid = std::atol(e->d_name);
            if (tid > 0 && sched_setaffinity(pid_t(tid), sizeof set, &set) == 0) ++pinned;
        }
        closedir(d);
    }
    return pinned;
}

long status_kib(long pid, const char *field) {
    char path[64];
    if (pid > 0)
        std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
    else
        std::snprintf(path, sizeof path, "/proc/self/status");
    FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        // The colon rejects longer field names that merely begin with this one. After n equal
        // characters, line[n] is at worst the terminator.
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            // atol skips the padding after the colon and stops at the unit.
            kib = std::atol(line + n + 1);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

}  // namespace hvx::bench
