// Options of the SVG plot (write_svg in writers.h), set by the verbs that
// write one before they run.
#pragma once

#include <string>

namespace hvx::cli {

struct PlotOptions {
    // Narrow the time axis to the pulse: from a little before the first
    // sample that leaves the baseline to a little after the last one.
    bool zoom = false;
    // Text carried in the plot's <metadata> (the run's setup), or "".
    std::string metadata;
};

PlotOptions &plot_options();

}  // namespace hvx::cli
