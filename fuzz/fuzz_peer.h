// The fuzz build's stand-in for the network and the clock. fuzz_platform.cpp
// replaces the OS layer of the library: the connection socket is a fake
// handle whose sends and receives go to the Peer installed here once it is
// connected, connects succeed only for 127.0.0.1 (nothing ever leaves the
// process), and time is
// a virtual clock that sleeps advance, so runs that poll or wait go at full
// speed and the same input always takes the same path.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace hvx::fuzz {

// The handle that socket_create gives out.
inline constexpr platform::Socket fake_socket = 3;

class Peer {
public:
    virtual ~Peer() = default;
    // One send call: the bytes sent (len), or -1 for a failed send.
    virtual int on_send(const std::uint8_t *data, int len) = 0;
    // One receive call: bytes delivered, 0 for an orderly close, -1 on error.
    virtual int on_recv(std::uint8_t *data, int len) = 0;
};

// The peer behind the fake socket; null: sends vanish and receives see a close.
void set_peer(Peer *peer);

// Every read of the performance counter advances the virtual clock by step_ns
// (nanoseconds); sleep_ms advances it by the time slept.
void set_clock_step(long long step_ns);

// Sockets handed out since the last reset (connect_fake counts as one).
int sockets_created();

// Virtual clock to 0, no peer, no start-ups held.
void reset_platform();

// The library's state as right after a successful hvx_open(IF_REMOTE, ...):
// interface type remote, the fake socket stored, one start-up held.
void connect_fake();

}  // namespace hvx::fuzz
