// What every benchmark program shares: the sizes of the measured transfers
// (full or smoke), the placement of client and server on two cores, and
// readings of resident memory. Linux only, like the rest of bench/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hvx::bench {

inline constexpr std::size_t mib_bytes = std::size_t(1) << 20;

// Sizes of the measured transfers. The full set is what the figures are
// stated for; the smoke set (HVX_BENCH_SMOKE set and not "0") keeps every
// buffer small so that the benchmarks run as a quick test.
struct Sizes {
    std::size_t bulk_bytes;   // bulk floor and hvx_mem_read: 256 MiB
    int readout_channels;     // read-out run: 4 channels
    int readout_length;       //   x 1024 samples
    int readout_frames;       //   x 8192 frames = 64 MiB
    int gather_items() const; // blocks of 256 bytes in the whole read-out
    std::size_t readout_bytes() const;
};
bool smoke();
const Sizes &sizes();

// The two cores: the client (this process's measuring thread) and the server
// (floor server threads and hvx-sim). HVX_BENCH_CPUS="a,b" chooses them;
// otherwise two distinct cores from this process's allowed set, keeping
// core 0 free when there are at least three. With fewer than two cores
// nothing is pinned and `note` says so.
struct CpuPlan {
    int client = -1;
    int server = -1;
    std::string note;
    bool pinned() const { return client >= 0 && server >= 0; }
};
const CpuPlan &cpu_plan();

// Pins the calling thread to cpu; false (and nothing changed) when it fails
// or cpu is negative.
bool pin_this_thread(int cpu);
// Pins every current thread of process pid to cpu (threads it creates later
// inherit the affinity of their creator). Number of threads pinned.
int pin_process(long pid, int cpu);

// Resident set of a process in KiB from /proc/PID/status: "VmRSS" or the
// peak "VmHWM"; -1 when unreadable. pid 0 means this process.
long status_kib(long pid, const char *field);

}  // namespace hvx::bench
