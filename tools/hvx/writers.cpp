/*
 * Writes captured waveforms and event records as CSV, NumPy and raw files, with JSON metadata
 * describing them. For waveforms, run_record_json gathers the run record, times and units into one
 * ordered object, which write_csv prints as comment lines ahead of its rows, while write_npy
 * stores only shape and samples. For events, make_event_writer picks a sink by file extension;
 * begin must come first because it stores the format or settings used later, add then takes one
 * record at a time, and finish completes what could not be known earlier. Integers in the .npy
 * files go through put_le, so the byte order does not depend on the host.
 */
#include "writers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"

namespace hvx::cli {

namespace {

// Stores the low `bytes` bytes of v, lowest first, and drops higher bits: 0x1234 with bytes = 2
// gives 34 12. The caller provides the room at p, and bytes may be at most 8, the width of v.
void put_le(unsigned char *p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

// The .npy format 1.0 preamble for a header dict padded with spaces and
// ended by '\n' so that it fills `total` bytes (a multiple of 64).
std::string npy_preamble(const std::string &dict, size_t total) {
    // The 10 counts the fixed start: six magic bytes, two version bytes and a two-byte header
    // length. The extra 1 is the closing newline.
    std::string header = dict;
    // A total that is too small, including the 0 passed by write_npy, grows to the next multiple
    // of 64. A 70-character dict needs 81 bytes, so total becomes 128 and 47 spaces are added. A
    // caller with a fixed space must therefore check the returned size.
    if (10 + header.size() + 1 > total) total = (10 + header.size() + 1 + 63) / 64 * 64;
    header.append(total - 10 - header.size() - 1, ' ');
    header += '\n';
    std::string pre = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0, 0, 0};
    // The length field covers the dict, padding and newline but not the 10 bytes before them, low
    // byte first. For a total of 512 it is 502, stored as F6 01.
    pre[8] = char(header.size() & 0xFF);
    pre[9] = char(header.size() >> 8);
    return pre + header;
}

}  // namespace

// Derives the word layout from the resolution; zero or negative adc_bits counts as 16. With 18
// bits the word holds 16 and the shift is 2; with 12 bits the word holds 12 and the shift is 0.
SampleFormat SampleFormat::of(int adc_bits, double sampling_mhz) {
    SampleFormat f;
    f.adc_bits = adc_bits > 0 ? adc_bits : 16;
    f.word_bits = f.adc_bits > 16 ? 16 : f.adc_bits;
    f.code_shift = f.adc_bits - f.word_bits;
    f.sampling_mhz = sampling_mhz;
    return f;
}

// Describes both the stored words and the way back to volts, so the formulas stay in the metadata
// even when the data are already volts; only dtype and units follow the flag. These keys must
// agree with SampleFormat::volts(): at 18 bits the full-scale code is 262143, and word 32768 gives
// code 131072, or about 0.000002 V.
void put_units(nlohmann::ordered_json &j, const SampleFormat &f, bool volts) {
    const long long fs = f.full_scale_code();
    char code[160], v[96];
    if (f.code_shift)
        std::snprintf(code, sizeof code, "code = word << %d (the word holds the %d most significant bits of the "
                      "%d-bit code)", f.code_shift, f.word_bits, f.adc_bits);
    else
        std::snprintf(code, sizeof code, "code = word");
    std::snprintf(v, sizeof v, "volts = code / %lld - 0.5", fs);
    j["dtype"] = volts ? "float32" : "uint16";
    j["units"] = volts ? "V" : f.code_shift ? "ADC code >> " + std::to_string(f.code_shift) : "ADC codes";
    j["bits"] = f.word_bits;  // bits of the stored words: no word exceeds 2^bits - 1
    j["word_bits"] = f.word_bits;
    j["adc_bits"] = f.adc_bits;
    j["code_shift"] = f.code_shift;
    j["code_formula"] = code;
    j["full_scale_code"] = fs;
    j["volts_full_scale"] = 1.0;
    j["volts_offset"] = -0.5;
    j["volts_formula"] = v;
    j["sampling_mhz"] = f.sampling_mhz;
    // tick_ns() is 0 when the sampling rate is not positive, so a zero here means an unknown
    // period. At 125 MHz it is 8 ns.
    j["sample_period_ns"] = f.tick_ns();
    j["timestamp_tick_ns"] = f.tick_ns();  // the board's time counter runs at the sampling clock
    j["gps_tick_ns"] = 10;
}

void write_csv_comments(OutFile &out, const nlohmann::ordered_json &j) {
    for (auto it = j.begin(); it != j.end(); ++it) {
        // Strings are taken as they are, without JSON quotes. Other values use dump() without an
        // indent, which keeps arrays and nested objects such as run_setup on one line, with
        // newlines inside their strings escaped.
        const std::string v = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        if (v.find('\n') == std::string::npos) {
            out.print("# %s: %s\n", it.key().c_str(), v.c_str());
            continue;
        }
        out.print("# %s:\n", it.key().c_str());
        // Every line of the text gets its own '#', since a bare line would be read as data. A
        // final newline adds no empty comment line: "a\nb\n" prints a and b, then pos equals the
        // size and the loop ends.
        for (size_t pos = 0; pos < v.size();) {
            size_t nl = v.find('\n', pos);
            if (nl == std::string::npos) nl = v.size();
            out.print("#   %s\n", v.substr(pos, nl - pos).c_str());
            pos = nl + 1;
        }
    }
}

void put_run_times(nlohmann::ordered_json &j, const capture_info &r) {
    j["start_time"] = r.start_time;
    j["end_time"] = r.end_time;
    j["start_time_utc"] = iso_time(r.start_time);
    j["end_time_utc"] = iso_time(r.end_time);
    j["clock_mhz"] = r.clock_mhz;
    j["divider"] = r.divider;
    j["gps_time"] = r.gps_time;
    j["gps_10ns"] = r.gps_10ns;
    j["gps_maxcount"] = r.gps_maxcount;
    j["time48"] = r.time48;
}

// Insertion order is kept by ordered_json, so the order of the assignments is also the order of
// the CSV comment lines. Keys for how the run ended and for its setup are left out when there is
// nothing to report, so readers must accept their absence.
nlohmann::ordered_json run_record_json(const Waveforms &w) {
    const capture_info &r = w.rec;
    nlohmann::ordered_json j;
    j["status"] = run_status_name(r.status);
    j["status_code"] = r.status;
    if (!w.ended_by.empty()) j["ended_by"] = w.ended_by;
    j["target"] = w.target;
    j["channels"] = w.channels;
    j["mask"] = r.mask;
    j["frames"] = w.frames;
    j["frames_requested"] = w.frames_requested;
    j["frames_complete"] = w.frames_known ? "yes" : "unknown: the board did not report which frames it completed";
    j["samples"] = r.length;
    j["mode"] = r.mode;
    put_run_times(j, r);
    put_units(j, w.format, w.volts);
    j["shape"] = {w.frames, int(w.channels.size()), w.samples};
    j["axes"] = {"frame", "channel", "sample"};
    // Comes from rec.sampling_mhz, while sample_period_ns in put_units comes from
    // format.sampling_mhz. Both must hold the same rate for the two periods to agree.
    j["sample_period_us"] = w.us_per_sample();
    if (!w.setup.is_null()) j["run_setup"] = w.setup;
    if (!w.setup_toml.empty()) j["run_file"] = w.setup_toml;
    return j;
}

// Time restarts at 0 in every frame, and the last column tells the frames apart. At 125 MHz the
// step is 0.008, so sample 3 is printed as 0.024000; without a sampling rate the time column stays
// at zero.
void write_csv(OutFile &out, const Waveforms &w) {
    write_csv_comments(out, run_record_json(w));
    out.print("time_us");
    for (int c : w.channels) out.print(w.volts ? ",ch%d_v" : ",ch%d_adc", c);
    out.print(",frame\n");
    const double dt = w.us_per_sample();
    std::string line;
    char num[32];
    for (int f = 0; f < w.frames; ++f)
        for (int s = 0; s < w.samples; ++s) {
            std::snprintf(num, sizeof num, "%.6f", s * dt);
            line = num;
            // ci is the position in w.channels, not the channel number: data is indexed by
            // position, and the numbers appear only in the column names.
            for (size_t ci = 0; ci < w.channels.size(); ++ci) {
                if (w.volts) std::snprintf(num, sizeof num, ",%.7g", float(w.format.volts(w.at(ci, f, s))));
                else std::snprintf(num, sizeof num, ",%u", unsigned(w.at(ci, f, s)));
                line += num;
            }
            std::snprintf(num, sizeof num, ",%d\n", f);
            line += num;
            out.write(line.data(), line.size());
        }
}

// Writes the array in C order, as 'fortran_order': False declares. Memory is ordered by channel
// first, so the loops put frames outside and fetch one channel's samples of one frame per row.
// With 2 frames, 4 channels and 1000 samples, that is 8 rows of 2000 bytes as words or 4000 bytes
// as volts.
void write_npy(OutFile &out, const Waveforms &w) {
    char dict[256];
    std::snprintf(dict, sizeof dict, "{'descr': '%s', 'fortran_order': False, 'shape': (%d, %zu, %d), }",
                  w.volts ? "<f4" : "<u2", w.frames, w.channels.size(), w.samples);
    const std::string pre = npy_preamble(dict, 0);
    out.write(pre.data(), pre.size());

    // Frames x channels x samples, each value little-endian.
    const size_t width = w.volts ? 4 : 2;
    std::vector<unsigned char> row(size_t(w.samples) * width);
    for (int f = 0; f < w.frames; ++f)
        for (size_t ci = 0; ci < w.channels.size(); ++ci) {
            for (int s = 0; s < w.samples; ++s) {
                const std::uint16_t v = w.at(ci, f, s);
                if (w.volts) {
                    const float x = float(w.format.volts(v));
                    std::uint32_t bits;
                    // Copies the float's bit pattern into an integer so that put_le can order its
                    // bytes; a cast would convert the value instead.
                    std::memcpy(&bits, &x, 4);
                    put_le(&row[4 * size_t(s)], bits, 4);
                } else {
                    put_le(&row[2 * size_t(s)], v, 2);
                }
            }
            out.write(row.data(), row.size());
        }
}

void write_json(OutFile &out, const nlohmann::ordered_json &j) {
    std::string text = j.dump(2) + "\n";
    out.write(text.data(), text.size());
}

// ---------------------------------------------------------------- events

EventHeader EventHeader::decode(const unsigned char *p, std::uint64_t index) {
    auto w = [p](int i) { return unsigned(p[2 * i]) | unsigned(p[2 * i + 1]) << 8; };
    EventHeader h;
    h.index = index;
    h.tag = w(0);
    // Five bits of the tag plus 1 give channels 1 to 32: tag 0x0035 shifted by 4 is 3, hence
    // channel 4.
    h.channel = ((h.tag >> 4) & 0x1F) + 1;
    h.samples = w(1);
    // The words are widened before shifting, because a shift by 32 is undefined on a 32-bit
    // unsigned. Words 1, 2, 0 give 0x20001, or 131073 ticks.
    h.timestamp = std::uint64_t(w(2)) | std::uint64_t(w(3)) << 16 | std::uint64_t(w(4)) << 32;
    h.value5 = w(5);
    h.value6_7 = std::uint32_t(w(6)) | std::uint32_t(w(7)) << 16;
    h.value8 = w(8);
    h.value9 = w(9);
    h.word10 = w(10);
    h.word11 = w(11);
    return h;
}

namespace {

// .bin: the records exactly as delivered, back to back, and the run file
// of the run beside it (FILE.bin.run.toml; not beside a device or FIFO).
class BinEvents : public EventWriter {
public:
    explicit BinEvents(const std::string &path) : file_(path) {
        if (!file_.in_place()) setup_ = std::make_unique<OutFile>(path + ".run.toml");
    }
    void begin(const SampleFormat &, int, const nlohmann::ordered_json &meta) override {
        // The text is kept until finish, and stays empty when meta has no "run_file" key. It must
        // be set before finish or files is called, since both depend on it.
        toml_ = meta.value("run_file", std::string());
    }
    void add(const EventHeader &, const unsigned char *record, int bytes) override {
        file_.write(record, size_t(bytes));
    }
    void finish(const nlohmann::ordered_json &) override {
        if (setup_ && !toml_.empty()) setup_->write(toml_.data(), toml_.size());
    }
    std::vector<OutFile *> files() override {
        // The caller commits the files named here, so the run file is listed only when there is
        // text for it, on the same condition that finish uses to write it.
        if (setup_ && !toml_.empty()) return {&file_, setup_.get()};
        return {&file_};
    }

private:
    OutFile file_;
    std::unique_ptr<OutFile> setup_;
    std::string toml_;
};

// .csv: comment lines with the run's settings and units, then one row per
// event with named columns.
class CsvEvents : public EventWriter {
public:
    explicit CsvEvents(const std::string &path) : file_(path) {}
    void begin(const SampleFormat &f, int, const nlohmann::ordered_json &meta) override {
        // Needed by add for the tick length; without it the default format has no sampling rate
        // and time_us would be 0 in every row.
        format_ = f;
        write_csv_comments(file_, meta);
        file_.print("index,channel,timestamp_ticks,time_us,samples,tag,value5,value6_7,value8,value9,word10,"
                    "word11\n");
    }
    void add(const EventHeader &h, const unsigned char *, int) override {
        file_.print("%llu,%u,%llu,%.4f,%u,%u,%u,%u,%u,%u,%u,%u\n", (unsigned long long)h.index, h.channel,
                    (unsigned long long)h.timestamp, double(h.timestamp) * format_.tick_ns() / 1000.0, h.samples,
                    h.tag, h.value5, unsigned(h.value6_7), h.value8, h.value9, h.word10, h.word11);
    }
    void finish(const nlohmann::ordered_json &) override {}
    std::vector<OutFile *> files() override { return {&file_}; }

private:
    OutFile file_;
    SampleFormat format_;
};

// .npy: one structured array, a record per event: the decoded header and
// the payload as a fixed-length uint16 array. The length is the run's
// payload length (that of the first record); a record of another length is
// cut or padded with zeros, and its `samples` field keeps its own length.
// The header is rewritten with the final shape at the end; the .json
// sidecar describes the run and the fields.
class NpyEvents : public EventWriter {
public:
    // Space reserved at the start of the file, a multiple of 64 as npy_preamble expects. The data
    // begin right after it, so finish must fill exactly this many bytes.
    static constexpr size_t header_bytes = 512;
    explicit NpyEvents(const std::string &path)
        : file_(path), sidecar_(replace_extension(path, ".json")) {}
    void begin(const SampleFormat &, int samples, const nlohmann::ordered_json &meta) override {
        // A provisional length from the run's request. It stays in force if no event arrives or if
        // the first record reports zero samples.
        length_ = samples > 0 ? samples : 0;
        meta_ = meta;
        const std::string pad(header_bytes, ' ');
        file_.write(pad.data(), pad.size());  // the header is written at the end
    }
    void add(const EventHeader &h, const unsigned char *record, int bytes) override {
        // The row length is settled here, before the first row is written, and must not change
        // afterwards: the array has one shape, and every row takes 35 + 2 * length_ bytes.
        if (count_ == 0 && h.samples) length_ = int(h.samples);
        // The fields are packed without alignment gaps, so the offsets must match the order and
        // widths of the 'descr' list in finish: 8+1+2+2+8+2+4+2+2+2+2 = 35. The array has one
        // spare byte, which is not written.
        unsigned char head[36] = {0};
        put_le(head + 0, h.index, 8);
        head[8] = (unsigned char)h.channel;
        put_le(head + 9, h.tag, 2);
        put_le(head + 11, h.samples, 2);
        put_le(head + 13, h.timestamp, 8);
        put_le(head + 21, h.value5, 2);
        put_le(head + 23, h.value6_7, 4);
        put_le(head + 27, h.value8, 2);
        put_le(head + 29, h.value9, 2);
        put_le(head + 31, h.word10, 2);
        put_le(head + 33, h.word11, 2);
        file_.write(head, 35);
        // Zeroing the whole row on each call supplies the padding and clears the previous event's
        // samples.
        row_.assign(size_t(length_) * 2, 0);
        // Copies no more than was delivered after the 24 header bytes, than the header claims, or
        // than the row holds. With length_ 100, a record of 60 samples in 144 bytes copies 120
        // bytes and leaves 80 zero; one of 150 samples is cut to 200 bytes.
        const size_t have = std::min<size_t>(size_t(bytes > 24 ? bytes - 24 : 0), std::min<size_t>(h.samples, length_) * 2);
        if (have) std::memcpy(row_.data(), record + 24, have);
        if (h.samples != unsigned(length_)) ++mismatched_;
        file_.write(row_.data(), row_.size());
        ++count_;
    }
    void finish(const nlohmann::ordered_json &run) override {
        char dict[512];
        std::snprintf(dict, sizeof dict,
                      "{'descr': [('index', '<u8'), ('channel', 'u1'), ('tag', '<u2'), ('samples', '<u2'), "
                      "('timestamp', '<u8'), ('value5', '<u2'), ('value6_7', '<u4'), ('value8', '<u2'), "
                      "('value9', '<u2'), ('word10', '<u2'), ('word11', '<u2'), ('data', '<u2', (%d,))], "
                      "'fortran_order': False, 'shape': (%llu,), }",
                      length_, (unsigned long long)count_);
        const std::string pre = npy_preamble(dict, header_bytes);
        // npy_preamble grows past 512 bytes when the dict is too long, and writing that would
        // overwrite the first records. A dict cut short by snprintf is still over the limit, so it
        // is caught here too.
        if (pre.size() != header_bytes) throw BoardError(file_.path() + ": the .npy header does not fit");
        std::FILE *f = file_.stream();
        // Pending rows are flushed before the jump to the start, and the position then returns to
        // the end of the data. The output must allow seeking; a pipe fails here with the error
        // below.
        if (!f || std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0 ||
            std::fwrite(pre.data(), 1, pre.size(), f) != pre.size() || std::fseek(f, 0, SEEK_END) != 0)
            throw BoardError(file_.path() + ": cannot write the .npy header");
        nlohmann::ordered_json j = run;
        // Values from the finished run take precedence; the settings kept since begin only fill in
        // keys it lacks.
        for (auto it = meta_.begin(); it != meta_.end(); ++it)
            if (!j.contains(it.key())) j[it.key()] = it.value();
        j["events_in_file"] = count_;
        j["payload_samples"] = length_;
        j["records_of_other_length"] = mismatched_;
        // nlohmann::json turns a list of pairs that each start with a string into an object, so
        // this becomes field name to description. Keep the names in step with 'descr' above.
        j["fields"] = {
            {"index", "ordinal of the event in the run, from 0"},
            {"channel", "channel number, from 1 (header word 0, bits 4-8, plus 1)"},
            {"tag", "header word 0"},
            {"samples", "payload length of the record (header word 1)"},
            {"timestamp", "48-bit time stamp (header words 2-4) in ticks of timestamp_tick_ns"},
            {"value5", "header word 5 (16-bit value)"},
            {"value6_7", "header words 6-7 (32-bit value, word 6 low)"},
            {"value8", "header word 8 (16-bit value)"},
            {"value9", "header word 9 (16-bit value)"},
            {"word10", "header word 10 (not interpreted)"},
            {"word11", "header word 11 (not interpreted)"},
            {"data", "the payload as stored words (see units, code_formula, volts_formula)"}};
        write_json(sidecar_, j);
    }
    std::vector<OutFile *> files() override { return {&file_, &sidecar_}; }

private:
    OutFile file_, sidecar_;
    nlohmann::ordered_json meta_;
    int length_ = 0;
    // count_ becomes the array's shape, and also marks the first record while it is still 0.
    std::uint64_t count_ = 0, mismatched_ = 0;
    // Payload buffer reused between events, so its memory is normally allocated only once.
    std::vector<unsigned char> row_;
};

}  // namespace

std::unique_ptr<EventWriter> make_event_writer(const std::string &path) {
    const std::string ext = extension_of(path);
    if (ext == ".bin") return std::make_unique<BinEvents>(path);
    if (ext == ".csv") return std::make_unique<CsvEvents>(path);
    if (ext == ".npy") return std::make_unique<NpyEvents>(path);
    if (ext == ".h5" || ext == ".hdf5") {
        // Checked apart from the unknown extensions so that the message names the real cause, and
        // before a writer is constructed.
        if (!have_hdf5())
            throw UsageError("--out " + path + ": this hvx was built without HDF5 support (use .bin, .csv or .npy)");
        return make_h5_event_writer(path);
    }
    throw UsageError("--out " + path + ": unknown extension (use .bin, .csv, .npy or .h5)");
}

}  // namespace hvx::cli
