// Request framing as data: pure functions from (command, words) to bytes,
// and beside them the one table of what each command sends and gets back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hvx.h"

namespace hvx::remote {

inline void put_le32(std::uint8_t *p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

inline std::uint32_t get_le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Size of the request record: magic, command, third word, five payload words.
inline constexpr std::size_t request_record_size = 32;
inline constexpr std::size_t header_size = 12;

// Longest request or reply the protocol can express: lengths travel and are
// received as signed 32-bit counts.
inline constexpr std::int64_t max_len = 0x7FFFFFFF;
// Size of the capture memory window that the memory commands address
// (byte addresses below 0x20000000).
inline constexpr std::uint64_t window_size = 0x20000000u;

// Writes "HX10", command, third word and nwords payload words (at most five)
// into out; returns the number of bytes to send (12 + 4 * nwords).
std::size_t frame_request(std::uint8_t *out, std::uint32_t command, std::uint32_t third,
                          const std::uint32_t *words, std::size_t nwords);

// How the server answers a command.
enum class ReplyKind {
    fixed,     // exactly `bytes` bytes, read by the request itself
    sized,     // a count the request states (memory read, table read)
    prefixed,  // a length word that counts itself, then the rest (status block)
    none,      // nothing
    deferred,  // bytes that a later hvx_get_mcadata collects
};

struct CommandReply {
    std::uint32_t command;
    ReplyKind kind;
    int bytes;  // for fixed replies
};

// Every command the library sends, with its reply. CMD_MEM_READ's address
// form (third word 4) answers one 4-byte word instead of `sized`.
inline constexpr CommandReply command_replies[] = {
    {CMD_VERSION, ReplyKind::fixed, 4},
    {CMD_REG_READ, ReplyKind::fixed, 4},
    {CMD_REG_WRITE, ReplyKind::fixed, 4},
    {CMD_MEM_READ, ReplyKind::sized, 0},
    {CMD_MEM_READ_TABLE, ReplyKind::sized, 0},
    {CMD_ADC_RESET, ReplyKind::fixed, 4},
    {CMD_ADC_FREQ, ReplyKind::fixed, 4},
    {CMD_CLK_PHASE, ReplyKind::fixed, 4},
    {CMD_GET_STATUS, ReplyKind::fixed, 1504},
    {CMD_UPP_STATUS, ReplyKind::prefixed, 0},
    {CMD_MCA_HEADER, ReplyKind::fixed, 128},
    {CMD_MCA_START, ReplyKind::deferred, 0},
    {CMD_MCA_STOP, ReplyKind::none, 0},
    {CMD_MCA_CLEAR, ReplyKind::none, 0},
    {CMD_EVCAP_START, ReplyKind::none, 0},
    {CMD_EVCAP_STATUS, ReplyKind::fixed, 48},
    {CMD_EVCAP_GETDATA, ReplyKind::deferred, 0},
};
inline constexpr int address_query_reply = 4;  // CMD_MEM_READ, address form
inline constexpr int upp_scratch_size = 2348;  // longest status block kept
inline constexpr int upp_copy_limit = 2316;    // bytes of it handed to the caller

constexpr const CommandReply &reply_of(std::uint32_t command) {
    for (const CommandReply &r : command_replies)
        if (r.command == command) return r;
    return command_replies[0];  // unreachable for the commands above
}

constexpr int fixed_reply(std::uint32_t command) { return reply_of(command).bytes; }

}  // namespace hvx::remote
