// HDF5 attributes, and the event writer: datasets "events" (the decoded
// headers, a compound type) and "samples" (events x payload length,
// uint16), both chunked and extendable, appended as the run goes and
// flushed about once a second, so that the file holds what was drained.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common.h"
#include "h5_util.h"
#include "writers.h"

namespace hvx::cli {

// Returns false when HDF5 refuses the attribute. A value of an unsupported kind is skipped and
// returns true, so it does not make the caller report a failed file.
bool h5_put_attribute(hid_t obj, const std::string &name, const nlohmann::ordered_json &v) {
    auto vlen_string = [] {
        // The predefined string type cannot be modified, so a copy is changed. The caller must
        // close it, which the H5Handle objects below do.
        hid_t t = H5Tcopy(H5T_C_S1);
        H5Tset_size(t, H5T_VARIABLE);
        H5Tset_cset(t, H5T_CSET_UTF8);
        return t;
    };
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        const char *p = s.c_str();
        H5Handle type(vlen_string(), H5Tclose);
        H5Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        H5Handle attr(H5Acreate2(obj, name.c_str(), type.id, space.id, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
        // For a variable-length string HDF5 expects a pointer to the char pointer, so s has to
        // live until the write is done.
        return attr.id >= 0 && H5Awrite(attr.id, type.id, &p) >= 0;
    }
    if (v.is_array()) {
        hsize_t n = v.size();
        // The first element decides the kind of list. In a string list, other elements are stored
        // as their JSON text: ["a", 3] becomes "a" and "3".
        if (n && v[0].is_string()) {
            std::vector<std::string> strs;
            std::vector<const char *> ptrs;
            for (const auto &e : v) strs.push_back(e.is_string() ? e.get<std::string>() : e.dump());
            // A second loop on purpose: growing strs moves its strings, which could invalidate
            // pointers taken while it was still being filled.
            for (const auto &s : strs) ptrs.push_back(s.c_str());
            H5Handle type(vlen_string(), H5Tclose);
            H5Handle space(H5Screate_simple(1, &n, nullptr), H5Sclose);
            H5Handle attr(H5Acreate2(obj, name.c_str(), type.id, space.id, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
            return attr.id >= 0 && H5Awrite(attr.id, type.id, ptrs.data()) >= 0;
        }
        std::vector<long long> ints;
        for (const auto &e : v) {
            if (!e.is_number_integer()) return true;  // only integer or string lists become attributes
            ints.push_back(e.get<long long>());
        }
        // An empty list gets a null dataspace, so the attribute exists but holds no data, and the
        // write is left out.
        H5Handle space(n ? H5Screate_simple(1, &n, nullptr) : H5Screate(H5S_NULL), H5Sclose);
        H5Handle attr(H5Acreate2(obj, name.c_str(), H5T_STD_I64LE, space.id, H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose);
        return attr.id >= 0 && (n == 0 || H5Awrite(attr.id, H5T_NATIVE_LLONG, ints.data()) >= 0);
    }
    H5Handle space(H5Screate(H5S_SCALAR), H5Sclose);
    // Tested before is_number_integer, which is true for unsigned values as well; values above the
    // signed 64-bit range would be stored wrongly there.
    if (v.is_number_unsigned()) {
        unsigned long long u = v.get<unsigned long long>();
        H5Handle attr(H5Acreate2(obj, name.c_str(), H5T_STD_U64LE, space.id, H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose);
        return attr.id >= 0 && H5Awrite(attr.id, H5T_NATIVE_ULLONG, &u) >= 0;
    }
    if (v.is_number_integer()) {
        long long i = v.get<long long>();
        H5Handle attr(H5Acreate2(obj, name.c_str(), H5T_STD_I64LE, space.id, H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose);
        return attr.id >= 0 && H5Awrite(attr.id, H5T_NATIVE_LLONG, &i) >= 0;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        H5Handle attr(H5Acreate2(obj, name.c_str(), H5T_IEEE_F64LE, space.id, H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose);
        return attr.id >= 0 && H5Awrite(attr.id, H5T_NATIVE_DOUBLE, &d) >= 0;
    }
    if (v.is_boolean()) {
        // Booleans are stored as the integers 1 and 0.
        long long i = v.get<bool>() ? 1 : 0;
        H5Handle attr(H5Acreate2(obj, name.c_str(), H5T_STD_I64LE, space.id, H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose);
        return attr.id >= 0 && H5Awrite(attr.id, H5T_NATIVE_LLONG, &i) >= 0;
    }
    // An object (the run's setup) as its JSON text.
    if (v.is_object()) return h5_put_attribute(obj, name, v.dump());
    // Null ends up here and is skipped without an error.
    return true;
}

namespace {

// In-memory row of the "events" dataset.
struct H5Event {
    // The field order must match the braced list in add(), and each field needs its H5Tinsert line
    // in begin().
    std::uint64_t index;
    std::uint8_t channel;
    std::uint16_t tag, samples;
    std::uint64_t timestamp;
    std::uint16_t value5;
    std::uint32_t value6_7;
    std::uint16_t value8, value9, word10, word11;
};

// Buffers rows in memory and appends them in blocks. begin() comes first, then add() for each
// event, and finish() writes the remaining rows and the attributes. The datasets are created as
// late as the first event, because their row width is fixed from then on.
class H5Events : public EventWriter {
public:
    explicit H5Events(const std::string &path) : out_(path) {}
    // Releases the HDF5 handles without writing buffered rows; those reach the file through
    // flush() or finish().
    ~H5Events() override { close(); }

    void begin(const SampleFormat &, int samples, const nlohmann::ordered_json &meta) override {
        // At least 1, because create_datasets() divides by this length.
        length_ = samples > 0 ? samples : 1;
        meta_ = meta;
        out_.close_stream();  // HDF5 recreates the temporary file by name
        // Turns off HDF5's own error printing, so that a failure appears as the single line of the
        // BoardError.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        file_ = H5Fcreate(out_.temp_path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        if (file_ < 0) throw BoardError(out_.path() + ": cannot create the HDF5 file");
        // This compound describes both the memory rows and the dataset, so the file keeps the
        // struct's layout, padding included, and the host's byte order.
        type_ = H5Tcreate(H5T_COMPOUND, sizeof(H5Event));
        H5Tinsert(type_, "index", HOFFSET(H5Event, index), H5T_NATIVE_UINT64);
        H5Tinsert(type_, "channel", HOFFSET(H5Event, channel), H5T_NATIVE_UINT8);
        H5Tinsert(type_, "tag", HOFFSET(H5Event, tag), H5T_NATIVE_UINT16);
        H5Tinsert(type_, "samples", HOFFSET(H5Event, samples), H5T_NATIVE_UINT16);
        H5Tinsert(type_, "timestamp", HOFFSET(H5Event, timestamp), H5T_NATIVE_UINT64);
        H5Tinsert(type_, "value5", HOFFSET(H5Event, value5), H5T_NATIVE_UINT16);
        H5Tinsert(type_, "value6_7", HOFFSET(H5Event, value6_7), H5T_NATIVE_UINT32);
        H5Tinsert(type_, "value8", HOFFSET(H5Event, value8), H5T_NATIVE_UINT16);
        H5Tinsert(type_, "value9", HOFFSET(H5Event, value9), H5T_NATIVE_UINT16);
        H5Tinsert(type_, "word10", HOFFSET(H5Event, word10), H5T_NATIVE_UINT16);
        H5Tinsert(type_, "word11", HOFFSET(H5Event, word11), H5T_NATIVE_UINT16);
        last_flush_ = now_seconds();
    }

    void add(const EventHeader &h, const unsigned char *record, int bytes) override {
        // The first event may correct the length given to begin(). Later events cannot: longer
        // ones are cut to length_ and shorter ones padded with zeros.
        if (total_ + pending_.size() == 0 && h.samples) length_ = int(h.samples);
        if (events_ < 0) create_datasets();
        pending_.push_back({h.index, std::uint8_t(h.channel), std::uint16_t(h.tag), std::uint16_t(h.samples),
                            h.timestamp, std::uint16_t(h.value5), h.value6_7, std::uint16_t(h.value8),
                            std::uint16_t(h.value9), std::uint16_t(h.word10), std::uint16_t(h.word11)});
        const size_t at = samples_.size();
        samples_.resize(at + size_t(length_), 0);
        // The payload starts after a 24-byte header, two bytes a sample. A 64-byte record holds
        // (64 - 24) / 2 = 20 samples, so no more than 20 are read even if the header announces
        // more.
        const size_t n = std::min<size_t>(std::min<size_t>(h.samples, size_t(length_)),
                                          size_t(bytes > 24 ? (bytes - 24) / 2 : 0));
        for (size_t i = 0; i < n; ++i)
            samples_[at + i] = std::uint16_t(record[24 + 2 * i] | record[25 + 2 * i] << 8);
        // The clock is looked at when an event arrives, so after a pause the buffered rows wait
        // for the next event or an outside call to flush().
        if (pending_.size() >= 4096 || now_seconds() - last_flush_ >= 1.0) flush();
    }

    void flush() override {
        last_flush_ = now_seconds();
        // Pending rows imply that add() has created both datasets, so their handles need no check
        // here.
        if (file_ < 0 || pending_.empty()) return;
        const hsize_t n = pending_.size(), len = hsize_t(length_);
        bool ok = append(events_, 1, n, 0, type_, pending_.data());
        ok = ok && append(data_, 2, n, len, H5T_NATIVE_UINT16, samples_.data());
        // Moved on after both appends, because append() uses total_ as the first row to write;
        // changing it in between would misalign the two datasets.
        total_ += n;
        pending_.clear();
        samples_.clear();
        if (!ok || H5Fflush(file_, H5F_SCOPE_GLOBAL) < 0) throw BoardError(out_.path() + ": writing the HDF5 file failed");
    }

    void finish(const nlohmann::ordered_json &run) override {
        // Nothing to do when no file is open, for example on a second call.
        if (file_ < 0) return;
        // A run without events still gets both datasets, with zero rows.
        if (events_ < 0) create_datasets();
        flush();
        nlohmann::ordered_json j = run;
        // Settings from begin() fill in the keys that the run's report lacks; where both have a
        // key, the report wins.
        for (auto it = meta_.begin(); it != meta_.end(); ++it)
            if (!j.contains(it.key())) j[it.key()] = it.value();
        // Read after the flush above, so that it includes the last buffered rows.
        j["events_in_file"] = total_;
        j["payload_samples"] = length_;
        H5Handle root(H5Gopen2(file_, "/", H5P_DEFAULT), H5Gclose);
        bool ok = root.id >= 0;
        for (auto it = j.begin(); ok && it != j.end(); ++it) ok = h5_put_attribute(root.id, it.key(), it.value());
        ok = ok && h5_put_attribute(events_, "timestamp_units", "ticks of timestamp_tick_ns (root attribute)");
        ok = ok && h5_put_attribute(data_, "units", j.value("units", std::string("ADC codes")));
        ok = ok && h5_put_attribute(data_, "axes", nlohmann::ordered_json::array({"event", "sample"}));
        // Closed before the throw, so the handles are released on failure too. The root group is
        // still open here, and by HDF5's default rule the file really closes when that handle goes
        // at the end of this method.
        close();
        if (!ok) throw BoardError(out_.path() + ": writing the HDF5 file failed");
    }

    std::vector<OutFile *> files() override { return {&out_}; }

private:
    void create_datasets() {
        const hsize_t chunk_events = 1024;
        {
            // Starts with zero rows and no upper limit; HDF5 allows such a dataset only with
            // chunked storage.
            hsize_t dims = 0, maxd = H5S_UNLIMITED, chunk = chunk_events;
            H5Handle space(H5Screate_simple(1, &dims, &maxd), H5Sclose);
            H5Handle plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
            H5Pset_chunk(plist.id, 1, &chunk);
            events_ = H5Dcreate2(file_, "events", type_, space.id, H5P_DEFAULT, plist.id, H5P_DEFAULT);
        }
        {
            const hsize_t len = hsize_t(length_);
            hsize_t dims[2] = {0, len}, maxd[2] = {H5S_UNLIMITED, len};
            // Limits a chunk to about 262144 samples (512 KiB) and 1024 rows: a length of 256 or
            // less gives 1024 rows, 1000 gives 262, and anything above 262144 gives 1.
            hsize_t chunk[2] = {std::max<hsize_t>(1, std::min<hsize_t>(chunk_events, 262144 / len)), len};
            H5Handle space(H5Screate_simple(2, dims, maxd), H5Sclose);
            H5Handle plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
            H5Pset_chunk(plist.id, 2, chunk);
            data_ = H5Dcreate2(file_, "samples", H5T_STD_U16LE, space.id, H5P_DEFAULT, plist.id, H5P_DEFAULT);
        }
        if (events_ < 0 || data_ < 0) throw BoardError(out_.path() + ": cannot create the HDF5 datasets");
    }

    // Extends dataset d by n rows (of len values when rank 2) and writes them.
    bool append(hid_t d, int rank, hsize_t n, hsize_t len, hid_t mem_type, const void *buf) {
        // With rank 1 HDF5 reads just the first entry of each array. For total_ = 4096 and n =
        // 100, the dataset grows to 4196 rows and writing starts at row 4096.
        hsize_t size[2] = {total_ + n, len}, start[2] = {total_, 0}, count[2] = {n, len};
        if (H5Dset_extent(d, size) < 0) return false;
        // Fetched after the extension, since a dataspace taken earlier would still have the old
        // size and the new rows would lie outside it.
        H5Handle fspace(H5Dget_space(d), H5Sclose);
        H5Sselect_hyperslab(fspace.id, H5S_SELECT_SET, start, nullptr, count, nullptr);
        H5Handle mspace(H5Screate_simple(rank, count, nullptr), H5Sclose);
        return H5Dwrite(d, mem_type, mspace.id, fspace.id, H5P_DEFAULT, buf) >= 0;
    }

    void close() {
        if (events_ >= 0) H5Dclose(events_);
        if (data_ >= 0) H5Dclose(data_);
        if (type_ >= 0) H5Tclose(type_);
        if (file_ >= 0) H5Fclose(file_);
        // Resetting to -1 makes a second call harmless, as when the destructor runs after
        // finish().
        events_ = data_ = type_ = file_ = -1;
    }

    OutFile out_;
    nlohmann::ordered_json meta_;
    hid_t file_ = -1, type_ = -1, events_ = -1, data_ = -1;
    int length_ = 1;
    // Rows already handed to the datasets; those in pending_ are not included.
    hsize_t total_ = 0;
    std::vector<H5Event> pending_;
    // Holds length_ values for each row of pending_, in the same order; both are filled and
    // cleared together.
    std::vector<std::uint16_t> samples_;
    double last_flush_ = 0;
};

}  // namespace

std::unique_ptr<EventWriter> make_h5_event_writer(const std::string &path) {
    return std::make_unique<H5Events>(path);
}

}  // namespace hvx::cli
