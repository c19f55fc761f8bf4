// SVG plot of a waveform capture: small multiples, one panel per channel
// stacked on a shared time axis (µs). In each panel every frame is a
// translucent path in the channel's colour, so that where frames agree the
// trace is dark and a stray frame shows faintly; a dashed marker stands at
// the pre-trigger position and a line at the channel's trigger level. With
// zoom the time axis spans only the pulse. The title says how many frames
// are drawn when not all of them are.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <hvx.h>

#include "common.h"
#include "svg_plot.h"
#include "writers.h"

namespace hvx::cli {

namespace {

constexpr double svg_width = 960;
// The panels are 960 - 92 - 28 = 840 units wide. The top margin holds the title and note, the
// bottom one the time axis.
constexpr double margin_left = 92, margin_right = 28, margin_top = 70, margin_bottom = 58, panel_gap = 14;
// Points drawn in all: above this, frames are drawn through the minimum and
// maximum of wider pixel columns, and past max_frames_per_channel only the
// first frames are drawn (the title says so).
constexpr long long point_budget = 160000;
constexpr int max_frames_per_channel = 2000;

const char *const palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// Rounds range / want to 1, 2, 5 or 10 times a power of ten, so want is only a rough number of
// ticks. For a range of 30 and want 8, raw is 3.75 and the step 5. The first test also catches
// NaN; the step must stay positive, because the tick loops advance by it.
double nice_step(double range, int want) {
    if (!(range > 0)) return 1;
    double raw = range / want;
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double r = raw / mag;
    double step = r < 1.5 ? 1 : r < 3.5 ? 2 : r < 7.5 ? 5 : 10;
    return step * mag;
}

std::string fmt_tick(double v, double step) {
    char buf[32];
    // Just enough decimals to tell neighbouring ticks apart: a step of 0.5 gives 1, 0.05 gives 2.
    // The 1e-9 keeps rounding in log10 from turning the 1 decimal of step 0.1 into 2.
    int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    // Repeated adding of the step can leave a tiny remainder where zero is meant, which could
    // print as "-0.0".
    if (std::fabs(v) < step * 1e-6) v = 0;
    std::snprintf(buf, sizeof buf, "%.*f", std::min(decimals, 6), v);
    return buf;
}

// Works byte by byte in one pass, so an ampersand it has written is not escaped again, and
// multi-byte UTF-8 passes through unchanged.
std::string xml_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The board's trigger of a channel and the pre-trigger length, when the
// connection that made the capture is still open.
struct BoardMarks {
    // While this is false the other fields must not be used; the vectors may be empty or only
    // partly meaningful.
    bool known = false;
    int pretrig = 0;
    std::vector<int> type, level;  // per plotted channel; level in stored codes
};

// Asks for the settings when the plot is written, not when the capture was made. The vectors
// follow the order of w.channels, so they are indexed by panel and not by channel number.
BoardMarks read_marks(const Waveforms &w) {
    BoardMarks m;
    if (!hvx_connection_ok()) return m;
    m.pretrig = hvx_pretrig_get();
    // At 18 bits a sample is stored as its 16 most significant bits.
    const int shift = w.rec.bits > 16 ? w.rec.bits - 16 : 0;
    for (int c : w.channels) {
        m.type.push_back(hvx_trig_gettype(c));
        // Brings the level to the scale of the stored samples: with 18 bits the shift is 2, and a
        // level of 100000 becomes 25000.
        m.level.push_back(hvx_trig_getadcval(c) >> shift);
    }
    // Checked again after the reads, so that a connection lost in between does not leave doubtful
    // values marked as known.
    m.known = hvx_connection_ok() != 0;
    return m;
}

// The samples [first, last] that hold the pulse: where any drawn frame leaves
// its baseline (the frame's median) by more than six times its noise (from
// the median absolute deviation). False when no frame has a pulse.
bool find_pulse(const Waveforms &w, int frames, int &first, int &last) {
    // Starts as an empty range that each hit widens, so the result covers the pulses of all
    // channels and drawn frames together. If nothing is hit, last stays below first and the
    // function returns false.
    first = w.samples;
    last = -1;
    std::vector<int> v(size_t(w.samples)), dev(size_t(w.samples));
    for (size_t ci = 0; ci < w.channels.size(); ++ci)
        for (int f = 0; f < frames; ++f) {
            for (int s = 0; s < w.samples; ++s) v[size_t(s)] = w.at(ci, f, s);
            // nth_element reorders its input, and v is needed in time order below, hence the copy.
            // dev may be reordered, since only its median is used. Taking the median as the
            // baseline assumes that the pulse fills less than half of the frame.
            std::vector<int> sorted = v;
            std::nth_element(sorted.begin(), sorted.begin() + w.samples / 2, sorted.end());
            const int median = sorted[size_t(w.samples / 2)];
            for (int s = 0; s < w.samples; ++s) dev[size_t(s)] = std::abs(v[size_t(s)] - median);
            std::nth_element(dev.begin(), dev.begin() + w.samples / 2, dev.end());
            // The factor 1.4826 turns the median absolute deviation of Gaussian noise into its
            // standard deviation.
            const double noise = 1.4826 * dev[size_t(w.samples / 2)];
            // A deviation of 1 code gives a threshold of about 8.9, so 9 codes off the median
            // count as pulse. The floor of 4 matters for a very quiet baseline, where the median
            // deviation is 0 and a flicker of one code would otherwise count.
            const double threshold = std::max(6.0 * noise, 4.0);
            for (int s = 0; s < w.samples; ++s)
                if (std::abs(v[size_t(s)] - median) > threshold) {
                    first = std::min(first, s);
                    last = std::max(last, s);
                }
        }
    return last >= first;
}

}  // namespace

// Settles the time range, point reduction and opacity once, because all panels share them, then
// gives each panel a vertical range of its own. SVG paints in document order, so within a panel
// the grid comes first, then the traces, then the markers and the frame on top.
void write_svg(OutFile &out, const Waveforms &w) {
    const PlotOptions &opt = plot_options();
    // At least 1, so that the division and the height below also work for a capture without
    // channels.
    const size_t nch = std::max<size_t>(1, w.channels.size());
    const int frames = std::min(w.frames, max_frames_per_channel);
    // Without a usable sample period each sample counts as one unit, which keeps the axis from
    // collapsing to zero width.
    const double dt = w.us_per_sample() > 0 ? w.us_per_sample() : 1.0;
    const BoardMarks marks = read_marks(w);

    // The samples shown: all, or the pulse with some baseline either side.
    int s0 = 0, s1 = std::max(0, w.samples - 1);
    std::string zoom_note;
    if (opt.zoom && w.samples > 8) {
        int a = 0, b = 0;
        if (find_pulse(w, frames, a, b)) {
            const int width = b - a + 1;
            // A pulse at samples 400 to 479 is 80 wide and gets 10 samples before and 20 after, so
            // 390 to 499 are shown. Short pulses get at least 8 on either side, within the frame.
            s0 = std::max(0, a - std::max(8, width / 8));
            s1 = std::min(w.samples - 1, b + std::max(8, width / 4));
            // Widens the range where needed so that the pre-trigger marker stays in view with a
            // few samples around it.
            if (marks.known && marks.pretrig > 0 && marks.pretrig < w.samples) {
                s0 = std::min(s0, std::max(0, marks.pretrig - 4));
                s1 = std::max(s1, std::min(w.samples - 1, marks.pretrig + 4));
            }
            char buf[96];
            // The escapes are the UTF-8 bytes of the micro sign. A hex escape takes in every hex
            // digit that follows, so a letter from a to f could not directly follow it; the s can.
            std::snprintf(buf, sizeof buf, "zoomed to %.6g-%.6g \xC2\xB5s around the pulse", s0 * dt, s1 * dt);
            zoom_note = buf;
        } else {
            zoom_note = "zoom: no pulse found, whole frame shown";
        }
    }
    const int shown = s1 - s0 + 1;

    const double pw = svg_width - margin_left - margin_right;
    // Four channels get 140 each; a single one is held to 200, and from seven on each gets 90 and
    // the image grows taller instead.
    const double ph = std::clamp(560.0 / double(nch), 90.0, 200.0);
    const double height = margin_top + double(nch) * ph + double(nch - 1) * panel_gap + margin_bottom;

    // Pixel columns per reduced point: one column when the budget allows.
    int columns = int(pw);
    // A column yields at most two points, hence 2 * columns. With 100 frames, 2 channels and 4000
    // samples, 840 columns would give 336000 points and 420 still 168000, so 210 are used. Halving
    // stops at 64 columns or fewer, so with many frames the total can still exceed the budget.
    while (columns > 64 && (long long)frames * (long long)nch * std::min(shown, 2 * columns) > point_budget)
        columns /= 2;
    // Reducing pays only above two samples per column; it also ensures that no column in the loop
    // below is empty.
    const bool reduce = shown > 2 * columns;
    // The end is at least one sample past the start, since px divides by the difference.
    const double x0 = s0 * dt, x1 = std::max(s1, s0 + 1) * dt;
    auto px = [&](double x) { return margin_left + (x - x0) / (x1 - x0) * pw; };
    const double xstep = nice_step(x1 - x0, 8);
    // Frames overlaid: the more there are, the more translucent each one.
    const double opacity = std::clamp(2.0 / std::sqrt(double(std::max(1, frames))), 0.04, 1.0);

    out.print("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    out.print("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
              "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n",
              svg_width, height, svg_width, height);
    if (!opt.metadata.empty()) {
        // The run's setup, as a run file that repeats the run.
        std::string text = xml_escape(opt.metadata);
        out.print("<metadata id=\"run-file\">%s</metadata>\n", text.c_str());
    }
    // print takes a printf format, so a literal percent sign is doubled.
    out.print("<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");

    char title[256];
    // Counts the frames captured; the note below tells how many of them are drawn.
    std::snprintf(title, sizeof title, "%d frame%s, %d channel%s, %d samples at %.6g MHz (%s)", w.frames,
                  w.frames == 1 ? "" : "s", int(w.channels.size()), w.channels.size() == 1 ? "" : "s", w.samples,
                  w.rec.sampling_mhz, run_status_name(w.rec.status));
    out.print("<text class=\"title\" x=\"%.1f\" y=\"26\" font-size=\"16\" text-anchor=\"middle\">%s</text>\n",
              margin_left + pw / 2, xml_escape(title).c_str());
    std::string note = frames < w.frames ? "first " + std::to_string(frames) + " of " + std::to_string(w.frames) +
                                               " frames drawn per channel"
                                         : (w.frames == 1 ? std::string("the frame drawn")
                                                          : "all " + std::to_string(w.frames) + " frames drawn, overlaid");
    if (reduce) note += "; min/max per pixel column";
    if (!zoom_note.empty()) note += "; " + zoom_note;
    out.print("<text class=\"note\" x=\"%.1f\" y=\"46\" font-size=\"12\" fill=\"#444\" text-anchor=\"middle\">%s</text>\n",
              margin_left + pw / 2, xml_escape(note).c_str());

    for (size_t ci = 0; ci < w.channels.size(); ++ci) {
        const double top = margin_top + double(ci) * (ph + panel_gap);
        const bool bottom_panel = ci + 1 == w.channels.size();
        const char *colour = palette[ci % (sizeof palette / sizeof palette[0])];

        // Vertical range over the samples shown, and the trigger level when
        // it lies near them.
        int lo = 0x7FFFFFFF, hi = -1;
        for (int f = 0; f < frames; ++f)
            for (int s = s0; s <= s1; ++s) {
                const int v = w.at(ci, f, s);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        // Reached when no frame is drawn and both still hold their start values. Starting hi at -1
        // relies on sample codes not being negative.
        if (hi < lo) lo = hi = 0;
        const bool has_level = marks.known && marks.type[ci] != TRIG_OFF;
        const int level = has_level ? marks.level[ci] : 0;
        const double span = std::max(1, hi - lo);
        // A level within one span of the data is brought into view. For codes 1000 to 1100 a level
        // of 1180 widens the axis, while 1500 does not, as it would squash the trace; it is drawn
        // at the panel's edge instead.
        bool level_inside = has_level && level >= lo - span && level <= hi + span;
        if (level_inside) {
            lo = std::min(lo, level);
            hi = std::max(hi, level);
        }
        // At least one code, so that a constant signal still gets an axis of some height.
        const double pad = std::max(1.0, (hi - lo) * 0.06);
        double y0 = std::max(0.0, lo - pad), y1 = hi + pad;
        const double ystep = nice_step(y1 - y0, 4);
        // Moves both ends outward to whole steps, so that ticks fall on the panel's edges. Codes
        // 1000 to 1100 are padded to 994 and 1106, the step is 20, and the axis runs from 980 to
        // 1120.
        y0 = std::floor(y0 / ystep) * ystep;
        y1 = std::ceil(y1 / ystep) * ystep;
        if (y1 <= y0) y1 = y0 + ystep;
        // SVG's y grows downward, so the scale is flipped: y1 lands on top and y0 at the bottom.
        auto py = [&](double y) { return top + ph - (y - y0) / (y1 - y0) * ph; };

        out.print("<g class=\"panel\" data-channel=\"%d\" data-top=\"%.1f\" data-bottom=\"%.1f\">\n", w.channels[ci],
                  top, top + ph);
        // The id is built from the panel index and must match the url in the trace group below.
        out.print("<clipPath id=\"clip%d\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/></clipPath>\n",
                  int(ci), margin_left, top, pw, ph);
        // Grid and axes.
        out.print("<g class=\"grid\" stroke=\"#e6e6e6\" stroke-width=\"1\">\n");
        // Starts at the first whole multiple of the step inside the range. The small tolerance
        // keeps the last line when the summed steps land just past x1.
        for (double x = std::ceil(x0 / xstep) * xstep; x <= x1 + xstep * 1e-9; x += xstep)
            out.print("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", px(x), top, px(x), top + ph);
        for (double y = y0; y <= y1 + ystep * 1e-9; y += ystep)
            out.print("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", margin_left, py(y), margin_left + pw, py(y));
        out.print("</g>\n");
        out.print("<g class=\"y-axis\" font-size=\"11\" text-anchor=\"end\">\n");
        // Must step exactly as the grid loop above, or the labels would drift from their lines.
        for (double y = y0; y <= y1 + ystep * 1e-9; y += ystep)
            out.print("<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", margin_left - 6, py(y) + 4, fmt_tick(y, ystep).c_str());
        out.print("</g>\n");
        out.print("<text class=\"channel\" x=\"%.1f\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\" fill=\"%s\" "
                  "text-anchor=\"middle\" transform=\"rotate(-90 %.1f %.1f)\">ch %d</text>\n",
                  22.0, top + ph / 2, colour, 22.0, top + ph / 2, w.channels[ci]);

        // The frames.
        out.print("<g class=\"trace\" data-channel=\"%d\" clip-path=\"url(#clip%d)\" fill=\"none\" stroke=\"%s\" "
                  "stroke-opacity=\"%.3f\" stroke-width=\"1\" stroke-linejoin=\"round\">\n",
                  w.channels[ci], int(ci), colour, opacity);
        // Each frame needs a path of its own: translucent strokes add up where separate paths
        // overlap, but a single path that crosses itself gets no darker there.
        for (int f = 0; f < frames; ++f) {
            out.print("<path data-frame=\"%d\" d=\"", f);
            // Path data must begin with a move; point switches to line commands after the first
            // one.
            char cmd = 'M';
            auto point = [&](int s, int v) {
                out.print("%c%.1f %.1f", cmd, px(s * dt), py(v));
                cmd = 'L';
            };
            if (!reduce) {
                for (int s = s0; s <= s1; ++s) point(s, w.at(ci, f, s));
            } else {
                for (int col = 0; col < columns; ++col) {
                    // One column's b is the next one's a, so no sample is skipped or taken twice,
                    // and the last b is s1 + 1. For 2000 samples in 840 columns the first ones
                    // hold samples 0-1, 2-3 and 4-6.
                    const int a = s0 + int((long long)col * shown / columns);
                    const int b = s0 + int((long long)(col + 1) * shown / columns);
                    int smin = a, smax = a;
                    for (int s = a; s < b; ++s) {
                        if (w.at(ci, f, s) < w.at(ci, f, smin)) smin = s;
                        if (w.at(ci, f, s) > w.at(ci, f, smax)) smax = s;
                    }
                    // The two extremes are drawn in time order, so the line does not run backwards
                    // and narrow spikes survive the reduction. A constant column has both at its
                    // first sample and yields one point.
                    const int p1 = std::min(smin, smax), p2 = std::max(smin, smax);
                    point(p1, w.at(ci, f, p1));
                    if (p2 != p1) point(p2, w.at(ci, f, p2));
                }
            }
            out.print("\"/>\n");
        }
        out.print("</g>\n");

        // Pre-trigger marker and trigger level.
        if (marks.known && marks.pretrig > 0 && marks.pretrig >= s0 && marks.pretrig <= s1) {
            const double x = px(marks.pretrig * dt);
            out.print("<g class=\"pretrigger\" data-sample=\"%d\"><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" "
                      "y2=\"%.1f\" stroke=\"#333\" stroke-width=\"1\" stroke-dasharray=\"4 3\"/>",
                      marks.pretrig, x, top, x, top + ph);
            // The marker has the same x in every panel, so one label above the first is enough.
            if (ci == 0)
                out.print("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"#333\">pre-trigger %d</text>", x + 4,
                          top - 3, marks.pretrig);
            out.print("</g>\n");
        }
        if (has_level) {
            char label[96];
            std::snprintf(label, sizeof label, "trigger %s %d%s", hvx_trig_tostr(marks.type[ci]), level,
                          level_inside ? "" : level > hi ? " (above)" : " (below)");
            // A level off the scale is drawn one unit inside the nearer edge, with the label
            // saying which side it is on. The label sits above the line unless it would come too
            // near the panel's top, in which case it goes below.
            const double y = level_inside ? py(level) : level > hi ? top + 1 : top + ph - 1;
            out.print("<g class=\"trigger-level\" data-level=\"%d\"><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" "
                      "y2=\"%.1f\" stroke=\"#000\" stroke-width=\"1.2\" stroke-opacity=\"0.7\"/>"
                      "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">%s</text></g>\n",
                      level, margin_left, y, margin_left + pw, y, margin_left + pw - 4, y - 4 < top + 10 ? y + 13 : y - 4,
                      xml_escape(label).c_str());
        }
        out.print("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#000\"/>\n", margin_left,
                  top, pw, ph);
        // The panels share one time scale, so only the last one carries it; its ticks repeat the
        // grid's stepping to line up with it.
        if (bottom_panel) {
            out.print("<g class=\"x-axis\" font-size=\"12\" text-anchor=\"middle\">\n");
            for (double x = std::ceil(x0 / xstep) * xstep; x <= x1 + xstep * 1e-9; x += xstep)
                out.print("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>"
                          "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
                          px(x), top + ph, px(x), top + ph + 5, px(x), top + ph + 19, fmt_tick(x, xstep).c_str());
            out.print("<text class=\"label\" x=\"%.1f\" y=\"%.1f\" font-size=\"14\">time [\xC2\xB5s]</text>\n",
                      margin_left + pw / 2, height - 14);
            out.print("</g>\n");
        }
        out.print("</g>\n");
    }
    out.print("<text class=\"label\" x=\"%.1f\" y=\"%.1f\" font-size=\"12\" fill=\"#444\" "
              "text-anchor=\"end\">ADC code</text>\n",
              margin_left - 6, margin_top - 8);
    out.print("</svg>\n");
}

}  // namespace hvx::cli
