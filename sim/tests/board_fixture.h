// A board model driven by hand: options from a command line, time set by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "options.h"
#include "protocol.h"

namespace hvx::sim::test {

inline constexpr std::uint64_t ns_per_ms = 1000000ull;
inline constexpr std::uint64_t ns_per_sec = 1000000000ull;
inline constexpr std::int64_t unix_start = 1700000000;

inline Options options_from(std::initializer_list<const char *> args) {
    std::vector<const char *> argv = {"hvx-sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    Options o;
    std::string error;
    bool help = false;
    EXPECT_TRUE(parse_options(int(argv.size()), argv.data(), o, error, help)) << error;
    return o;
}

struct TestBoard {
    explicit TestBoard(std::initializer_list<const char *> args = {})
        : opts(options_from(args)), board(opts, 0, unix_start) {}
    std::uint32_t read(std::uint32_t index) { return board.reg_read(index, now); }
    void write(std::uint32_t index, std::uint32_t value) { board.reg_write(index, value, now); }
    void at(std::uint64_t t) { now = t; }
    void after(std::uint64_t dt) { now += dt; }

    // The chip register read the library performs: start pulse on bit 30,
    // then poll the busy flag. Returns the data, or -1 when it stayed busy
    // for 8 polls; `busy_polls` counts the polls that saw busy.
    int spi_read(std::uint16_t address, int *busy_polls = nullptr) {
        write(REG_SPI_CTRL, address | 0x40000000u);
        write(REG_SPI_CTRL, address);
        int busy = 0;
        for (int i = 0; i < 8; ++i) {
            if (!(read(REG_SPI_CTRL) & 0x2000u)) {
                if (busy_polls) *busy_polls = busy;
                return int(read(REG_SPI_DATA) & 0xFFFFu);
            }
            ++busy;
        }
        if (busy_polls) *busy_polls = busy;
        return -1;
    }
    void spi_write(std::uint16_t address, std::uint16_t value) {
        write(REG_SPI_DATA, value | 0x80000000u);
        write(REG_SPI_DATA, value);
        write(REG_SPI_CTRL, address | 0x80000000u);
        write(REG_SPI_CTRL, address);
    }
    std::uint64_t time48() {
        write(REG_TIME48, 0);
        write(REG_TIME48, 1);
        std::uint64_t lo = read(REG_TIME48);
        write(REG_TIME48, 3);
        std::uint64_t mid = read(REG_TIME48);
        write(REG_TIME48, 5);
        std::uint64_t hi = read(REG_TIME48);
        return hi << 32 | mid << 16 | lo;
    }
    std::uint16_t mem16(std::uint64_t byte) { return board.memory().read16(byte); }

    Options opts;
    Board board;
    std::uint64_t now = 0;
};

}  // namespace hvx::sim::test
