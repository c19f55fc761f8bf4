// The board server's wire protocol as the simulator decodes it: command and
// register numbers typed out here (not taken from the library's header, so
// that a wrong constant cannot be mirrored on both sides), little-endian
// helpers, and an incremental request parser (feed bytes, take requests).
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace hvx::sim {

// Command codes.
enum : std::uint32_t {
    CMD_VERSION = 0,
    CMD_REG_READ = 1,
    CMD_REG_WRITE = 2,
    CMD_MEM_READ = 3,
    CMD_MEM_READ_TABLE = 6,
    CMD_ADC_RESET = 256,
    CMD_ADC_FREQ = 257,
    CMD_CLK_PHASE = 258,
    CMD_GET_STATUS = 259,
    CMD_UPP_STATUS = 260,
    CMD_MCA_HEADER = 262,
    CMD_MCA_START = 263,
    CMD_MCA_STOP = 264,
    CMD_MCA_CLEAR = 265,
    CMD_EVCAP_START = 266,
    CMD_EVCAP_STATUS = 268,
    CMD_EVCAP_GETDATA = 269,
};

// Register indices (32-bit words).
enum : std::uint32_t {
    REG_FPGA_VERSION = 1,
    REG_SPI_DATA = 2,
    REG_SPI_CTRL = 3,
    REG_CAL_STATUS = 4,  // 4..7, two chips per register
    REG_TIME48 = 6,      // shares its index with the calibration status of chips 4 and 5
    REG_ADC_CONFIG = 8,
    REG_CH_SELECT = 9,
    REG_ADC_VALUE = 10,
    REG_SPI_CS = 11,
    REG_TRIG = 14,
    REG_EXTTRIG = 15,
    REG_CAP_LENGTH = 16,
    REG_CH_MASK = 17,
    REG_CAP_ADDR = 18,
    REG_CAP_COUNT = 19,
    REG_CAP_CTRL = 20,
    REG_EV_TOTAL = 21,
    REG_TRIG_WINDOW = 22,
    REG_EVCOUNT = 23,
    REG_RING_END = 24,
    REG_PEDESTAL = 32,
    REG_RATE = 33,
    REG_PULSEHEIGHT = 34,
    REG_XADC_TEMP = 40,
    REG_XADC_VCCINT = 41,
    REG_XADC_VCCAUX = 42,
    REG_XADC_VCCDDRO = 43,
    REG_GPS_SET = 44,
    REG_GPS_MAXCOUNT = 46,
    REG_GPS_TIME = 47,
    REG_GPS_10NS = 48,
};

// The capture memory window: board address 0x20000000 + n is window byte n.
inline constexpr std::uint32_t window_bytes = 0x20000000u;
inline constexpr std::uint32_t board_base = 0x20000000u;
inline constexpr std::uint32_t capture_start = 1152;  // byte of the first block, ring word 576
inline constexpr std::uint32_t ring_start_addr = board_base + capture_start;
inline constexpr std::uint32_t ring_start_word = capture_start / 2;

// Limits on what one request may ask for. A table's payload above this is
// refused before it is buffered; a reply above the window size is refused.
inline constexpr std::uint32_t max_table_payload = 64u << 20;  // 8 Mi items
inline constexpr std::uint64_t max_reply_bytes = window_bytes;

inline void put_le16(std::uint8_t *p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void put_le32(std::uint8_t *p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}
inline std::uint16_t get_le16(const std::uint8_t *p) {
    return std::uint16_t(p[0] | p[1] << 8);
}
inline std::uint32_t get_le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Name of a command code for logs ("CMD_REG_READ"), or null when unknown.
const char *command_name(std::uint32_t command);

struct TableItem {
    std::uint32_t addr;
    std::int32_t size;
};

// The payload words of a request: none, one or two, held in place (no
// allocation per request). Compares with and assigns from a vector.
class WordList {
public:
    using value_type = std::uint32_t;
    using iterator = std::uint32_t *;
    using const_iterator = const std::uint32_t *;
    WordList() = default;
    WordList(std::initializer_list<std::uint32_t> w) { assign(w.begin(), w.end()); }
    WordList &operator=(const std::vector<std::uint32_t> &v) {
        assign(v.data(), v.data() + v.size());
        return *this;
    }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    void clear() { n_ = 0; }
    void push_back(std::uint32_t v) {
        if (n_ < max_words) w_[n_++] = v;
    }
    std::uint32_t &operator[](std::size_t i) { return w_[i]; }
    std::uint32_t operator[](std::size_t i) const { return w_[i]; }
    std::uint32_t at(std::size_t i) const {
        if (i >= n_) throw std::out_of_range("WordList::at");
        return w_[i];
    }
    iterator begin() { return w_; }
    iterator end() { return w_ + n_; }
    const_iterator begin() const { return w_; }
    const_iterator end() const { return w_ + n_; }
    friend bool operator==(const WordList &a, const WordList &b) {
        return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const WordList &a, const std::vector<std::uint32_t> &b) {
        return a.n_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    static constexpr std::size_t max_words = 2;
    void assign(const std::uint32_t *b, const std::uint32_t *e) {
        n_ = 0;
        for (; b != e; ++b) push_back(*b);
    }
    std::uint32_t w_[max_words] = {};
    std::size_t n_ = 0;
};

// One decoded request. `words` holds the payload words (none, one or two);
// a table read carries its items in `items` instead.
struct Request {
    std::uint32_t command = 0;
    std::uint32_t third = 0;
    WordList words;
    std::vector<TableItem> items;
    std::size_t wire_bytes = 0;  // bytes the request took on the wire
};

// Incremental parser: feed() whatever arrived, then take() the complete
// requests in order. The payload length comes from the command code (and,
// for CMD_MEM_READ, from the third word); a third word that does not match
// the command's framing, a wrong magic, an unknown command or a table too
// large to buffer puts the parser into the failed state, with a reason, and
// it accepts nothing more: the connection is to be ended.
class RequestParser {
public:
    // Consumes all of data unless the parser fails; returns the bytes consumed.
    std::size_t feed(const std::uint8_t *data, std::size_t len);
    bool has_request() const { return head_ready_ < ready_.size(); }
    Request take();
    bool failed() const { return failed_; }
    const std::string &error() const { return error_; }
    // True while a request is partly received.
    bool in_request() const { return have_ > 0 || need_payload_; }

private:
    bool header_complete();
    void finish_request();
    void fail(std::string why);

    std::uint8_t head_[12] = {};
    std::size_t have_ = 0;  // bytes of the header received
    bool need_payload_ = false;
    std::size_t payload_len_ = 0;
    std::size_t payload_got_ = 0;
    std::vector<std::uint8_t> payload_;  // payload words, or a table item cut between pieces
    Request current_;
    std::vector<Request> ready_;  // taken from head_ready_ on
    std::size_t head_ready_ = 0;
    bool failed_ = false;
    std::string error_;
};

}  // namespace hvx::sim
