/*
 * Turns one captured run into bytes on an OutFile, as a CSV table, a NumPy array or JSON text. The
 * waveform writers only read the run and fetch samples through Waveforms::at, which hides that
 * memory is ordered by channel first. None of them commits the file, so that is left to the
 * caller. The JSON record states the element type, shape and axis order that the NumPy writer
 * produces, so the two must change together.
 */
#include "writers.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"

namespace hvx::cli {

nlohmann::ordered_json run_record_json(const Waveforms &w) {
    const capture_info &r = w.rec;
    nlohmann::ordered_json j;
    j["status"] = run_status_name(r.status);
    j["status_code"] = r.status;
    j["target"] = w.target;
    j["channels"] = w.channels;
    j["mask"] = r.mask;
    j["frames"] = r.count;
    j["samples"] = r.length;
    j["mode"] = r.mode;
    j["start_time"] = r.start_time;
    j["end_time"] = r.end_time;
    j["start_time_utc"] = iso_time(r.start_time);
    j["end_time_utc"] = iso_time(r.end_time);
    j["sampling_mhz"] = r.sampling_mhz;
    j["clock_mhz"] = r.clock_mhz;
    j["divider"] = r.divider;
    j["bits"] = r.bits;
    j["gps_time"] = r.gps_time;
    j["gps_10ns"] = r.gps_10ns;
    j["gps_maxcount"] = r.gps_maxcount;
    j["time48"] = r.time48;
    j["dtype"] = "uint16";
    j["shape"] = {w.frames, int(w.channels.size()), w.samples};
    j["axes"] = {"frame", "channel", "sample"};
    j["sample_period_us"] = w.us_per_sample();
    j["units"] = "ADC codes";
    return j;
}

void write_csv(OutFile &out, const Waveforms &w) {
    out.print("time_us");
    for (int c : w.channels) out.print(",ch%d_adc", c);
    out.print(",frame\n");
    // Zero when the sampling rate is not positive, and then the whole time column reads 0.000000.
    // At 125 MHz the step is 0.008, so sample 3 is at 0.024000; time restarts with each frame.
    const double dt = w.us_per_sample();
    std::string line;
    char num[32];
    for (int f = 0; f < w.frames; ++f)
        for (int s = 0; s < w.samples; ++s) {
            std::snprintf(num, sizeof num, "%.6f", s * dt);
            line = num;
            for (size_t ci = 0; ci < w.channels.size(); ++ci) {
                std::snprintf(num, sizeof num, ",%u", unsigned(w.at(ci, f, s)));
                line += num;
            }
            std::snprintf(num, sizeof num, ",%d\n", f);
            line += num;
            out.write(line.data(), line.size());
        }
}

void write_npy(OutFile &out, const Waveforms &w) {
    // Format 1.0: magic, version, a 16-bit little-endian header length, then
    // a Python dict literal padded with spaces and ended by '\n' so that the
    // data start on a multiple of 64 bytes.
    char dict[256];
    std::snprintf(dict, sizeof dict, "{'descr': '<u2', 'fortran_order': False, 'shape': (%d, %zu, %d), }",
                  w.frames, w.channels.size(), w.samples);
    std::string header = dict;
    size_t total = 10 + header.size() + 1;
    // Rounds up to the next multiple of 64, counting the 10 bytes in front and the final newline.
    // For shape (100, 4, 1024) the dict has 67 characters, total is 78, padded is 128, and 50
    // spaces are added.
    size_t padded = (total + 63) / 64 * 64;
    header.append(padded - total, ' ');
    header += '\n';
    unsigned char pre[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 0, 0};
    // The stored length covers padding and newline but not these 10 bytes: 118 in the example
    // above.
    pre[8] = (unsigned char)(header.size() & 0xFF);
    pre[9] = (unsigned char)(header.size() >> 8);
    out.write(pre, sizeof pre);
    out.write(header.data(), header.size());

    // Frames x channels x samples, each sample little-endian.
    std::vector<unsigned char> row(size_t(w.samples) * 2);
    for (int f = 0; f < w.frames; ++f)
        for (size_t ci = 0; ci < w.channels.size(); ++ci) {
            for (int s = 0; s < w.samples; ++s) {
                std::uint16_t v = w.at(ci, f, s);
                row[2 * size_t(s)] = (unsigned char)(v & 0xFF);
                row[2 * size_t(s) + 1] = (unsigned char)(v >> 8);
            }
            out.write(row.data(), row.size());
        }
}

void write_json(OutFile &out, const nlohmann::ordered_json &j) {
    // dump throws on a string that is not valid UTF-8, before anything is written.
    std::string text = j.dump(2) + "\n";
    out.write(text.data(), text.size());
}

}  // namespace hvx::cli
