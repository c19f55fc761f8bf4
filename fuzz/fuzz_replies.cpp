// Fuzzes the library's reply handling. The input is the peer's byte stream
// (front) and, from its end, how that stream is cut into receive results,
// what the peer does once it runs dry (orderly close or reset), after how
// many sends it fails them, and a list of calls to make: every request
// function, the status-block functions of the server-side modes, and a
// waveform capture run with its read-out. All buffers handed to the library
// are heap blocks of exactly the documented size, so that any write past
// them is an AddressSanitizer report.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "acquisition/capture.h"
#include "core/console.h"
#include "core/state.h"
#include "fuzz_peer.h"
#include "hvx.h"

namespace {

// The peer: sends vanish (or fail after a given count), receives come from
// the stream in fragments.
class StreamPeer : public hvx::fuzz::Peer {
public:
    StreamPeer(const std::uint8_t *data, std::size_t size, std::uint8_t mode, std::uint8_t param,
               bool reset_when_dry, int fail_sends_after)
        : data_(data), size_(size), mode_(mode % 4), param_(param), reset_(reset_when_dry),
          fail_after_(fail_sends_after), rng_(0x9E3779B9u ^ param) {}

    int on_send(const std::uint8_t *, int len) override {
        ++sends_;
        if (fail_after_ > 0 && sends_ > fail_after_) return -1;
        return len;
    }

    int on_recv(std::uint8_t *out, int len) override {
        if (pos_ >= size_) return reset_ ? -1 : 0;
        std::size_t n = std::size_t(len);
        switch (mode_) {
        case 0: break;                                          // all that is asked for
        case 1: n = 1; break;                                   // byte by byte
        case 2: n = std::size_t(param_) + 1; break;             // fixed pieces
        default: n = 1 + next_random() % (std::size_t(param_) + 1); break;  // random pieces
        }
        if (n > std::size_t(len)) n = std::size_t(len);
        if (n > size_ - pos_) n = size_ - pos_;
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return int(n);
    }

    std::size_t received() const { return pos_; }
    int sends() const { return sends_; }

private:
    std::uint32_t next_random() {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 17;
        rng_ ^= rng_ << 5;
        return rng_;
    }

    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint8_t mode_, param_;
    bool reset_;
    int fail_after_;
    int sends_ = 0;
    std::uint32_t rng_;
};

int callbacks = 0;
int polls = 0;
int interrupt_at_poll = 0;

void on_disconnect() { ++callbacks; }

void on_poll() {
    if (++polls == interrupt_at_poll) hvx_interrupt();
}

void reconnect() { hvx::fuzz::connect_fake(); }

template <typename T>
std::unique_ptr<T[]> block(std::size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

void call(std::uint8_t op, std::uint32_t a, std::uint32_t b) {
    switch (op % 29) {
    case 0: hvx_reg_read(int(a)); break;
    case 1: hvx_reg_write(int(a), b); break;
    case 2: {
        const unsigned size = b % 4097;
        auto buf = block<std::uint8_t>(size);
        hvx_mem_read(a, size, buf.get());
        break;
    }
    case 3: {
        const int count = int(b % 4);
        mem_table_item items[3];
        std::size_t total = 0;
        bool negative = false;
        for (int i = 0; i < count; ++i) {
            items[i].addr = a + 0x100u * unsigned(i);
            // -8 .. 2032 bytes: a negative size must send nothing.
            items[i].size = std::int32_t((b >> (8 + 8 * i)) & 0xFFu) * 8 - 8;
            if (items[i].size < 0) negative = true;
            else total += std::size_t(items[i].size);
        }
        auto buf = block<std::uint8_t>(negative ? 0 : total);
        hvx_mem_read_table(buf.get(), items, count);
        break;
    }
    case 4: hvx_mem_vaddr(int(a)); break;
    case 5: hvx_remote_version(); hvx_fpga_version(); break;
    case 6: hvx_adc_freq(int(a)); break;
    case 7: hvx_adc_reset(); break;
    case 8:
        hvx_adc_getfreq();
        hvx_adc_is_testmode();
        hvx_adc_testmode(int(a & 1), 0);
        hvx_point2us(int(b % 10000));
        hvx_us2point(double(b % 1000));
        hvx_adc_maxch();
        break;
    case 9:
        hvx_adc_regrd(static_cast<unsigned short>(a));
        hvx_adc_regwr(static_cast<unsigned short>(a), static_cast<unsigned char>(b));
        break;
    case 10: {
        int n = 0;
        auto rows = block<char>(256);
        hvx_adc_enumerate((a & 1) ? &n : nullptr, rows.get());
        break;
    }
    case 11: {
        auto info = block<int>(2);
        hvx_adc_getinfo(info.get());
        break;
    }
    case 12: hvx_adc_regdump(); break;
    case 13: hvx_adc_calstat(); break;
    case 14: hvx_adc_val(int(a % 80) - 8); break;
    case 15: {
        int t = 0, ns = 0, mc = 0;
        hvx_gps_time((a & 1) ? &t : nullptr, (a & 2) ? &ns : nullptr, (a & 4) ? &mc : nullptr);
        hvx_gps_settime(static_cast<long long>(b));
        hvx_time48();
        break;
    }
    case 16:
        hvx_xadc_tempe();
        hvx_xadc_vccint();
        hvx_xadc_vccaux();
        hvx_xadc_vccddro();
        break;
    case 17: {
        const int ch = int(a % 72) - 4;
        const int type = int(b % 11) - 1;
        const int level = int(b >> 8);
        switch ((a >> 8) % 11) {
        case 0: hvx_trig_set(ch, type, level); break;
        case 1: hvx_trig_set_voltage(ch, type, double(level % 4000) / 1000.0); break;
        case 2: hvx_trig_gettype(ch); break;
        case 3: hvx_trig_getadcval(ch); break;
        case 4: hvx_trig_getvoltage(ch); break;
        case 5: hvx_trig_set_gcap(ch, int(b & 1)); break;
        case 6: hvx_trig_get_gcap(ch); break;
        case 7: hvx_trig_pedestal(ch); break;
        case 8: hvx_trig_rate(ch); break;
        case 9: hvx_trig_pulseheight(ch); break;
        default: hvx_trig_tostr(type); break;
        }
        break;
    }
    case 18: {
        const int v = int(b);
        switch (a % 12) {
        case 0: hvx_exttrig_set(int(a >> 4) % 6 - 1, int(b % 6) - 1); break;
        case 1: hvx_exttrig_tostr(hvx_exttrig_get(int(a >> 4) % 6 - 1)); break;
        case 2: hvx_trig_ortrig(v & 1); break;
        case 3: hvx_trig_is_ortrig(); break;
        case 4: hvx_pretrig_set(v); break;
        case 5: hvx_pretrig_get(); break;
        case 6: hvx_pretrig_max(); break;
        case 7: hvx_posttrig_set(v); break;
        case 8: hvx_posttrig_get(); break;
        case 9: hvx_posttrig_fixed(v & 1); break;
        case 10: hvx_posttrig_is_fixed(); break;
        default: hvx_capture_status(); break;
        }
        break;
    }
    case 19: {
        auto status = block<int>(12);
        hvx_evcap_status((a & 1) ? status.get() : nullptr);
        break;
    }
    case 20: {
        auto header = block<std::uint8_t>(64);
        hvx_get_mcaheader(header.get());
        break;
    }
    case 21: {
        auto upp = block<std::uint8_t>(2316);
        hvx_get_upp_status(upp.get());
        break;
    }
    case 22: {
        auto status = block<std::uint8_t>(1504);
        remote_get_status(status.get());
        break;
    }
    case 23: hvx_remote_clkphase(int(a)); break;
    case 24: {
        const int size = int(b % 2049);
        auto buf = block<std::uint8_t>(std::size_t(size));
        hvx_get_mcadata(buf.get(), size);
        break;
    }
    case 25:
        switch (a % 5) {
        case 0: hvx_evcap_start(int(b), int(b >> 8), int(b >> 16)); break;
        case 1: hvx_evcap_getdata(); break;
        case 2: hvx_mca_start(int(b), int(b & 1), int(b & 2)); break;
        case 3: hvx_mca_stop(); break;
        default: hvx_mca_clear(); break;
        }
        break;
    case 26: {
        // A waveform run and the read-out of one channel. The run ends when
        // the stream runs dry (the run bit then reads 0), at its timeout, or
        // at the interrupt raised from the poll callback.
        hvx_capture_timeout(int(b % 40));
        interrupt_at_poll = int((b >> 8) % 16);
        polls = 0;
        hvx_regist_process_thread((b & 0x10000u) ? on_poll : nullptr);
        const int length = int(a % 700) - 4;
        const int count = int((a >> 12) % 6) - 1;
        const int mode = int((a >> 16) % 4);
        const capture_info rec = hvx_capture_execute(b, length, mode, count);
        const std::int64_t bytes = std::int64_t(rec.count) * rec.length * 2;
        if (bytes > 0 && bytes <= (std::int64_t(1) << 22)) {
            auto buf = block<std::uint8_t>(std::size_t(bytes));
            hvx_capture_datacopy(&rec, int(a >> 20) % 36, buf.get());
        }
        hvx_capture_abort();
        break;
    }
    case 27: {
        // A read-out from a run record of any geometry; the buffer holds
        // count * length samples, nothing when either is not positive.
        capture_info rec;
        std::memset(&rec, 0, sizeof rec);
        rec.mask = a;
        rec.chnum = int(b % 40) - 4;
        rec.length = int((b >> 8) % 1100) - 4;
        rec.count = int((b >> 20) % 8) - 1;
        const std::int64_t bytes = std::int64_t(rec.count) * rec.length * 2;
        auto buf = block<std::uint8_t>(bytes > 0 ? std::size_t(bytes) : 0);
        hvx_capture_datacopy((a & 0x80000000u) ? nullptr : &rec, int(a >> 24) % 36 - 1, buf.get());
        if ((a & 0x40000000u) && rec.chnum > 0 && rec.chnum <= 32) {
            // All channels at once, each into a buffer of exactly its frames;
            // the mask takes bits of a until it names chnum channels.
            std::uint32_t mask = 0;
            for (int i = 0, k = 0; i < 32 && k < rec.chnum; ++i) {
                if (((a >> i) & 1u) == 0 && 32 - i > rec.chnum - k) continue;
                mask |= 1u << i;
                ++k;
            }
            rec.mask = mask;
            std::vector<std::unique_ptr<std::uint8_t[]>> bufs;
            std::vector<void *> ptrs;
            for (int k = 0; k < rec.chnum; ++k) {
                bufs.push_back(block<std::uint8_t>(bytes > 0 ? std::size_t(bytes) : 0));
                ptrs.push_back(bufs.back().get());
            }
            hvx_capture_readout(&rec, ptrs.data(), rec.chnum);
        }
        break;
    }
    default: {
        switch (a % 5) {
        case 0: hvx_mem_dump(b, int(a >> 8) % 600); break;
        case 1: hvx_set_timeout(int(b % 3)); break;
        case 2: {
            static const char *const targets[] = {"127.0.0.1", "127.0.0.1:0", "localhost:7",
                                                  "10.0.0.1:1069", "", nullptr};
            hvx_open(IF_REMOTE, targets[b % 6]);
            break;
        }
        case 3: hvx_close(); break;
        default: reconnect(); break;
        }
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const std::uint8_t mode = fdp.ConsumeIntegral<std::uint8_t>();
    const std::uint8_t param = fdp.ConsumeIntegral<std::uint8_t>();
    const std::uint8_t flags = fdp.ConsumeIntegral<std::uint8_t>();
    const int ops = fdp.ConsumeIntegralInRange<int>(1, 24);
    struct Call {
        std::uint8_t op;
        std::uint32_t a, b;
    };
    std::vector<Call> calls;
    for (int i = 0; i < ops && fdp.remaining_bytes() > 0; ++i) {
        Call c{};
        c.op = fdp.ConsumeIntegral<std::uint8_t>();
        c.a = fdp.ConsumeIntegral<std::uint32_t>();
        c.b = fdp.ConsumeIntegral<std::uint32_t>();
        calls.push_back(c);
    }
    // What is left after the call list (taken from the end) is the stream.
    std::vector<std::uint8_t> stream = fdp.ConsumeRemainingBytes<std::uint8_t>();

    hvx::core::reset_library_state();
    hvx::fuzz::reset_platform();
    hvx::fuzz::set_clock_step(1000000);  // every counter read: 1 ms later
    callbacks = 0;
    StreamPeer peer(stream.data(), stream.size(), mode, param, (flags & 1) != 0, (flags >> 1) & 0x3F);
    hvx::fuzz::set_peer(&peer);
    hvx_disconnected_from_target(on_disconnect);
    reconnect();

    hvx::core::console_capture_begin();
    for (const Call &c : calls) call(c.op, c.a, c.b);
    const std::string out = hvx::core::console_capture_end();
    // HVX_FUZZ_VERBOSE=1: what each input did, for checking seeds.
    static const bool verbose = std::getenv("HVX_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf(stderr, "%zu calls, %zu of %zu stream bytes received, %d sends, %d callbacks\n%s\n",
                     calls.size(), peer.received(), stream.size(), peer.sends(), callbacks, out.c_str());

    // One disconnect callback per socket at most.
    if (callbacks > hvx::fuzz::sockets_created()) std::abort();

    hvx::core::reset_library_state();
    hvx::fuzz::reset_platform();
    return 0;
}
