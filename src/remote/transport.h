// The request path on the one connection: send, receive loop, failure path,
// teardown, connect step. Only this folder touches the socket.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/platform.h"

namespace hvx::remote {

// Frames and sends one request with one send call on the connection socket.
// Returns the send's result; on a result of 0 or less the failure path has
// already run.
int send_request(std::uint32_t command, std::uint32_t third,
                 std::initializer_list<std::uint32_t> payload);

// Sends prepared bytes with one send call; failure path on a result <= 0.
int send_bytes(const void *data, int len);

// Receives count bytes; '!' for every partial delivery. Returns the total,
// 0 when the server closed the connection first, -1 on a socket error.
int receive_loop(platform::Socket s, void *destination, int count);

// receive_loop on the connection socket, running the failure path on -1.
int receive(void *destination, int count);

// Request with a 4-byte reply word. Returns false when the exchange failed
// (failure path run); a peer that closes mid-reply is not a failed exchange.
bool exchange_word(std::uint32_t command, std::uint32_t third,
                   std::initializer_list<std::uint32_t> payload, std::uint32_t *reply);

// Disconnect callback (when registered and a socket is stored), then teardown.
void failure_path();
// Close the socket, clean up the network layer once, store the invalid socket.
void teardown();

// TCP_NODELAY as set on the connection socket: 1, 0, or -1 without one.
int nodelay_option();

// Connects to "host[:port]" and stores the socket; 1 on success, 0 otherwise,
// after printing the step's message.
int connect_step(const char *target);

// The target string cut at its first colon: the host before it and the port
// after it (1069 without a colon; the decimal text read as atoi reads it,
// low 16 bits). false when the port comes out as 0.
struct Target {
    std::string host;
    std::uint16_t port = 0;
};
bool parse_target(const char *target, Target *out);

}  // namespace hvx::remote
