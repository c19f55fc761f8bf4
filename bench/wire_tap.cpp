/*
 * Calls bound to the send defined here go through observe(), which inspects the buffer, and are
 * then forwarded unchanged to the next send in link order. begin() and end() bracket a measurement
 * in thread-local state, so both must run on the thread being measured.
 */
#include "wire_tap.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstring>

namespace hvx::bench::tap {

namespace {

thread_local bool counting = false;
thread_local Counts counts;
thread_local RequestHook hook = nullptr;
thread_local void *hook_user = nullptr;
std::atomic<bool> seen{false};

using SendFn = ssize_t (*)(int, const void *, size_t, int);

SendFn real_send() {
    // RTLD_NEXT skips this program's own send, which would otherwise call itself without end; the
    // static keeps the lookup to one.
    static const SendFn fn = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    return fn;
}

std::uint32_t le32(const unsigned char *p) {
    // Bytes 01 02 00 00 give 513, whatever the host's byte order.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void observe(int fd, const void *buf, size_t len) {
    // Set even while counting is off, so bound() needs no begin().
    seen.store(true, std::memory_order_relaxed);
    if (!counting) return;
    ++counts.sends;
    counts.bytes += len;
    const auto *p = static_cast<const unsigned char *>(buf);
    // The length test goes first, keeping the magic and the command at bytes 4 to 7 inside the
    // buffer.
    if (len >= 12 && std::memcmp(p, "HX10", 4) == 0) {
        ++counts.requests;
        // A hook calling plain send would re-enter observe() and be counted; raw_send avoids that.
        if (hook) hook(fd, le32(p + 4), p, len, hook_user);
    }
}

}  // namespace

void begin(RequestHook h, void *user) {
    counts = Counts{};
    hook = h;
    hook_user = user;
    counting = true;
}

Counts end() {
    counting = false;
    hook = nullptr;
    return counts;
}

bool bound() { return seen.load(std::memory_order_relaxed); }

long raw_send(int fd, const void *buf, std::size_t len, int flags) { return long(real_send()(fd, buf, len, flags)); }

}  // namespace hvx::bench::tap

// Interposes the C library's send for the whole program (see wire_tap.h);
// default visibility, since the project builds with hidden symbols.
extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void *buf, size_t len, int flags) {
    hvx::bench::tap::observe(fd, buf, len);
    return hvx::bench::tap::real_send()(fd, buf, len, flags);
}
