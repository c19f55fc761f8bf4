// Memory diagnostics: the dump's listing and block reads, the memory test
// with no interface open and without its buffer, and the generator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "board_model.h"
#include "core/console.h"
#include "diag/diag.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

// The multiplier is odd, so modulo 2^32 no two addresses share a word. A block listed from the
// wrong address therefore cannot match the expected text by accident.
std::uint32_t word_at(std::uint32_t addr) { return 0xA0000000u ^ (addr * 2654435761u); }

class Dump : public OpenPeer {
protected:
    BoardModel board;
    // Index of the first request reads() has not reported yet. open() moves it past what start()
    // caused, so a test sees the dump's own traffic.
    std::size_t seen = 0;

    // bytes must be a multiple of 4, because the loop stores four bytes per step and would write
    // past mem otherwise.
    void open(std::uint32_t from, std::uint32_t bytes) {
        std::vector<std::uint8_t> mem(bytes);
        for (std::uint32_t i = 0; i < bytes; i += 4) {
            std::uint32_t w = word_at(from + i);
            // Least significant byte first: 0x11223344 is stored as 44 33 22 11.
            for (int k = 0; k < 4; ++k) mem[i + k] = std::uint8_t(w >> (8 * k));
        }
        board.write_memory(from, mem.data(), mem.size());
        start(board.handler());
        seen = peer->requests().size();
    }
    std::string dump(unsigned address, int size) {
        hvx::core::console_capture_begin();
        hvx_mem_dump(address, size);
        return hvx::core::console_capture_end();
    }
    // The memory reads since the last call, as (address, size).
    std::vector<std::vector<std::uint32_t>> reads() {
        std::vector<std::vector<std::uint32_t>> out;
        auto all = peer->requests();
        for (std::size_t i = seen; i < all.size(); ++i) {
            // This also fails the test if the dump sends anything other than command 3.
            EXPECT_EQ(all[i].command, 3u);
            out.push_back(all[i].words);
        }
        seen = all.size();
        return out;
    }
};

std::string hex8(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// The listing line of 8 words that the memory holds from addr.
std::string line(std::uint32_t addr, std::uint32_t words_from, int n = 8) {
    // The printed address and the source of the words are separate arguments, so a test can expect
    // the words of one block under the addresses of another. The last word is followed by a space
    // too.
    std::string s = hex8(addr) + ": ";
    for (int i = 0; i < n; ++i) s += hex8(word_at(words_from + 4u * std::uint32_t(i))) + " ";
    return s;
}

using Reads = std::vector<std::vector<std::uint32_t>>;

}  // namespace

TEST_F(Dump, ListingOfTenWords) {
    open(0x1000, 256);
    // 40 bytes are 10 words: a full line of 8 ended by a newline, then 2 words with no newline
    // after them.
    EXPECT_EQ(dump(0x1000, 40), "Dump memory\n" + line(0x1000, 0x1000) + "\n" + line(0x1020, 0x1020, 2));
    // The read covers a whole 256-byte block although 40 bytes are listed.
    EXPECT_EQ(reads(), (Reads{{0x1000, 256}}));
}

TEST_F(Dump, SizesBelowOneWordReadNothing) {
    open(0x1000, 256);
    // None of these sizes holds a whole word, so the heading is printed and no request goes out.
    for (int size : {3, 0, -8}) {
        EXPECT_EQ(dump(0x1000, size), "Dump memory\n") << size;
        EXPECT_TRUE(reads().empty());
    }
    EXPECT_EQ(dump(0x1000, 10), "Dump memory\n" + line(0x1000, 0x1000, 2));  // the last 2 bytes dropped
}

TEST_F(Dump, OneBlockReadPer64Words) {
    open(0x2000, 1024);
    std::string expected = "Dump memory\n";
    for (std::uint32_t a = 0x2000; a < 0x2400; a += 32) expected += line(a, a) + "\n";
    EXPECT_EQ(dump(0x2000, 1024), expected);
    EXPECT_EQ(reads(), (Reads{{0x2000, 256}, {0x2100, 256}, {0x2200, 256}, {0x2300, 256}}));
}

TEST_F(Dump, BlockReachingTheWindowEndRepeatsThePreviousBlock) {
    open(0x1FFFFE00, 256);
    std::string expected = "Dump memory\n";
    for (std::uint32_t a = 0x1FFFFE00; a < 0x1FFFFF00; a += 32) expected += line(a, a) + "\n";
    expected += "Mem range overflow\n";
    // The second block would end at 0x20000000, so it is not read. Its lines carry their own
    // addresses but the words from 256 bytes lower, left from the block before.
    for (std::uint32_t a = 0x1FFFFF00; a < 0x20000000; a += 32) expected += line(a, a - 256) + "\n";
    EXPECT_EQ(dump(0x1FFFFE00, 512), expected);
    EXPECT_EQ(reads(), (Reads{{0x1FFFFE00, 256}}));
    EXPECT_EQ(hvx_get_error(), ERR_MEM_RANGE);
}

TEST(DumpNoInterface, PrintsZerosForTheUnreadBlock) {
    hvx::core::console_capture_begin();
    hvx_mem_dump(0x40, 32);
    EXPECT_EQ(hvx::core::console_capture_end(),
              "Dump memory\n00000040: 00000000 00000000 00000000 00000000 00000000 00000000 "
              "00000000 00000000 \n");
}

TEST(Xor128, SeedZeroGivesThePublishedSequence) {
    hvx::diag::xor128_seed(0);
    EXPECT_EQ(hvx::diag::xor128_next(), 0xDCA345EAu);
    EXPECT_EQ(hvx::diag::xor128_next(), 0x1B5116E6u);
    EXPECT_EQ(hvx::diag::xor128_next(), 0x951049AAu);
    // A second seed in between shows that the seed reaches the output, and that seeding with 0
    // again restores the whole state.
    hvx::diag::xor128_seed(1);
    EXPECT_NE(hvx::diag::xor128_next(), 0xDCA345EAu);
    hvx::diag::xor128_seed(0);  // seeding restarts the sequence
    EXPECT_EQ(hvx::diag::xor128_next(), 0xDCA345EAu);
}

TEST(MemTest, NoInterfaceReportsThirtyTwoErrorsAndFails) {
    hvx::core::console_capture_begin();
    const int result = hvx_mem_test();
    const std::string out = hvx::core::console_capture_end();
    EXPECT_EQ(result, 0);

    std::istringstream in(out);
    std::string l;
    std::getline(in, l);
    unsigned seed = 0;
    // sscanf returns 1 once the seed is converted and does not check the text after it. The
    // comparison below covers the full line by printing the seed back.
    ASSERT_EQ(std::sscanf(l.c_str(), "Generate XOR128 random data (seed=%x) .. done.", &seed), 1) << l;
    EXPECT_EQ(l, "Generate XOR128 random data (seed=" + [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", seed);
        return std::string(b);
    }() + ") .. done.");
    std::getline(in, l);
    EXPECT_EQ(l, "Write 268435456 bytes, start.. done.");
    std::getline(in, l);
    // rfind with position 0 matches a prefix only; the measured times and speeds that follow vary
    // from run to run.
    EXPECT_EQ(l.rfind("Elapsed time (mem write) = ", 0), 0u) << l;
    std::getline(in, l);
    EXPECT_EQ(l.rfind("Memory write speed = ", 0), 0u) << l;
    std::getline(in, l);
    EXPECT_EQ(l.rfind("Read transfered 268435456 bytes, start.. Elapsed time (mem read) = ", 0), 0u) << l;
    std::getline(in, l);
    EXPECT_EQ(l.rfind("Memory read speed = ", 0), 0u) << l;
    std::getline(in, l);
    EXPECT_EQ(l, "Checking XOR128 random data..");

    // Seeding with the printed value replays the generator, so one xor128_next() per line gives
    // the word the test had written. Addresses step by 4, from 0 to 7c for i = 31.
    hvx::diag::xor128_seed(seed);
    for (unsigned i = 0; i < 32; ++i) {
        char expected[80];
        std::snprintf(expected, sizeof expected, "error addr %x , read=ffffffff xor=%x", 4 * i,
                      hvx::diag::xor128_next());
        std::getline(in, l);
        EXPECT_EQ(l, expected);
    }
    std::getline(in, l);
    EXPECT_EQ(l, "Too many errors. Checking aborted.");
    EXPECT_FALSE(std::getline(in, l));
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(MemTest, WithoutItsBufferSaysSoAndFails) {
    // Bound the data segment well below the test buffer's 256 MiB.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &old), 0);
    rlimit low = old;
    // 128 MiB, half of what the test buffer needs. Only the soft limit is lowered, so it can be
    // raised back afterwards.
    low.rlim_cur = 128u << 20;
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < low.rlim_cur) GTEST_SKIP() << "hard limit too low";
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &low), 0);
    // The probe asks for the same 268435456 bytes as the memory test. If it succeeds, the failure
    // cannot be provoked here, and the limit is put back before skipping.
    void *probe = std::malloc(0x10000000);
    if (probe != nullptr) {
        std::free(probe);
        setrlimit(RLIMIT_DATA, &old);
        GTEST_SKIP() << "the data limit does not bound large allocations here";
    }
    hvx::core::console_capture_begin();
    const int result = hvx_mem_test();
    const std::string out = hvx::core::console_capture_end();
    // Restored before the checks, so later tests in this process run under the old limit.
    setrlimit(RLIMIT_DATA, &old);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "Memory test: cannot allocate 268435456 bytes for the test buffer\n");
}
#endif
