// Writers for captured waveforms (CSV, NumPy .npy with a JSON sidecar, HDF5,
// an SVG plot) and for event records (raw .bin, CSV, .npy + .json, HDF5).
// All write through OutFile (temporary name, rename when complete).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hvx.h>

#include "outfile.h"

namespace hvx::cli {

// How the samples of a run are stored and how to get codes and volts from
// them. Memory words are 16 bits wide: at 18-bit resolution each word holds
// the 16 most significant bits of the code, so code = word << 2 (the two
// low bits are not kept). At 12, 14 and 16 bits the word is the code.
struct SampleFormat {
    int adc_bits = 16;     // bits of the ADC (resolution in force)
    int word_bits = 16;    // bits a stored word holds
    int code_shift = 0;    // code = word << code_shift
    double sampling_mhz = 0;

    static SampleFormat of(int adc_bits, double sampling_mhz);
    long long full_scale_code() const { return (1LL << adc_bits) - 1; }
    // Volts from a stored word: the one-volt scale centred on zero
    // (code 0 is -0.5 V, the full-scale code +0.5 V).
    double volts(std::uint16_t word) const {
        return double((long long)word << code_shift) / double(full_scale_code()) - 0.5;
    }
    double tick_ns() const { return sampling_mhz > 0 ? 1000.0 / sampling_mhz : 0.0; }
};

// The metadata every output carries (flat keys, so that they are also HDF5
// attributes and CSV comment lines): word format, code and volt
// conversions, time-stamp tick and sampling rate. volts: the data are
// float32 volts rather than stored words.
void put_units(nlohmann::ordered_json &j, const SampleFormat &f, bool volts);
// The run record's times and clock: start/end (seconds and UTC text), clock,
// divider, GPS time and the 48-bit board time at the start.
void put_run_times(nlohmann::ordered_json &j, const capture_info &r);
// The metadata as CSV comment lines ("# key: value"; a text of several
// lines, such as a run file, follows "# key:" with each line as "#   line").
void write_csv_comments(OutFile &out, const nlohmann::ordered_json &j);

// The frames of one waveform capture run, as read out channel by channel.
struct Waveforms {
    capture_info rec{};          // status: as the outputs report it
    std::string target;
    std::vector<int> channels;   // ascending channel numbers
    int frames = 0;              // frames read out (and written)
    int frames_requested = 0;    // --count
    bool frames_known = true;    // false: the board could not tell which frames it completed
    std::string ended_by;        // "", "Ctrl+C", "--timeout", "abort"
    int samples = 0;             // rec.length, samples per frame
    SampleFormat format;
    bool volts = false;          // write float32 volts instead of words
    // The run's setup with the versions (board_setup_json/_toml): how to
    // repeat the run. Empty when not read.
    nlohmann::ordered_json setup;
    std::string setup_toml;
    // Channel-major: data[(ci * frames + f) * samples + s], as
    // hvx_capture_readout leaves one channel's frames back to back.
    std::vector<std::uint16_t> data;

    std::uint16_t at(size_t ci, int frame, int sample) const {
        return data[(ci * size_t(frames) + size_t(frame)) * size_t(samples) + size_t(sample)];
    }
    // Sample period in microseconds (the sampling rate is samples per µs).
    double us_per_sample() const { return rec.sampling_mhz > 0 ? 1.0 / rec.sampling_mhz : 0.0; }
};

// The run record and layout description, as written to the .json sidecar,
// as HDF5 attributes and as the CSV header comment; with the setup as
// "run_setup" (JSON) and "run_file" (run file text).
nlohmann::ordered_json run_record_json(const Waveforms &w);

// CSV: comment lines with the run record, the header row
// "time_us,ch1_adc,...,frame" (ch1_v ... with --volts), then one row per
// sample of each frame.
void write_csv(OutFile &out, const Waveforms &w);
// NumPy .npy (format 1.0): little-endian uint16 (float32 with --volts),
// shape (frames, channels, samples).
void write_npy(OutFile &out, const Waveforms &w);
void write_json(OutFile &out, const nlohmann::ordered_json &j);
// HDF5: dataset "waveforms" (frames, channels, samples) with the run record as
// attributes. Throws UsageError when the tool was built without HDF5.
void write_h5(OutFile &out, const Waveforms &w);
bool have_hdf5();
// SVG: one trace per channel (its frames overlaid), axes in µs and ADC codes.
void write_svg(OutFile &out, const Waveforms &w);

// ---------------------------------------------------------------- events

// One event record as delivered, decoded from its 12 header words.
struct EventHeader {
    std::uint64_t index = 0;
    unsigned tag = 0;          // word 0
    unsigned channel = 0;      // from 1
    unsigned samples = 0;      // word 1, payload length L
    std::uint64_t timestamp = 0;  // words 2-4
    unsigned value5 = 0;       // word 5, 16-bit value
    std::uint32_t value6_7 = 0;  // words 6-7, 32-bit value (word 6 low)
    unsigned value8 = 0;       // word 8
    unsigned value9 = 0;       // word 9
    unsigned word10 = 0, word11 = 0;  // not interpreted

    static EventHeader decode(const unsigned char *record, std::uint64_t index);
};

// A sink for the events of one run, written as the run goes. Constructed
// before the board is touched (the path is checked then); add() runs
// inside the library's drain; finish() writes what a format needs at the
// end (the .npy shape, the .json sidecar); the caller commits the files.
class EventWriter {
public:
    virtual ~EventWriter() = default;
    // After connecting, before the run: the sample format in force, the
    // payload length the run asks for (samples) and the run's settings.
    virtual void begin(const SampleFormat &f, int samples, const nlohmann::ordered_json &meta) = 0;
    virtual void add(const EventHeader &h, const unsigned char *record, int bytes) = 0;
    // Called after each drain: formats that buffer write out and flush.
    virtual void flush() {}
    virtual void finish(const nlohmann::ordered_json &run) = 0;
    virtual std::vector<OutFile *> files() = 0;
};

// By extension: .bin (records as delivered), .csv, .npy (+ .json), .h5.
// Throws UsageError for an unknown extension or .h5 without HDF5.
std::unique_ptr<EventWriter> make_event_writer(const std::string &path);
std::unique_ptr<EventWriter> make_h5_event_writer(const std::string &path);

}  // namespace hvx::cli
