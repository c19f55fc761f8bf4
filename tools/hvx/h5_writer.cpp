// HDF5 output through the library's C API: one dataset "waveforms"
// (frames x channels x samples, uint16 words or float32 volts) with the run
// record as attributes.
#include "writers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common.h"
#include "h5_util.h"

namespace hvx::cli {

bool have_hdf5() { return true; }

void write_h5(OutFile &out, const Waveforms &w) {
    // The file is built in memory (the core driver, no backing store) and
    // its image written through OutFile like every other output. HDF5 thus
    // never writes to the disk itself: a full disk is a failed write of
    // that file alone, and no HDF5 file is left open for its exit handler.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    bool ok = true;
    std::vector<unsigned char> image;
    {
        H5Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
        // Grows in steps of about the data's size: one or two steps in all.
        const size_t step = std::max<size_t>(size_t(1) << 20, w.data.size() * 2 + (size_t(64) << 10));
        if (fapl.id < 0 || H5Pset_fapl_core(fapl.id, step, 0) < 0)
            throw BoardError(out.path() + ": cannot set up the HDF5 file");
        H5Handle file(H5Fcreate("hvx-waveforms.h5", H5F_ACC_TRUNC, H5P_DEFAULT, fapl.id), H5Fclose);
        if (file.id < 0) throw BoardError(out.path() + ": cannot create the HDF5 file");
        hsize_t dims[3] = {hsize_t(w.frames), hsize_t(w.channels.size()), hsize_t(w.samples)};
        H5Handle space(H5Screate_simple(3, dims, nullptr), H5Sclose);
        H5Handle dset(H5Dcreate2(file.id, "waveforms", w.volts ? H5T_IEEE_F32LE : H5T_STD_U16LE, space.id,
                                 H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                      H5Dclose);
        ok = dset.id >= 0;
        if (ok && w.volts) {
            std::vector<float> buf;
            buf.reserve(w.data.size());
            for (int f = 0; f < w.frames; ++f)
                for (size_t ci = 0; ci < w.channels.size(); ++ci)
                    for (int s = 0; s < w.samples; ++s) buf.push_back(float(w.format.volts(w.at(ci, f, s))));
            ok = H5Dwrite(dset.id, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()) >= 0;
        } else if (ok) {
            // Frames x channels x samples from the channel-major read-out.
            std::vector<std::uint16_t> buf;
            buf.reserve(w.data.size());
            for (int f = 0; f < w.frames; ++f)
                for (size_t ci = 0; ci < w.channels.size(); ++ci)
                    for (int s = 0; s < w.samples; ++s) buf.push_back(w.at(ci, f, s));
            ok = H5Dwrite(dset.id, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()) >= 0;
        }
        auto rec = run_record_json(w);
        for (auto it = rec.begin(); ok && it != rec.end(); ++it) {
            if (it.key() == "shape" || it.key() == "axes" || it.key() == "run_setup" || it.key() == "run_file")
                continue;
            ok = h5_put_attribute(dset.id, it.key(), it.value());
        }
        if (ok) ok = h5_put_attribute(dset.id, "axes", "frame,channel,sample");
        // The setup belongs to the whole file: attributes of the root group.
        if (rec.contains("run_setup") || rec.contains("run_file")) {
            H5Handle root(H5Gopen2(file.id, "/", H5P_DEFAULT), H5Gclose);
            ok = ok && root.id >= 0;
            for (const char *key : {"run_file", "run_setup"})
                if (ok && rec.contains(key)) ok = h5_put_attribute(root.id, key, rec[key]);
        }
        if (ok && H5Fflush(file.id, H5F_SCOPE_GLOBAL) < 0) ok = false;
        if (ok) {
            const ssize_t size = H5Fget_file_image(file.id, nullptr, 0);
            ok = size > 0;
            if (ok) {
                image.resize(size_t(size));
                ok = H5Fget_file_image(file.id, image.data(), image.size()) == size;
            }
        }
    }
    if (!ok) throw BoardError(out.path() + ": building the HDF5 file failed");
    out.write(image.data(), image.size());
}

}  // namespace hvx::cli
