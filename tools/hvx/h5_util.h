// HDF5 helpers shared by the waveform and the event writers.
#pragma once

#include <string>

#include <hdf5.h>
#include <nlohmann/json.hpp>

namespace hvx::cli {

// Closes an HDF5 handle when it goes out of scope.
struct H5Handle {
    hid_t id;
    herr_t (*close)(hid_t);
    H5Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
    ~H5Handle() {
        if (id >= 0) close(id);
    }
    H5Handle(const H5Handle &) = delete;
    H5Handle &operator=(const H5Handle &) = delete;
};

// Writes one JSON value as an attribute of obj: strings as variable-length
// UTF-8 strings (they read back as str, not bytes), lists of integers or of
// strings as 1-D arrays, numbers as 64-bit scalars. Other values are skipped.
bool h5_put_attribute(hid_t obj, const std::string &name, const nlohmann::ordered_json &v);

}  // namespace hvx::cli
