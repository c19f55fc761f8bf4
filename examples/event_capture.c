/*
 * event_capture: runs an event capture and counts what the callback gets.
 *
 *   event_capture TARGET [CHANNELS_MASK [LENGTH [MODE]]]
 *
 * CHANNELS_MASK is a channel mask (bit 0 = channel 1; default 0x3), LENGTH the
 * samples per event (default 32), MODE 4 or 5 (default 5). In mode 4 the board
 * also takes LENGTH as the run's length in seconds. Prints the number of events,
 * the bytes received, the events per channel and the run status.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <hvx.h>

struct counts {
    long events;
    long long bytes;
    long per_channel[32];
};

/* Runs inside the library's drain of the event ring: `data` is one whole
 * event record (24-byte header, then the payload), valid only during the
 * call. */
static void on_event(void *data, int bytes, void *user) {
    struct counts *c = user;
    const unsigned char *p = data;
    unsigned word0 = p[0] | (unsigned)p[1] << 8;
    c->events++;
    c->bytes += bytes;
    c->per_channel[(word0 >> 4) & 0x1F]++;
}

int main(int argc, char **argv) {
    const char *target = argc > 1 ? argv[1] : "127.0.0.1";
    unsigned mask = argc > 2 ? (unsigned)strtoul(argv[2], NULL, 0) : 0x3u;
    int length = argc > 3 ? atoi(argv[3]) : 32;
    int mode = argc > 4 ? atoi(argv[4]) : 5;
    struct counts c;
    capture_info info;
    int ch;

    if (argc < 2 || mask == 0 || length < 1 || (mode != 4 && mode != 5)) {
        fprintf(stderr, "usage: event_capture TARGET [CHANNELS_MASK [LENGTH [MODE(4|5)]]]\n");
        return 2;
    }
    hvx_set_timeout(10000);
    if (!hvx_open(IF_REMOTE, target)) {
        fprintf(stderr, "event_capture: cannot connect to %s\n", target);
        return 1;
    }
    memset(&c, 0, sizeof c);
    info = hvx_evcap_execute(mask, length, mode, on_event, &c);
    printf("status %d, %ld events (board counted %d), %lld bytes\n", (int)info.status, c.events,
           (int)info.evnum, c.bytes);
    for (ch = 0; ch < 32; ++ch)
        if (c.per_channel[ch]) printf("channel %d: %ld events\n", ch + 1, c.per_channel[ch]);
    hvx_close();
    return info.status == RUN_OK ? 0 : 1;
}
