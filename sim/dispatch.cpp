#include "dispatch.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace hvx::sim {

// An empty gather list means the reply is in `bytes`. A memory read of no pieces also lands there
// and gives 0, because its `bytes` was never filled.
std::size_t Reply::size() const {
    if (gather.empty()) return bytes.size();
    std::size_t n = 0;
    for (const auto &s : gather) n += s.len;
    return n;
}

// Joins the pieces in list order into one contiguous copy, reserving the full size first so that
// the appends don't reallocate.
std::vector<std::uint8_t> Reply::flatten() const {
    if (gather.empty()) return bytes;
    std::vector<std::uint8_t> out;
    out.reserve(size());
    for (const auto &s : gather) out.insert(out.end(), s.data, s.data + s.len);
    return out;
}

namespace {

// Returns a string literal, or nullptr for an index without a name, which makes reg_label print
// the bare number. Indices 4, 5 and 7 share one label, so the number printed beside it is what
// tells them apart.
const char *register_name(std::uint32_t index) {
    switch (index) {
    case REG_FPGA_VERSION: return "REG_FPGA_VERSION";
    case REG_SPI_DATA: return "REG_SPI_DATA";
    case REG_SPI_CTRL: return "REG_SPI_CTRL";
    case 4: case 5: case 7: return "REG_CAL_STATUS";
    case REG_TIME48: return "REG_TIME48";
    case REG_ADC_CONFIG: return "REG_ADC_CONFIG";
    case REG_CH_SELECT: return "REG_CH_SELECT";
    case REG_ADC_VALUE: return "REG_ADC_VALUE";
    case REG_SPI_CS: return "REG_SPI_CS";
    case REG_TRIG: return "REG_TRIG";
    case REG_EXTTRIG: return "REG_EXTTRIG";
    case REG_CAP_LENGTH: return "REG_CAP_LENGTH";
    case REG_CH_MASK: return "REG_CH_MASK";
    case REG_CAP_ADDR: return "REG_CAP_ADDR";
    case REG_CAP_COUNT: return "REG_CAP_COUNT";
    case REG_CAP_CTRL: return "REG_CAP_CTRL";
    case REG_EV_TOTAL: return "REG_EV_TOTAL";
    case REG_TRIG_WINDOW: return "REG_TRIG_WINDOW";
    case REG_EVCOUNT: return "REG_EVCOUNT";
    case REG_RING_END: return "REG_RING_END";
    case REG_PEDESTAL: return "REG_PEDESTAL";
    case REG_RATE: return "REG_RATE";
    case REG_PULSEHEIGHT: return "REG_PULSEHEIGHT";
    case REG_XADC_TEMP: return "REG_XADC_TEMP";
    case REG_XADC_VCCINT: return "REG_XADC_VCCINT";
    case REG_XADC_VCCAUX: return "REG_XADC_VCCAUX";
    case REG_XADC_VCCDDRO: return "REG_XADC_VCCDDRO";
    case REG_GPS_SET: return "REG_GPS_SET";
    case REG_GPS_MAXCOUNT: return "REG_GPS_MAXCOUNT";
    case REG_GPS_TIME: return "REG_GPS_TIME";
    case REG_GPS_10NS: return "REG_GPS_10NS";
    default: return nullptr;
    }
}

std::string reg_label(std::uint32_t index) {
    // Large enough for any label: ten digits, the brackets and space, the longest name of 16
    // characters and the terminator come to 30 bytes.
    char buf[48];
    const char *name = register_name(index);
    if (name)
        std::snprintf(buf, sizeof buf, "%u (%s)", index, name);
    else
        std::snprintf(buf, sizeof buf, "%u", index);
    return buf;
}

// The value goes out least significant byte first whatever the host's order: 0x00010004 becomes 04
// 00 01 00.
std::vector<std::uint8_t> word_reply(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    put_le32(b.data(), v);
    return b;
}

// Declared separately to carry the attribute, which has the compiler check the arguments against
// the format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    // Longer text is cut to 511 characters; vsnprintf still terminates it, so a long message loses
    // its tail but can't overrun.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace

Outcome check_table(Board &board, const Request &req, std::uint64_t now, bool want_log) {
    Outcome o;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < req.items.size(); ++i) {
        if (req.items[i].size < 0) {
            o.close = true;
            o.problem = format("CMD_MEM_READ_TABLE item %zu has a negative size %d", i, req.items[i].size);
            return o;
        }
        total += std::uint64_t(req.items[i].size);
    }
    if (want_log) o.log = format("CMD_MEM_READ_TABLE %zu items, %" PRIu64 " bytes", req.items.size(), total);
    if (total > max_reply_bytes) {
        o.close = true;
        o.problem = format("CMD_MEM_READ_TABLE asks for %" PRIu64 " bytes, more than the window", total);
        return o;
    }
    board.advance(now);
    return o;
}

std::string dropped_write_problem(std::uint32_t index, std::uint32_t value) {
    return format("CMD_REG_WRITE %s = 0x%08x dropped: %zu registers beyond the board's own are held "
                  "already (write 0 to one to free it)",
                  reg_label(index).c_str(), value, RegisterFile::max_spare_words);
}

std::string table_outside_problem(std::size_t outside) {
    return format("CMD_MEM_READ_TABLE: %zu items leave the window; zeros sent for them", outside);
}

Outcome dispatch(Board &board, const Request &req, std::uint64_t now, bool want_log) {
    Outcome o;
    const auto &w = req.words;
    switch (req.command) {
    case CMD_VERSION: {
        std::uint32_t v = board.server_version();
        o.reply.bytes = word_reply(v);
        if (want_log) o.log = format("CMD_VERSION -> 0x%08x", v);
        break;
    }
    case CMD_REG_READ: {
        std::uint32_t v = board.reg_read(w[0], now);
        o.reply.bytes = word_reply(v);
        if (want_log) o.log = format("CMD_REG_READ %s -> 0x%08x", reg_label(w[0]).c_str(), v);
        break;
    }
    case CMD_REG_WRITE: {
        if (!board.reg_write(w[0], w[1], now)) o.problem = dropped_write_problem(w[0], w[1]);
        o.reply.bytes = word_reply(1);
        if (want_log) o.log = format("CMD_REG_WRITE %s = 0x%08x", reg_label(w[0]).c_str(), w[1]);
        break;
    }
    case CMD_MEM_READ: {
        if (req.third == 4) {
            // The address at which the board sees window byte `offset`.
            std::uint32_t v = board_base + w[0];
            o.reply.bytes = word_reply(v);
            if (want_log) o.log = format("CMD_MEM_READ address of offset 0x%x -> 0x%08x", w[0], v);
            break;
        }
        const std::uint32_t addr = w[0], size = w[1];
        if (want_log) o.log = format("CMD_MEM_READ 0x%08x, %u bytes", addr, size);
        if (size > max_reply_bytes) {
            o.close = true;
            o.problem = format("CMD_MEM_READ of %u bytes is larger than the window", size);
            break;
        }
        board.advance(now);
        if (!board.memory().gather(addr, size, o.reply.gather))
            o.problem = format("CMD_MEM_READ 0x%08x + %u leaves the window; zeros sent for the rest",
                               addr, size);
        break;
    }
    case CMD_MEM_READ_TABLE: {
        o = check_table(board, req, now, want_log);
        if (o.close) break;
        std::size_t outside = 0;
        o.reply.gather.reserve(req.items.size());
        for (const auto &it : req.items)
            if (!board.memory().gather(it.addr, std::size_t(it.size), o.reply.gather)) ++outside;
        if (outside) o.problem = table_outside_problem(outside);
        break;
    }
    case CMD_ADC_RESET: {
        board.adc_reset(now);
        o.reply.bytes = word_reply(1);
        if (want_log) o.log = "CMD_ADC_RESET";
        break;
    }
    case CMD_ADC_FREQ: {
        std::uint32_t cfg = board.adc_freq(std::int32_t(w[0]), now);
        o.reply.bytes = word_reply(cfg);
        if (want_log)
            o.log = format("CMD_ADC_FREQ %d MHz -> REG_ADC_CONFIG 0x%08x (%.4f MHz)", std::int32_t(w[0]),
                           cfg, board.sampling_mhz());
        break;
    }
    case CMD_CLK_PHASE: {
        std::uint32_t v = board.clk_phase(std::int32_t(w[0]), now);
        o.reply.bytes = word_reply(v);
        if (want_log) o.log = format("CMD_CLK_PHASE %d -> %u", std::int32_t(w[0]), v);
        break;
    }
    case CMD_GET_STATUS: {
        o.reply.bytes.resize(status_bytes);
        board.status_block(o.reply.bytes.data(), now);
        if (want_log) o.log = "CMD_GET_STATUS -> 1504 bytes";
        break;
    }
    case CMD_UPP_STATUS: {
        o.reply.bytes = board.upp_status(now);
        if (want_log) o.log = format("CMD_UPP_STATUS -> length word %d", std::int32_t(get_le32(o.reply.bytes.data())));
        break;
    }
    case CMD_MCA_HEADER: {
        o.reply.bytes = board.mca_header(now);
        if (want_log) o.log = format("CMD_MCA_HEADER -> %zu bytes", o.reply.bytes.size());
        break;
    }
    case CMD_MCA_START:
        board.mca_start(w[0], w[1], now);
        if (want_log) o.log = format("CMD_MCA_START value %u, flags 0x%x", w[0], w[1]);
        break;
    case CMD_MCA_STOP:
        board.mca_stop(now);
        if (want_log) o.log = "CMD_MCA_STOP";
        break;
    case CMD_MCA_CLEAR:
        board.mca_clear(now);
        if (want_log) o.log = "CMD_MCA_CLEAR";
        break;
    case CMD_EVCAP_START:
        board.evcap_start(req.third, w[0], w[1], now);
        if (want_log) o.log = format("CMD_EVCAP_START 0x%x, %u, %u", req.third, w[0], w[1]);
        break;
    case CMD_EVCAP_STATUS: {
        o.reply.bytes.resize(evcap_status_bytes);
        board.evcap_status(o.reply.bytes.data(), now);
        if (want_log) o.log = format("CMD_EVCAP_STATUS -> state %u", get_le32(o.reply.bytes.data()));
        break;
    }
    case CMD_EVCAP_GETDATA: {
        o.reply.bytes = board.evcap_getdata(now);
        if (want_log) o.log = format("CMD_EVCAP_GETDATA -> %u bytes of records", get_le32(o.reply.bytes.data()));
        break;
    }
    default:
        // The parser refuses unknown commands; this is a second line.
        o.close = true;
        o.problem = format("unknown command %u", req.command);
        break;
    }
    return o;
}

}  // namespace hvx::sim
