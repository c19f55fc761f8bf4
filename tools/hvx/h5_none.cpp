// Built without HDF5 (for example the MinGW build): .h5 output is refused
// before the board is touched.
#include "writers.h"

#include "common.h"

namespace hvx::cli {

bool have_hdf5() { return false; }

void write_h5(OutFile &out, const Waveforms &) {
    throw UsageError(out.path() + ": this hvx was built without HDF5 support (use .csv or .npy)");
}

std::unique_ptr<EventWriter> make_h5_event_writer(const std::string &path) {
    throw UsageError("--out " + path + ": this hvx was built without HDF5 support (use .bin, .csv or .npy)");
}

}  // namespace hvx::cli
