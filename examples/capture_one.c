/*
 * capture_one: opens a board server, captures frames on one channel and
 * writes them as text, one sample per line.
 *
 *   capture_one TARGET [CHANNEL [LENGTH [COUNT [FILE]]]]
 *
 * TARGET is HOST or HOST:PORT (port 1069 by default). Defaults: channel 1,
 * 256 samples, 2 frames, capture_one.txt. Exit status 0 on success, 1 when
 * the board or the run failed, 2 for bad arguments.
 */
#include <stdio.h>
#include <stdlib.h>

#include <hvx.h>

static int lost = 0;

/* Runs inside the failing request, before the library closes the socket. */
static void on_disconnect(void) { lost = 1; }

int main(int argc, char **argv) {
    const char *target = argc > 1 ? argv[1] : "127.0.0.1";
    int channel = argc > 2 ? atoi(argv[2]) : 1;
    int length = argc > 3 ? atoi(argv[3]) : 256;
    int count = argc > 4 ? atoi(argv[4]) : 2;
    const char *path = argc > 5 ? argv[5] : "capture_one.txt";
    capture_info info;
    unsigned short *samples;
    FILE *out;
    int frame, i;

    if (argc < 2 || length < 1 || count < 1 || channel < 1 || channel > 32) {
        fprintf(stderr, "usage: capture_one TARGET [CHANNEL(1-32) [LENGTH [COUNT [FILE]]]]\n");
        return 2;
    }
    hvx_disconnected_from_target(on_disconnect);
    hvx_set_timeout(10000); /* never wait for ever on a silent server */
    if (!hvx_open(IF_REMOTE, target)) {
        fprintf(stderr, "capture_one: cannot connect to %s\n", target);
        return 1;
    }
    if (channel > hvx_adc_maxch()) {
        fprintf(stderr, "capture_one: the board has %d channels\n", hvx_adc_maxch());
        hvx_close();
        return 2;
    }

    /* External trigger input 1 on rising edges: the simulator then fires at
       its trigger rate, as a pulser on that input would. Without any trigger
       on (every channel OFF, every input OFF) nothing is captured and the
       run ends at its timeout. */
    hvx_exttrig_set(1, EXTTRIG_RISE);
    hvx_capture_timeout(10000); /* ms; the run is stopped after that */
    info = hvx_capture_execute(1u << (channel - 1), length, 0, count);
    if (lost || info.status != RUN_OK) {
        fprintf(stderr, "capture_one: the run failed (status %d%s)\n", (int)info.status,
                lost ? ", connection lost" : "");
        hvx_close();
        return 1;
    }

    /* hvx_capture_datacopy leaves the channel's frames back to back. */
    samples = malloc(sizeof *samples * (size_t)count * (size_t)length);
    if (!samples) {
        hvx_close();
        return 1;
    }
    hvx_capture_datacopy(&info, channel, samples);
    if (lost) {
        fprintf(stderr, "capture_one: connection lost during the read-out\n");
        free(samples);
        hvx_close();
        return 1;
    }

    out = fopen(path, "w");
    if (!out) {
        perror(path);
        free(samples);
        hvx_close();
        return 1;
    }
    fprintf(out, "# channel %d, %d frames of %d samples, %.3f MHz, %d bits\n", channel, count, length,
            info.sampling_mhz, (int)info.bits);
    fprintf(out, "# frame sample time_us adc\n");
    for (frame = 0; frame < count; ++frame)
        for (i = 0; i < length; ++i)
            fprintf(out, "%d %d %.4f %u\n", frame, i, i / info.sampling_mhz,
                    samples[(size_t)frame * (size_t)length + (size_t)i]);
    if (fclose(out) != 0) {
        perror(path);
        free(samples);
        hvx_close();
        return 1;
    }
    printf("captured %d frames of %d samples on channel %d into %s\n", count, length, channel, path);
    free(samples);
    hvx_close();
    return 0;
}
