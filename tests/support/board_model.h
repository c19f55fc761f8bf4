// BoardModel: a small register and memory model that answers the scripted
// peer's requests like a board server, and records the register operations
// in the order they arrived.
//
//   BoardModel board;
//   board.set(REG_ADC_CONFIG, 0x01000100);
//   ScriptedPeer peer(board.handler());
//   ... library calls ...
//   EXPECT_EQ(board.ops(), (std::vector<RegOp>{W(9, 0), R(14)}));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "scripted_peer.h"

namespace hvx::test {

// One register operation: 'r' read (value = what was answered) or 'w' write.
// Reads compare by index only, so expectations need not repeat read values.
struct RegOp {
    char kind;
    int index;
    std::uint32_t value;
    bool operator==(const RegOp &o) const {
        return kind == o.kind && index == o.index && (kind == 'r' || value == o.value);
    }
};
inline RegOp R(int index) { return {'r', index, 0}; }
inline RegOp W(int index, std::uint32_t value) { return {'w', index, value}; }
std::ostream &operator<<(std::ostream &os, const RegOp &op);

class BoardModel {
public:
    BoardModel() = default;

    void set(int index, std::uint32_t value);
    std::uint32_t get(int index) const;  // 0 for a word never set

    // Called for each register read; its result is answered (and nothing is
    // stored). Default: the stored word.
    std::function<std::uint32_t(int index)> on_read;
    // Called after each register write has been stored.
    std::function<void(int index, std::uint32_t value)> on_write;
    // Called first for every request; a value replaces the model's answer.
    std::function<std::optional<Reply>(const Request &)> intercept;

    // Capture memory, window byte addresses; untouched bytes read as 0.
    void write_memory(std::uint32_t addr, const void *data, std::size_t n);
    void read_memory(std::uint32_t addr, void *out, std::size_t n) const;

    std::vector<RegOp> ops() const;
    // The operations after the first write of a start value (bit 0 set) to
    // REG_CAP_CTRL: a run's polls and its end; empty without one.
    std::vector<RegOp> ops_after_start() const;
    void clear_ops();

    std::uint32_t version = 0x00010002;  // CMD_VERSION reply
    std::uint32_t upp_status_len = 100;  // CMD_UPP_STATUS length word

    // Answers CMD_VERSION, register read and write, both memory-read forms and
    // table reads from the model; every other command with a reply of its
    // size (zeros) or none.
    ScriptedPeer::Handler handler();

private:
    Reply answer(const Request &r);
    mutable std::recursive_mutex mu_;
    std::map<int, std::uint32_t> regs_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> pages_;  // 64 KiB pages
    std::vector<RegOp> ops_;
};

}  // namespace hvx::test
