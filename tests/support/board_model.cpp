#include "board_model.h"

#include "hvx.h"

#include <cstring>
#include <iomanip>

namespace hvx::test {

namespace {
constexpr std::uint32_t page_size = 65536;
constexpr std::uint64_t window_size = 0x20000000;
}  // namespace

std::ostream &operator<<(std::ostream &os, const RegOp &op) {
    os << op.kind << op.index;
    // Only writes print a value, as in "w9=0x10" against plain "r14", matching what equality
    // compares. std::dec is restored so that later numbers on the stream are not printed in hex.
    if (op.kind == 'w') os << "=0x" << std::hex << op.value << std::dec;
    return os;
}

void BoardModel::set(int index, std::uint32_t value) {
    std::lock_guard<std::recursive_mutex> l(mu_);
    regs_[index] = value;
}

std::uint32_t BoardModel::get(int index) const {
    std::lock_guard<std::recursive_mutex> l(mu_);
    auto it = regs_.find(index);
    return it == regs_.end() ? 0 : it->second;
}

void BoardModel::write_memory(std::uint32_t addr, const void *data, std::size_t n) {
    std::lock_guard<std::recursive_mutex> l(mu_);
    const auto *p = static_cast<const std::uint8_t *>(data);
    for (std::size_t i = 0; i < n; ++i) {
        // Widened to 64 bits so that an address near the top cannot wrap: 0xFFFFFFFF + 1 becomes
        // 0x100000000 and is dropped, not stored at 0.
        std::uint64_t a = std::uint64_t(addr) + i;
        if (a >= window_size) break;
        auto &page = pages_[std::uint32_t(a / page_size)];
        if (page.empty()) page.assign(page_size, 0);
        page[a % page_size] = p[i];
    }
}

void BoardModel::read_memory(std::uint32_t addr, void *out, std::size_t n) const {
    std::lock_guard<std::recursive_mutex> l(mu_);
    auto *p = static_cast<std::uint8_t *>(out);
    std::size_t i = 0;
    while (i < n) {
        std::uint64_t a = std::uint64_t(addr) + i;
        std::uint32_t off = std::uint32_t(a % page_size);
        // Each chunk stops at a page border: 32 bytes from 0xFFF0 are copied as 16 from page 0 and
        // 16 from page 1. The window is a whole number of pages, so no chunk straddles its end.
        std::size_t k = std::min<std::size_t>(n - i, page_size - off);
        auto it = a < window_size ? pages_.find(std::uint32_t(a / page_size)) : pages_.end();
        if (it == pages_.end())
            std::memset(p + i, 0, k);
        else
            std::memcpy(p + i, it->second.data() + off, k);
        i += k;
    }
}

std::vector<RegOp> BoardModel::ops() const {
    std::lock_guard<std::recursive_mutex> l(mu_);
    return ops_;
}

std::vector<RegOp> BoardModel::ops_after_start() const {
    const std::vector<RegOp> all = ops();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].kind == 'w' && all[i].index == REG_CAP_CTRL && (all[i].value & 1u))
            return std::vector<RegOp>(all.begin() + long(i) + 1, all.end());
    return {};
}

void BoardModel::clear_ops() {
    std::lock_guard<std::recursive_mutex> l(mu_);
    ops_.clear();
}

ScriptedPeer::Handler BoardModel::handler() {
    // The callback captures this, so the model must outlive the peer that holds it.
    return [this](const Request &r) { return answer(r); };
}

Reply BoardModel::answer(const Request &r) {
    // Held while the hooks run; they and the calls below may lock again through get, set or
    // read_memory, which needs the recursive mutex.
    std::lock_guard<std::recursive_mutex> l(mu_);
    if (intercept) {
        // An intercepted request skips the switch, so it neither changes a register nor appears in
        // ops().
        if (auto rep = intercept(r)) return *rep;
    }
    switch (r.command) {
    case 0:
        return Reply::word(version);
    case 1: {
        int index = int(r.words.at(0));
        std::uint32_t v = on_read ? on_read(index) : get(index);
        ops_.push_back({'r', index, v});
        return Reply::word(v);
    }
    case 2: {
        int index = int(r.words.at(0));
        std::uint32_t v = r.words.at(1);
        regs_[index] = v;
        ops_.push_back({'w', index, v});
        if (on_write) on_write(index, v);
        return Reply::word(0);
    }
    case 3:
        if (r.third == 8) {
            Bytes out(r.words.at(1));
            read_memory(r.words.at(0), out.data(), out.size());
            return Reply::data(std::move(out));
        }
        return Reply::word(0x20000000u + r.words.at(0));
    case 6: {
        Bytes out;
        for (std::size_t i = 0; i + 1 < r.words.size(); i += 2) {
            // A size that is negative as a signed word counts as 0: 0xFFFFFFFF adds no bytes,
            // where unsigned it would ask for 4 GiB.
            std::size_t n = std::size_t(std::int32_t(r.words[i + 1]) > 0 ? r.words[i + 1] : 0);
            std::size_t at = out.size();
            out.resize(at + n);
            read_memory(r.words[i], out.data() + at, n);
        }
        return Reply::data(std::move(out));
    }
    case 256: case 257: case 258:
        return Reply::word(0);
    case 259:
        return Reply::zeros(1504);
    case 260: {
        Bytes out = le32s({upp_status_len});
        // The length includes its own word: 100 gives the four length bytes and 96 filler bytes.
        // At 4 or less only the word is sent.
        if (upp_status_len > 4) out.resize(upp_status_len, 0xA5);
        return Reply::data(std::move(out));
    }
    case 262:
        return Reply::zeros(128);
    case 268:
        return Reply::zeros(48);
    default:
        return Reply::none();
    }
}

}  // namespace hvx::test
