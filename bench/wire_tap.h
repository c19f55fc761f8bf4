// A tap on the library's send calls, for the figures that need to know what
// went on the wire during a call: the number of exchanges of a capture run
// (its floor is the round trip times that number) and the moment a drain's
// fetch request leaves (the drain's time runs from there to its last
// callback).
//
// The benchmark program defines `send` itself; the dynamic linker binds the
// library's calls to it, and it forwards every call to the C library's send.
// Only the thread that switched the tap on is counted, so floor servers and
// other threads pass through untouched. Every request of the protocol starts
// with the magic "HX10"; a send that starts with it is counted as a request,
// so `sends != requests` shows a request that took more than one send.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hvx::bench::tap {

struct Counts {
    std::uint64_t sends = 0;
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;
};

// Called on the counting thread for every request, with the socket, its
// command code and the bytes of the send that carries it, before the request
// is sent.
using RequestHook = void (*)(int fd, std::uint32_t command, const unsigned char *request, std::size_t len,
                             void *user);

// Starts counting on the calling thread (counts set to zero).
void begin(RequestHook hook = nullptr, void *user = nullptr);
// Stops counting and returns what was counted since begin().
Counts end();

// True once the tap has seen a call: the library's sends do reach it.
bool bound();

// The C library's send, past the tap: for a hook that puts an exchange of
// its own on the library's socket between two of the library's requests.
long raw_send(int fd, const void *buf, std::size_t len, int flags);

}  // namespace hvx::bench::tap
