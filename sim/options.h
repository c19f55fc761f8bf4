// Command-line options of hvx-sim: what the board model is built from, how
// the server listens, and the faults it injects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hvx::sim {

// Chip type codes as the board reports them through discovery.
enum ChipType : int { CHIP_NONE = 0, CHIP_AD9633 = 1, CHIP_AD9253 = 2, CHIP_AD9653 = 3 };

struct Options {
    // Server.
    std::string listen_host = "127.0.0.1";
    std::uint16_t port = 1069;
    std::string port_file;
    bool log = false;
    int max_connections = 16;
    double request_timeout = 5.0;  // seconds a begun request (or a reply) may take
    double idle_evict = 30.0;      // a full server evicts a connection idle longer than this
    int busy_poll_us = 0;          // spin on receives this long before blocking

    // Board.
    std::uint64_t seed = 1;
    int chips = 2;                      // REG_ADC_CONFIG chip count, 0..7
    std::vector<int> chip_types;        // per position 0..7 (size 8 after parsing)
    int grade_mhz = 125;                // 80, 105 or 125
    int clock_mhz = 100;                // 80, 100 or 125
    int divider = 1;                    // 1..256
    int resolution_bits = 0;            // 0: follow the first fitted chip; else 12/14/16/18
    std::vector<int> cal_fail;          // channels (from 1) whose calibration reads NG
    int pretrig_bits = 16;              // bits of the pre-trigger field the board keeps
    double trigger_rate = 10000.0;      // trigger periods per second of waveform runs
    double event_rate = 1000.0;         // event records per second
    std::vector<int> event_channels;    // channels (from 1) that fire; empty: every enabled one
    int event_length = -1;              // payload samples per record; -1: from REG_CAP_LENGTH
    std::uint32_t ring_end = 0x24000000u;  // board address of the ring end (64 MiB ring)
    bool small_ring = false;
    std::uint64_t event_total_bytes = 0;   // bulk mode: write this many bytes of records, then end
    std::int64_t upp_status_len = 2348;    // length word of the CMD_UPP_STATUS reply

    // Faults.
    std::size_t fault_pieces = 0;          // send replies in pieces of this many bytes
    std::int64_t fault_close_after = -1;   // close after this many reply bytes
    std::int64_t fault_reset_after = -1;   // reset instead of answering request N+1
    int fault_delay_ms = 0;                // delay before every reply
    bool fault_spi_busy = false;           // the serial port never becomes ready
    bool fault_capture_error = false;      // runs end with the error bit
    std::int64_t fault_corrupt_event = 0;  // corrupt the header of the N-th record of each run

    // Chip type at position p after parsing (CHIP_NONE beyond the list).
    int chip_type(int p) const { return p >= 0 && p < int(chip_types.size()) ? chip_types[p] : 0; }
};

// Parses argv into opts (starting from its current values). Returns false
// with a message in `error` on a bad option; sets `help` for --help.
bool parse_options(int argc, const char *const *argv, Options &opts, std::string &error,
                   bool &help);

// Fills the per-position chip types from --chips when --chip-types was not
// given (AD9653 for each fitted chip). parse_options calls it.
void finish_options(Options &opts);

std::string usage_text();

}  // namespace hvx::sim
