/* The C side of the Python benchmarks: the library's own read-out and event
 * drain, timed in C, loaded by bench_py.py into the same process as the
 * Python package. It links against the same libhvx.so.1 the package loads,
 * so both sides share the one connection and run one after the other. */
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "hvx.h"
#include "pattern.h"

#if defined(__GNUC__)
#  define CPATH_API __attribute__((visibility("default")))
#else
#  define CPATH_API
#endif

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* A waveform run and its read-out of every channel: hvx_capture_execute and
 * hvx_capture_readout into nbuf caller buffers. Returns the seconds from the
 * call to the last byte, or -1 when the run or the read-out failed; *bytes
 * gets the bytes delivered and *bits the run's resolution. */
CPATH_API double cpath_readout(unsigned mask, int length, int count, void *const *buffers, int nbuf,
                               long long *bytes, int *bits) {
    const double t0 = now_s();
    const capture_info rec = hvx_capture_execute(mask, length, 0, count);
    if (rec.status != RUN_OK || rec.chnum != nbuf || rec.count != count) return -1;
    const int n = hvx_capture_readout(&rec, buffers, nbuf);
    const double t1 = now_s();
    if (n <= 0) return -1;
    *bytes = n;
    *bits = rec.bits;
    return t1 - t0;
}

struct drain {
    long long events, bytes, bad;
    uint8_t *keep; /* when set: every record copied here, back to back */
    long long room;
};

static void on_event(void *data, int bytes, void *user) {
    struct drain *d = (struct drain *)user;
    const uint8_t *w = (const uint8_t *)data;
    if (bytes < 24 || (w[0] & 0x0F) != 1) ++d->bad;
    if (d->keep != NULL) {
        if (bytes > d->room) {
            ++d->bad;
        } else {
            memcpy(d->keep, data, (size_t)bytes);
            d->keep += bytes;
            d->room -= bytes;
        }
    }
    d->bytes += bytes;
    ++d->events;
}

/* An event run drained by the library with a C callback that counts the
 * records. Returns the seconds from the call to its return, or -1 when the
 * run failed or a record did not look like one. */
CPATH_API double cpath_events(unsigned mask, int length, int mode, long long *events, long long *bytes) {
    struct drain d = {0, 0, 0, NULL, 0};
    const double t0 = now_s();
    const capture_info rec = hvx_evcap_execute(mask, length, mode, on_event, &d);
    const double t1 = now_s();
    *events = d.events;
    *bytes = d.bytes;
    if (rec.status != RUN_OK || d.bad || d.events == 0) return -1;
    return t1 - t0;
}

/* The same run, keeping every record: the callback copies each into keep
 * (room bytes), as a caller that holds on to the records must. A record
 * that does not fit fails the run. */
CPATH_API double cpath_events_keep(unsigned mask, int length, int mode, void *keep, long long room,
                                   long long *events, long long *bytes) {
    struct drain d = {0, 0, 0, (uint8_t *)keep, room};
    const double t0 = now_s();
    const capture_info rec = hvx_evcap_execute(mask, length, mode, on_event, &d);
    const double t1 = now_s();
    *events = d.events;
    *bytes = d.bytes;
    if (rec.status != RUN_OK || d.bad || d.events == 0) return -1;
    return t1 - t0;
}

/* The first (frame, channel index, sample) whose value differs from the
 * simulator's test pattern, as frame * 2^32 + index * 2^16 + sample + 1, or 0
 * when every sample matches. data holds frames x nch x samples values laid
 * out as stride_frame, stride_ch, 1 (in samples); channels[i] is the channel
 * number of index i. */
CPATH_API long long cpath_pattern_check(const uint16_t *data, int frames, int nch, const int *channels,
                                        int samples, long long stride_frame, long long stride_ch, int bits) {
    for (int j = 0; j < frames; ++j)
        for (int k = 0; k < nch; ++k) {
            const uint16_t *p = data + j * stride_frame + k * stride_ch;
            for (int s = 0; s < samples; ++s)
                if (p[s] != hvx_sim_test_pattern(channels[k], j, s, bits))
                    return ((long long)j << 32) + ((long long)k << 16) + s + 1;
        }
    return 0;
}
