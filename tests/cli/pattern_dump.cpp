// Prints hvx-sim's ADC test pattern, so that the CLI tests compare read-outs
// with the simulator's own definition (sim/pattern.h) instead of a copy:
//   hvx_pattern_dump CHANNEL FRAMES SAMPLES BITS
// writes FRAMES lines of SAMPLES space-separated values.
#include <cstdio>
#include <cstdlib>

#include "pattern.h"

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: hvx_pattern_dump CHANNEL FRAMES SAMPLES BITS\n");
        return 2;
    }
    const int channel = std::atoi(argv[1]), frames = std::atoi(argv[2]), samples = std::atoi(argv[3]),
              bits = std::atoi(argv[4]);
    for (int f = 0; f < frames; ++f)
        for (int s = 0; s < samples; ++s)
            std::printf("%u%c", unsigned(hvx_sim_test_pattern(channel, f, s, bits)), s + 1 == samples ? '\n' : ' ');
    return 0;
}
