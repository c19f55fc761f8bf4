// What the current process holds: its open descriptors (handles on Windows)
// and its resident memory, for soak tests that check nothing is left behind.
//
//   const long before = open_handles();
//   ... a thousand open/close cycles ...
//   EXPECT_EQ(open_handles(), before);
#pragma once

namespace hvx::test {

// Open file descriptors (Linux: the entries of /proc/self/fd, less the one
// used to list them) or handles (Windows: GetProcessHandleCount, or under
// Wine, which counts none, the process's entries in the system's handle
// list); -1 where the system gives no count.
long open_handles();

// Resident memory in bytes (Linux: /proc/self/statm; Windows: the working
// set); -1 where the system gives no figure.
long long resident_bytes();

}  // namespace hvx::test
