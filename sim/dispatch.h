// From a decoded request to the reply bytes: the command table carried out
// on the board model. No sockets: the server sends what this produces, and
// tests check it byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "window_memory.h"
#include "protocol.h"

namespace hvx::sim {

// A reply: either the bytes in `bytes`, or (memory reads) the segments in
// `gather`, which point into the board's memory and stay valid after the
// board lock is released.
struct Reply {
    std::vector<std::uint8_t> bytes;
    std::vector<Segment> gather;
    std::size_t size() const;
    // Copies the whole reply out (for tests).
    std::vector<std::uint8_t> flatten() const;
};

struct Outcome {
    Reply reply;
    bool close = false;   // a bad request: log `problem` and end the connection
    std::string problem;  // also set (with close false) for reads that left the window
    std::string log;      // the request decoded, filled when asked for
};

Outcome dispatch(Board &board, const Request &req, std::uint64_t now, bool want_log);

// The first half of a table read: checks the items (a bad table closes the
// connection with nothing sent) and brings the board up to `now`, leaving
// the reply empty. The server then gathers and sends the items a slice at a
// time, so that one table read never holds more than a slice of its reply
// in memory; dispatch() gathers the whole reply at once.
Outcome check_table(Board &board, const Request &req, std::uint64_t now, bool want_log);
// The problem logged for a table whose items left the window.
std::string table_outside_problem(std::size_t outside);

}  // namespace hvx::sim
