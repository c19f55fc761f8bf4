// SVG plot of a waveform capture: one chart, time in µs across, ADC codes up,
// one trace per channel (a group holding one path per frame, overlaid in the
// channel's colour), a legend naming the channels.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "writers.h"

namespace hvx::cli {

namespace {

// The margins leave a plot area of 960-90-130 = 740 by 560-56-64 = 440 units. The right margin
// holds the legend, the left and bottom ones the tick labels and axis titles.
constexpr double kWidth = 960, kHeight = 560;
constexpr double kLeft = 90, kRight = 130, kTop = 56, kBottom = 64;
// Frames drawn per channel (fewer with many channels, at most 256 paths in
// all); the title says when not every frame is drawn.
constexpr int kMaxFrames = 32, kMaxPaths = 256;

const char *const kPalette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// A step of 1, 2 or 5 times a power of ten giving about `want` intervals.
double nice_step(double range, int want) {
    // Written as a negation so that NaN is caught together with zero and negative ranges, for
    // which the logarithm below has no use.
    if (!(range > 0)) return 1;
    double raw = range / want;
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double r = raw / mag;
    // For a range of 4200 and 6 intervals, raw is 700, mag 100 and r 7, so the step is 500.
    double step = r < 1.5 ? 1 : r < 3.5 ? 2 : r < 7.5 ? 5 : 10;
    return step * mag;
}

std::string fmt_tick(double v, double step) {
    char buf[32];
    // Just enough decimals to tell neighbouring ticks apart: a step of 0.05 gives 2. The small
    // subtraction keeps a step of 0.1 at 1 when its logarithm comes out slightly above 1.
    int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    // Summing steps can leave a tiny remainder where zero is meant, which could print as "-0.0".
    if (std::fabs(v) < step * 1e-6) v = 0;
    std::snprintf(buf, sizeof buf, "%.*f", std::min(decimals, 6), v);
    return buf;
}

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

}  // namespace

void write_svg(OutFile &out, const Waveforms &w) {
    const double pw = kWidth - kLeft - kRight, ph = kHeight - kTop - kBottom;
    // With 10 channels, 256/10 allows 25 frames each; with 4 it would allow 64, so kMaxFrames
    // limits it to 32. The inner max(1, ...) avoids a division by zero without channels, the outer
    // one keeps a frame when there are more than 256.
    const int frames = std::min({w.frames, kMaxFrames, std::max(1, kMaxPaths / std::max(1, int(w.channels.size())))});
    // The fallback of 1, with the max(1, ...) in x1, keeps the time range above zero, so px never
    // divides by zero.
    const double dt = w.us_per_sample() > 0 ? w.us_per_sample() : 1.0;
    const double x0 = 0, x1 = std::max(1, w.samples - 1) * dt;

    // Vertical range over the frames drawn.
    int lo = 65535, hi = 0;
    for (size_t ci = 0; ci < w.channels.size(); ++ci)
        for (int f = 0; f < frames; ++f)
            for (int s = 0; s < w.samples; ++s) {
                int v = w.at(ci, f, s);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
    // lo is still above hi only if no sample was looked at.
    if (lo > hi) lo = hi = 0;
    // Five percent of headroom, and at least one code so that a flat trace still has a range.
    double pad = std::max(1.0, (hi - lo) * 0.05);
    double y0 = std::max(0.0, lo - pad), y1 = hi + pad;
    const double ystep = nice_step(y1 - y0, 6);
    // Widened to whole steps so that ticks fall on both edges: codes 1000 to 3000 are padded to
    // 900 to 3100, get a step of 500 and end up as 500 to 3500.
    y0 = std::floor(y0 / ystep) * ystep;
    y1 = std::ceil(y1 / ystep) * ystep;
    if (y1 <= y0) y1 = y0 + ystep;
    const double xstep = nice_step(x1 - x0, 8);

    auto px = [&](double x) { return kLeft + (x - x0) / (x1 - x0) * pw; };
    // SVG's y grows downwards, so the highest code maps to the top edge.
    auto py = [&](double y) { return kTop + ph - (y - y0) / (y1 - y0) * ph; };

    out.print("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    out.print("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
              "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n",
              kWidth, kHeight, kWidth, kHeight);
    out.print("<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    out.print("<defs><clipPath id=\"plot-area\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>"
              "</clipPath></defs>\n",
              kLeft, kTop, pw, ph);

    // Title.
    char title[256];
    std::snprintf(title, sizeof title, "%d frame%s, %zu channel%s, %d samples at %.6g MHz (%s)", w.frames,
                  w.frames == 1 ? "" : "s", w.channels.size(), w.channels.size() == 1 ? "" : "s", w.samples,
                  w.rec.sampling_mhz, run_status_name(w.rec.status));
    std::string t = title;
    if (frames < w.frames) t += ", first " + std::to_string(frames) + " frames drawn";
    out.print("<text class=\"title\" x=\"%.1f\" y=\"30\" font-size=\"16\" text-anchor=\"middle\">%s</text>\n",
              kLeft + pw / 2, xml_escape(t).c_str());

    // Grid, ticks and tick labels.
    out.print("<g class=\"grid\" stroke=\"#e0e0e0\" stroke-width=\"1\">\n");
    // The tolerance keeps the last grid line when repeated addition overshoots x1 slightly.
    for (double x = std::ceil(x0 / xstep) * xstep; x <= x1 + xstep * 1e-9; x += xstep)
        out.print("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", px(x), kTop, px(x), kTop + ph);
    for (double y = y0; y <= y1 + ystep * 1e-9; y += ystep)
        out.print("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", kLeft, py(y), kLeft + pw, py(y));
    out.print("</g>\n");
    out.print("<g class=\"x-axis\" font-size=\"12\" text-anchor=\"middle\">\n");
    for (double x = std::ceil(x0 / xstep) * xstep; x <= x1 + xstep * 1e-9; x += xstep)
        out.print("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
                  px(x), kTop + ph, px(x), kTop + ph + 5, px(x), kTop + ph + 19, fmt_tick(x, xstep).c_str());
    // The two escaped bytes are the micro sign in UTF-8, the encoding declared in the first line.
    out.print("<text class=\"label\" x=\"%.1f\" y=\"%.1f\" font-size=\"14\">time [\xC2\xB5s]</text>\n",
              kLeft + pw / 2, kHeight - 18);
    out.print("</g>\n");
    out.print("<g class=\"y-axis\" font-size=\"12\" text-anchor=\"end\">\n");
    for (double y = y0; y <= y1 + ystep * 1e-9; y += ystep)
        out.print("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
                  kLeft - 5, py(y), kLeft, py(y), kLeft - 8, py(y) + 4, fmt_tick(y, ystep).c_str());
    out.print("<text class=\"label\" transform=\"translate(22 %.1f) rotate(-90)\" font-size=\"14\" "
              "text-anchor=\"middle\">ADC code</text>\n",
              kTop + ph / 2);
    out.print("</g>\n");
    out.print("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
              kLeft, kTop, pw, ph);

    // Traces. Long frames are reduced to the minimum and maximum of each
    // pixel column, which keeps their shape and the file small.
    const int columns = int(pw);
    // Reduction emits up to two points per column, so it pays only above 2 * 740 = 1480 samples.
    const bool reduce = w.samples > 2 * columns;
    for (size_t ci = 0; ci < w.channels.size(); ++ci) {
        // The legend picks colours by the same index. They repeat from the eleventh channel on.
        const char *colour = kPalette[ci % (sizeof kPalette / sizeof kPalette[0])];
        out.print("<g class=\"trace\" data-channel=\"%d\" clip-path=\"url(#plot-area)\" fill=\"none\" "
                  "stroke=\"%s\" stroke-width=\"1\" stroke-linejoin=\"round\">\n",
                  w.channels[ci], colour);
        for (int f = 0; f < frames; ++f) {
            // One path per frame keeps each attribute small enough for
            // every SVG reader.
            out.print("<path data-frame=\"%d\" d=\"", f);
            // A path has to start with a move; the point lambda switches to line commands after
            // its first use.
            char cmd = 'M';
            auto point = [&](int s, int v) {
                out.print("%c%.1f %.1f", cmd, px(s * dt), py(v));
                cmd = 'L';
            };
            if (!reduce) {
                for (int s = 0; s < w.samples; ++s) point(s, w.at(ci, f, s));
            } else {
                for (int col = 0; col < columns; ++col) {
                    // Column col covers samples a up to but not including b; 7400 samples give ten
                    // per column. With reduce set, a column holds at least two samples. The
                    // product is formed in 64 bits because it can exceed an int.
                    int a = int((long long)col * w.samples / columns);
                    int b = int((long long)(col + 1) * w.samples / columns);
                    int smin = a, smax = a;
                    for (int s = a; s < b; ++s) {
                        if (w.at(ci, f, s) < w.at(ci, f, smin)) smin = s;
                        if (w.at(ci, f, s) > w.at(ci, f, smax)) smax = s;
                    }
                    // Emitted in time order so that the line does not run backwards. A column
                    // whose samples are all equal gives a single point.
                    int first = std::min(smin, smax), second = std::max(smin, smax);
                    point(first, w.at(ci, f, first));
                    if (second != first) point(second, w.at(ci, f, second));
                }
            }
            out.print("\"/>\n");
        }
        out.print("</g>\n");
    }

    // Legend.
    // Twenty pixels per entry, closer (and smaller) when many channels share the chart.
    const double step = std::min(20.0, (ph - 12) / double(std::max<size_t>(1, w.channels.size())));
    // Font size follows the spacing within 7 to 13: 8 channels have a step of 20 and get 13, while
    // 56 have about 7.6 and get 7.
    out.print("<g class=\"legend\" font-size=\"%.0f\">\n", std::min(13.0, std::max(7.0, step - 3)));
    const double lx = kLeft + pw + 18;
    for (size_t ci = 0; ci < w.channels.size(); ++ci) {
        double ly = kTop + 12 + step * double(ci);
        const char *colour = kPalette[ci % (sizeof kPalette / sizeof kPalette[0])];
        out.print("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2.5\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\">ch %d</text>\n",
                  lx, ly, lx + 24, ly, colour, lx + 30, ly + 4, w.channels[ci]);
    }
    out.print("</g>\n</svg>\n");
}

}  // namespace hvx::cli
