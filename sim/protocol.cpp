/*
 * Turns a byte stream, cut at arbitrary places, into whole requests. feed() gathers a 12-byte
 * header, header_complete() checks it and derives the payload length, and once that many bytes
 * have come finish_request() queues the request for take(). One call may complete several requests
 * or only part of one, so all progress lives in the parser's members between calls. A bad header
 * sets a failed state that is never cleared, though requests queued before it can still be taken.
 */
#include "protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hvx::sim {

// header_complete() prints this name with %s, so every command framing_of() knows must have a name
// here too; null is left for unknown codes.
const char *command_name(std::uint32_t command) {
    switch (command) {
    case CMD_VERSION: return "CMD_VERSION";
    case CMD_REG_READ: return "CMD_REG_READ";
    case CMD_REG_WRITE: return "CMD_REG_WRITE";
    case CMD_MEM_READ: return "CMD_MEM_READ";
    case CMD_MEM_READ_TABLE: return "CMD_MEM_READ_TABLE";
    case CMD_ADC_RESET: return "CMD_ADC_RESET";
    case CMD_ADC_FREQ: return "CMD_ADC_FREQ";
    case CMD_CLK_PHASE: return "CMD_CLK_PHASE";
    case CMD_GET_STATUS: return "CMD_GET_STATUS";
    case CMD_UPP_STATUS: return "CMD_UPP_STATUS";
    case CMD_MCA_HEADER: return "CMD_MCA_HEADER";
    case CMD_MCA_START: return "CMD_MCA_START";
    case CMD_MCA_STOP: return "CMD_MCA_STOP";
    case CMD_MCA_CLEAR: return "CMD_MCA_CLEAR";
    case CMD_EVCAP_START: return "CMD_EVCAP_START";
    case CMD_EVCAP_STATUS: return "CMD_EVCAP_STATUS";
    case CMD_EVCAP_GETDATA: return "CMD_EVCAP_GETDATA";
    default: return nullptr;
    }
}

namespace {

// Framing of each command: the third word it must carry (any when
// `any_third`) and its payload bytes. CMD_MEM_READ and the table read are
// decided from the third word itself.
struct Framing {
    bool known;
    bool any_third;
    std::uint32_t third;
    std::size_t payload;
};

// The third word is not the payload length in general: CMD_VERSION must carry 4 but has no
// payload. CMD_MEM_READ and CMD_MEM_READ_TABLE have no entry and would come out as unknown, so
// header_complete() has to handle them before it asks here.
Framing framing_of(std::uint32_t command) {
    switch (command) {
    case CMD_VERSION: return {true, false, 4, 0};
    case CMD_REG_READ: return {true, false, 4, 4};
    case CMD_REG_WRITE: return {true, false, 8, 8};
    case CMD_ADC_RESET: return {true, false, 0, 0};
    case CMD_ADC_FREQ: return {true, false, 4, 4};
    case CMD_CLK_PHASE: return {true, false, 4, 4};
    case CMD_GET_STATUS: return {true, false, 4, 0};
    case CMD_UPP_STATUS: return {true, false, 0, 0};
    case CMD_MCA_HEADER: return {true, false, 4, 0};
    case CMD_MCA_START: return {true, false, 8, 8};
    case CMD_MCA_STOP: return {true, false, 0, 0};
    case CMD_MCA_CLEAR: return {true, false, 0, 0};
    case CMD_EVCAP_START: return {true, true, 0, 8};  // third word: first argument
    case CMD_EVCAP_STATUS: return {true, false, 0, 0};
    case CMD_EVCAP_GETDATA: return {true, false, 0, 0};
    default: return {false, false, 0, 0};
    }
}

}  // namespace

void RequestParser::fail(std::string why) {
    failed_ = true;
    error_ = std::move(why);
}

// Validates the 12-byte header and sets the payload length. False on a bad request.
bool RequestParser::header_complete() {
    // Header layout: bytes 0 to 3 magic, 4 to 7 command, 8 to 11 third word, both numbers
    // little-endian.
    if (std::memcmp(head_, "HX10", 4) != 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "wrong magic %02x %02x %02x %02x", head_[0], head_[1],
                      head_[2], head_[3]);
        fail(buf);
        return false;
    }
    current_ = Request{};
    current_.command = get_le32(head_ + 4);
    current_.third = get_le32(head_ + 8);
    const std::uint32_t cmd = current_.command, third = current_.third;
    char buf[128];
    if (cmd == CMD_MEM_READ) {
        // Here the third word is the payload length, giving one or two payload words.
        if (third != 8 && third != 4) {
            std::snprintf(buf, sizeof buf, "CMD_MEM_READ with third word %u (4 or 8 expected)",
                          third);
            fail(buf);
            return false;
        }
        payload_len_ = third;
    } else if (cmd == CMD_MEM_READ_TABLE) {
        // An item takes 8 bytes on the wire, so any other length would end in a cut item. Zero
        // passes and gives a table without items.
        if (third % 8 != 0) {
            std::snprintf(buf, sizeof buf, "table length %u is not a multiple of 8", third);
            fail(buf);
            return false;
        }
        // Checked before any payload is taken in. A length of 67108872 passes the test above but
        // is 8388609 items, one more than the 8388608 allowed.
        if (third > max_table_payload) {
            std::snprintf(buf, sizeof buf, "table of %u items is larger than %u items",
                          third / 8, max_table_payload / 8);
            fail(buf);
            return false;
        }
        payload_len_ = third;
    } else {
        Framing f = framing_of(cmd);
        if (!f.known) {
            std::snprintf(buf, sizeof buf, "unknown command %u", cmd);
            fail(buf);
            return false;
        }
        if (!f.any_third && third != f.third) {
            std::snprintf(buf, sizeof buf, "%s with third word %u (%u expected)",
                          command_name(cmd), third, f.third);
            fail(buf);
            return false;
        }
        payload_len_ = f.payload;
    }
    return true;
}

void RequestParser::finish_request() {
    Request &r = current_;
    // Header and payload together: 20 bytes for a CMD_REG_WRITE, 12 for a CMD_VERSION.
    r.wire_bytes = 12 + payload_len_;
    if (r.command != CMD_MEM_READ_TABLE) {
        // A payload outside a table is at most 8 bytes, so its words fit the two places of
        // WordList, which silently drops any further ones.
        for (std::size_t i = 0; i + 4 <= payload_len_; i += 4) r.words.push_back(get_le32(&payload_[i]));
    }
    ready_.push_back(std::move(r));
    current_.items = {};  // moved from: empty again
    payload_.clear();
    // From here on the parser is between requests: in_request() is false until the next header
    // byte arrives.
    have_ = 0;
    need_payload_ = false;
    payload_len_ = 0;
    payload_got_ = 0;
}

// Call only when has_request() is true. Requests are taken by moving an index on, without shifting
// the rest; with three queued it goes 1, 2, and at 3 the vector is emptied and the index returns
// to 0.
Request RequestParser::take() {
    Request r = std::move(ready_[head_ready_]);
    if (++head_ready_ == ready_.size()) {
        ready_.clear();
        head_ready_ = 0;
    }
    return r;
}

// Table items are decoded as their bytes arrive, into the request itself:
// a table holds only what its peer has sent (8 bytes an item), never a
// reservation for what its header announces.
std::size_t RequestParser::feed(const std::uint8_t *data, std::size_t len) {
    std::size_t used = 0;
    while (used < len && !failed_) {
        if (!need_payload_) {
            // Takes only what the header still lacks: after a piece of 5 bytes the next one gives
            // up to 7, and the bytes behind them belong to the payload or the next request.
            std::size_t take = std::min(len - used, sizeof head_ - have_);
            std::memcpy(head_ + have_, data + used, take);
            have_ += take;
            used += take;
            if (have_ < sizeof head_) break;
            if (!header_complete()) break;
            have_ = 0;
            // Finished at once, because the loop ends when the input does: a request without
            // payload at the end of a piece would otherwise wait for the next bytes.
            if (payload_len_ == 0) {
                finish_request();
                continue;
            }
            need_payload_ = true;
            payload_.clear();
            payload_got_ = 0;
        }
        // Never reaches past this request, so a following header is left for the next round. It is
        // 0 when the piece ended with the header.
        std::size_t take = std::min(len - used, payload_len_ - payload_got_);
        if (current_.command == CMD_MEM_READ_TABLE) {
            // The whole table once 64 KiB of it have come: no doubling
            // copies of a large table, no room held for a peer that stops.
            if (payload_got_ + take >= (64u << 10) && current_.items.capacity() < payload_len_ / 8)
                current_.items.reserve(payload_len_ / 8);
            // For a 24-byte table arriving as 11 and 13 bytes, the first piece gives one item and
            // leaves 3 bytes in payload_; of the second, 5 bytes complete item two and the last 8
            // are item three.
            const std::uint8_t *p = data + used;
            std::size_t n = take;
            // A partial item from the previous piece first.
            while (n > 0 && !payload_.empty()) {
                payload_.push_back(*p++);
                --n;
                if (payload_.size() == 8) {
                    current_.items.push_back({get_le32(&payload_[0]), std::int32_t(get_le32(&payload_[4]))});
                    payload_.clear();
                }
            }
            for (; n >= 8; n -= 8, p += 8)
                current_.items.push_back({get_le32(p), std::int32_t(get_le32(p + 4))});
            // At most 7 bytes remain here. As the table length is a multiple of 8, nothing is left
            // over when its last byte has come.
            payload_.insert(payload_.end(), p, p + n);
        } else {
            payload_.insert(payload_.end(), data + used, data + used + take);
        }
        used += take;
        payload_got_ += take;
        if (payload_got_ == payload_len_) finish_request();
    }
    return used;
}

}  // namespace hvx::sim
