// Writers for captured waveforms: CSV, NumPy .npy with a JSON sidecar,
// HDF5, and an SVG plot. All write through OutFile (temporary name, rename
// when complete).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hvx.h>

#include "outfile.h"

namespace hvx::cli {

// The frames of one waveform capture run, as read out channel by channel.
struct Waveforms {
    capture_info rec{};
    std::string target;
    std::vector<int> channels;  // ascending channel numbers
    int frames = 0;             // rec.count
    int samples = 0;            // rec.length, samples per frame
    // Channel-major: data[(ci * frames + f) * samples + s], as
    // hvx_capture_datacopy leaves one channel's frames back to back.
    std::vector<std::uint16_t> data;

    std::uint16_t at(size_t ci, int frame, int sample) const {
        return data[(ci * size_t(frames) + size_t(frame)) * size_t(samples) + size_t(sample)];
    }
    // Sample period in microseconds (the sampling rate is samples per µs).
    double us_per_sample() const { return rec.sampling_mhz > 0 ? 1.0 / rec.sampling_mhz : 0.0; }
};

// The run record and layout description, as written to the .json sidecar
// and as HDF5 attributes.
nlohmann::ordered_json run_record_json(const Waveforms &w);

// CSV: the header row "time_us,ch1_adc,...,frame" (units in the column names:
// microseconds within the frame, ADC codes), then one row per sample of each
// frame.
void write_csv(OutFile &out, const Waveforms &w);
// NumPy .npy (format 1.0): little-endian uint16, shape (frames, channels, samples).
void write_npy(OutFile &out, const Waveforms &w);
void write_json(OutFile &out, const nlohmann::ordered_json &j);
// HDF5: dataset "waveforms" (frames, channels, samples) with the run record as
// attributes. Throws UsageError when the tool was built without HDF5.
void write_h5(OutFile &out, const Waveforms &w);
bool have_hdf5();
// SVG: one trace per channel (its frames overlaid), axes in µs and ADC codes.
void write_svg(OutFile &out, const Waveforms &w);

}  // namespace hvx::cli
