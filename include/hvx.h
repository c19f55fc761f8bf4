/*
 * hvx.h - host-side access library of the Halvex digitizer board.
 *
 * A flat C interface: one process-wide connection to the board server, driven
 * from one thread at a time. Every exported function runs on the caller's
 * thread; callbacks run inside the library call that triggers them.
 *
 * Result conventions:
 *   - setters and confirmed server commands return 1 for success, 0 for failure;
 *   - values fetched from the server are returned as they are, or 0xFFFFFFFF
 *     (-1) when the exchange failed;
 *   - commands without a reply return the number of bytes sent (12 or 20) or -1;
 *   - block transfers return the count moved, 0 when nothing was attempted and
 *     -1 when the exchange failed;
 *   - a function that needs an open interface and finds none returns 0.
 * A failed exchange ends the connection (the disconnect callback runs first);
 * the interface type still says IF_REMOTE afterwards and later requests fail.
 *
 * The caller owns every buffer it passes; name strings returned by the
 * *_tostr functions are static and owned by the library.
 */
#ifndef HVX_H
#define HVX_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(HVX_STATIC)
#    define HVX_API
#  elif defined(HVX_BUILDING)
#    define HVX_API __declspec(dllexport)
#  else
#    define HVX_API __declspec(dllimport)
#  endif
#else
#  define HVX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Constants                                                           */
/* ------------------------------------------------------------------ */

/* Interface types (hvx_open, hvx_get_interface_type). */
enum {
    IF_NONE = 0,   /* nothing opened yet: register and memory access return 0 */
    IF_LOCAL = 1,  /* local windows; opening it always fails */
    IF_REMOTE = 2  /* TCP connection to the board server */
};

/* Last error codes (hvx_set_error, hvx_get_error). */
enum {
    ERR_REG_RANGE = 0, /* register index out of range */
    ERR_MEM_RANGE = 1, /* memory range reaches the end of the 512 MiB window */
    ERR_BAD_ARG = 4    /* channel, input or similar argument out of range */
};

/* Board registers (word indices). */
enum {
    REG_FPGA_VERSION = 1,
    REG_SPI_DATA = 2,
    REG_SPI_CTRL = 3,
    REG_CAL_STATUS = 4, /* 4..7: two chips per register */
    REG_TIME48 = 6,     /* shares its index with the calibration status of chips 4 and 5 */
    REG_ADC_CONFIG = 8,
    REG_CH_SELECT = 9,
    REG_ADC_VALUE = 10,
    REG_SPI_CS = 11,
    REG_TRIG = 14,
    REG_EXTTRIG = 15,
    REG_CAP_LENGTH = 16,
    REG_CH_MASK = 17,
    REG_CAP_ADDR = 18,
    REG_CAP_COUNT = 19,
    REG_CAP_CTRL = 20,
    REG_EV_TOTAL = 21,
    REG_TRIG_WINDOW = 22,
    REG_EVCOUNT = 23,
    REG_RING_END = 24,
    REG_PEDESTAL = 32,
    REG_RATE = 33,
    REG_PULSEHEIGHT = 34,
    REG_XADC_TEMP = 40,
    REG_XADC_VCCINT = 41,
    REG_XADC_VCCAUX = 42,
    REG_XADC_VCCDDRO = 43,
    REG_GPS_SET = 44,
    REG_GPS_MAXCOUNT = 46,
    REG_GPS_TIME = 47,
    REG_GPS_10NS = 48
};

/* Remote command codes of the board server protocol. */
enum {
    CMD_VERSION = 0,
    CMD_REG_READ = 1,
    CMD_REG_WRITE = 2,
    CMD_MEM_READ = 3,
    CMD_MEM_READ_TABLE = 6,
    CMD_ADC_RESET = 256,
    CMD_ADC_FREQ = 257,
    CMD_CLK_PHASE = 258,
    CMD_GET_STATUS = 259,
    CMD_UPP_STATUS = 260,
    CMD_MCA_HEADER = 262,
    CMD_MCA_START = 263,
    CMD_MCA_STOP = 264,
    CMD_MCA_CLEAR = 265,
    CMD_EVCAP_START = 266,
    CMD_EVCAP_STATUS = 268,
    CMD_EVCAP_GETDATA = 269
};

/* Run status values (capture_info.status). */
enum {
    RUN_OK = 0,
    RUN_ABORTED = 1,
    RUN_ERROR = 2,
    RUN_BUSY = 3,
    RUN_TIMEOUT = 4,
    RUN_CORRUPTED = 5
};

/* Per-channel trigger types. */
enum {
    TRIG_OFF = 0,
    TRIG_UPPER = 1,
    TRIG_LOWER = 2,
    TRIG_CROSS = 3,
    TRIG_DISCRI = 4,
    TRIG_RISE = 5,
    TRIG_FALL = 6,
    TRIG_LINKAGE = 7,
    TRIG_USER = 8
};

/* External trigger input modes. */
enum {
    EXTTRIG_OFF = 0,
    EXTTRIG_RISE = 1,
    EXTTRIG_FALL = 2,
    EXTTRIG_HIGH = 3
};

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */

/* The ADC settings, decoded from REG_ADC_CONFIG. Exported as data: read it
 * after an operation that reloads it. Field order and widths are fixed. */
typedef struct adc_settings_s {
    int adcnum;         /* number of ADC chips (0-7) */
    int clock_mhz;      /* base clock: 80, 100 or 125 (5 after a capture reload at 18 bits) */
    int divider;        /* clock divider 1-256 */
    int bit12_low;      /* non-zero: bit 12 written as 0 by hvx_adc_testmode */
    int testmode;       /* ADC test mode 0/1 */
    int upper_bits;     /* bits 29-31 of the register */
    double sampling_mhz; /* clock_mhz / divider */
    int resolution;     /* 0-3: 12, 14, 16, 18 bits */
    int chip_type[8];   /* 0 none, 1 AD9633, 2 AD9253, 3 AD9653 (filled by discovery) */
    int chip_mhz[8];    /* speed grade per chip position (filled by discovery) */
    int reserved;
    int clock0_mhz;     /* clock of select 0 in the capture reload */
} adc_settings_t;

/* One block of a table read. */
typedef struct mem_table_item_s {
    uint32_t addr; /* byte address in the capture memory window */
    int32_t size;  /* byte count */
} mem_table_item;

/* The run record of a waveform or event capture run. */
typedef struct capture_info_s {
    int32_t status;       /* RUN_OK .. RUN_CORRUPTED */
    uint32_t mask;        /* channel mask as programmed */
    int32_t chnum;        /* number of channels in mask */
    int32_t length;       /* samples per channel per frame, as given */
    int32_t evnum;        /* events stored (event capture) */
    int32_t count;        /* frames (waveform capture) */
    int32_t mode;
    int64_t start_time;   /* calendar seconds since 1970 */
    int64_t end_time;
    double sampling_mhz;
    int32_t clock_mhz;
    int32_t divider;
    int32_t bits;         /* 12, 14, 16 or 18 (waveform capture) */
    int32_t gps_time;
    int32_t gps_10ns;
    int32_t gps_maxcount;
    uint64_t time48;      /* board time at the start */
    int32_t spare[3];
    int32_t ev_pos;       /* word position of the next event (hvx_evcap_get_next) */
    int32_t ev_index;     /* events already walked */
    int32_t spare2;
    uint32_t mem_base;    /* board address of the window start (event capture) */
} capture_info;

/* Event descriptor filled by hvx_evcap_get_next. */
typedef struct capture_event_s {
    int32_t index;      /* ordinal of the event in the run, from 0 */
    uint16_t tag;       /* header word 0 */
    uint8_t channel;    /* channel number from 1 */
    uint16_t samples;   /* payload length in samples; 0 when nothing was delivered */
    uint64_t timestamp; /* 48-bit time stamp */
    uint16_t word5;
    uint16_t word6;
    uint16_t word8;
    uint16_t word9;
    int32_t position;   /* word position of the header in the window */
} capture_event;

typedef void (*hvx_callback)(void);
typedef void (*hvx_event_callback)(void *data, int bytes, void *user);

/* ------------------------------------------------------------------ */
/* Last error                                                          */
/* ------------------------------------------------------------------ */

/* Stores code as the last error code. */
HVX_API void hvx_set_error(int code);
/* The last error code as hvx_set_error stored it (0 initially). */
HVX_API int hvx_get_error(void);
/* "ERR_REG_RANGE", "ERR_MEM_RANGE", "ERR_BAD_ARG", or "Unknown". */
HVX_API const char *hvx_error_tostr(int code);

/* ------------------------------------------------------------------ */
/* Open, close, identity, callbacks                                    */
/* ------------------------------------------------------------------ */

/* Opens an interface: type 2 connects to target ("host" or "host:port",
 * default port 1069). Stores type as the interface type whatever the outcome.
 * An open connection is torn down first (no disconnect callback).
 * Returns 1 when open, 0 otherwise (a null target gives 0 and a message). */
HVX_API int hvx_open(int type, const char *target);
/* Closes the connection; the interface type stays as it was. */
HVX_API void hvx_close(void);
HVX_API int hvx_get_interface_type(void);
HVX_API unsigned hvx_driver_version(void);   /* 0 */
HVX_API unsigned hvx_firmware_version(void); /* 0x02050101 */
HVX_API unsigned hvx_firmware_date(void);    /* 0x20210503 (BCD) */
HVX_API unsigned hvx_fpga_version(void);     /* REG_FPGA_VERSION */
HVX_API unsigned hvx_remote_version(void);   /* server version word, -1 on failure */
/* Called inside a failing request, before the socket is closed. */
HVX_API void hvx_disconnected_from_target(hvx_callback callback);
/* Called once per poll of a waveform capture run. */
HVX_API void hvx_regist_process_thread(hvx_callback callback);
HVX_API void disable_ctrlc(void);
/* Returns the interrupt flag and clears it. */
HVX_API int is_crtlc_pushed(void);
/* Raises the interrupt flag; safe from a signal or console control handler. */
HVX_API void hvx_interrupt(void);
/* Bound in milliseconds on the connect and on each send and receive of an
 * exchange; 0 (initial) blocks without bound. A passed bound fails the
 * exchange. Applies to the open connection and to later ones. */
HVX_API void hvx_set_timeout(int ms);
/* Before blocking in a receive, spin for up to us microseconds checking
 * whether the reply has arrived, then block as usual; 0 (initial) blocks at
 * once, a negative value counts as 0. Nothing on the wire changes. It saves
 * the wake-up latency of a blocked receive when the caller has a core to
 * itself; on a machine with two shared cores the spinning takes the time the
 * server (or the simulator) needs to answer and makes exchanges slower.
 * Applies to the open connection and to later ones. */
HVX_API void hvx_set_busy_poll(int us);
/* on != 0 turns TCP_NODELAY on for the library's socket, 0 turns it off.
 * Initially off: the library sets no socket option unless asked. Applies to
 * the open connection and to later ones. */
HVX_API void hvx_set_nodelay(int on);
/* 1 while the remote connection is whole; 0 when no interface is open, once
 * an exchange has failed, or once the peer closed the connection (even in the
 * middle of a reply whose request still reported success). Ask it after a
 * read-out or any request whose reply the caller keeps. */
HVX_API int hvx_connection_ok(void);
/* Routes every message the library prints (the '!' markers included) to
 * write, byte for byte, with user passed back; null restores standard output.
 * Nothing is routed before the first call. */
HVX_API void hvx_set_output(void (*write)(const char *text, int len, void *user), void *user);

/* ------------------------------------------------------------------ */
/* Register and memory access                                          */
/* ------------------------------------------------------------------ */

/* Any interface type other than IF_NONE and IF_REMOTE takes the local path,
 * which needs windows that only a local open would map; as that open always
 * fails, the local path finds none and does no harm: register reads give 0,
 * register writes and memory reads and writes move nothing and return 0, and
 * hvx_mem_vaddr gives the offset itself as the pointer value. The range
 * checks still come first. */

/* Register value; 0 with no interface; 0xFFFFFFFF for an index outside
 * 0..0x7FFFFFF (ERR_REG_RANGE) or a failed exchange. */
HVX_API unsigned hvx_reg_read(int index);
/* 1 written; 0 with no interface, an index outside 0..0xFFFFF or a failure. */
HVX_API int hvx_reg_write(int index, unsigned value);
/* Bytes copied; 0 when nothing was attempted (address + size must stay below
 * 0x20000000, else "Mem range overflow" and ERR_MEM_RANGE); -1 on failure. */
HVX_API int hvx_mem_read(unsigned address, unsigned size, void *destination);
/* Local path only. On a remote interface prints
 * "remote_mem_write:Not implemented" and returns 0 (nothing moved). */
HVX_API int hvx_mem_write(unsigned address, unsigned size, const void *source);
/* Reads count blocks in one exchange, back to back into destination.
 * Returns count; 0 when nothing was sent (negative count, or a request or
 * reply size that does not fit 32 bits); -1 when the exchange failed. */
HVX_API int hvx_mem_read_table(void *destination, const mem_table_item *items, int count);
/* Address at which byte offset of the board memory can be reached. */
HVX_API void *hvx_mem_vaddr(int offset);
HVX_API void hvx_mem_info(void *a, void *b);

/* ------------------------------------------------------------------ */
/* ADC settings, rate, test mode                                       */
/* ------------------------------------------------------------------ */

HVX_API extern adc_settings_t adc_settings;

HVX_API int hvx_adc_getfreq(void);       /* reload; clock_mhz / divider (integer) */
HVX_API int hvx_adc_maxch(void);         /* adcnum * 8, no reload */
HVX_API int hvx_adc_is_testmode(void);   /* reload; testmode */
HVX_API int hvx_adc_testmode(int enable, int unused);
HVX_API int hvx_adc_freq(int mhz);       /* CMD_ADC_FREQ; 1 or 0 */
HVX_API int hvx_adc_reset(void);         /* CMD_ADC_RESET; 1 or 0 */
HVX_API double hvx_point2us(int points); /* -1.0 when sampling_mhz is 0 */
HVX_API int hvx_us2point(double us);

/* ------------------------------------------------------------------ */
/* ADC chips: serial access, discovery, calibration, live values       */
/* ------------------------------------------------------------------ */

HVX_API unsigned short hvx_adc_regrd(unsigned short address);
HVX_API void hvx_adc_regwr(unsigned short address, unsigned char value);
/* device_type: 8 rows of 32 bytes (256 bytes). adcnum may be null. */
HVX_API void hvx_adc_enumerate(int *adcnum, char *device_type);
/* info[0] = clock_mhz, info[1] = divider. */
HVX_API void hvx_adc_getinfo(int *info);
HVX_API void hvx_adc_regdump(void);
HVX_API void hvx_adc_calstat(void);
/* Current ADC value of channel 1..hvx_adc_maxch(); -2 for a bad channel. */
HVX_API int hvx_adc_val(int channel);

/* ------------------------------------------------------------------ */
/* Timers, GPS, board time, sensors                                    */
/* ------------------------------------------------------------------ */

HVX_API long long hvx_hirestimer_get_current(void);
HVX_API long long hvx_hirestimer_diff_ms(long long start, long long end);
HVX_API long long hvx_hirestimer_diff_us(long long start, long long end);
HVX_API int hvx_gps_time(int *gps_time, int *gps_10ns, int *gps_maxcount);
HVX_API int hvx_gps_settime(long long t);
HVX_API unsigned long long hvx_time48(void);
HVX_API double hvx_xadc_tempe(void);
HVX_API double hvx_xadc_vccint(void);
HVX_API double hvx_xadc_vccaux(void);
HVX_API double hvx_xadc_vccddro(void);

/* ------------------------------------------------------------------ */
/* Per-channel trigger                                                 */
/* ------------------------------------------------------------------ */

HVX_API int hvx_trig_set(int ch, int type, int level);
HVX_API int hvx_trig_set_voltage(int ch, int type, double level);
HVX_API int hvx_trig_gettype(int ch);
HVX_API int hvx_trig_getadcval(int ch);
HVX_API double hvx_trig_getvoltage(int ch);
HVX_API int hvx_trig_set_gcap(int ch, int flag);
HVX_API int hvx_trig_get_gcap(int ch);
HVX_API int hvx_trig_pedestal(int ch);
HVX_API int hvx_trig_rate(int ch);
HVX_API int hvx_trig_pulseheight(int ch);
HVX_API const char *hvx_trig_tostr(int type);

/* ------------------------------------------------------------------ */
/* External trigger, OR trigger, trigger window                        */
/* ------------------------------------------------------------------ */

HVX_API int hvx_exttrig_set(int input, int mode);
HVX_API int hvx_exttrig_get(int input);
HVX_API const char *hvx_exttrig_tostr(int mode);
HVX_API int hvx_trig_ortrig(int flag);
HVX_API int hvx_trig_is_ortrig(void);
HVX_API int hvx_pretrig_set(int length);
HVX_API int hvx_pretrig_get(void);
HVX_API int hvx_pretrig_max(void);
HVX_API int hvx_posttrig_set(int length);
HVX_API int hvx_posttrig_get(void);
HVX_API int hvx_posttrig_fixed(int flag);
HVX_API int hvx_posttrig_is_fixed(void);

/* ------------------------------------------------------------------ */
/* Waveform capture and read-out                                       */
/* ------------------------------------------------------------------ */

HVX_API capture_info hvx_capture_execute(unsigned mask, int length, int mode, int count);
HVX_API int hvx_capture_abort(void);
HVX_API int hvx_capture_status(void);
HVX_API int hvx_capture_timeout(int ms);
HVX_API int hvx_capture_get_timeout(void);
/* buffer: at least 2 * count * length bytes. */
HVX_API void hvx_capture_datacopy(const capture_info *rec, int channel, void *buffer);
/* Reads out every enabled channel of a run: buffers[i] receives the frames of
 * the i-th enabled channel in mask order, 2 * count * length bytes each, as
 * hvx_capture_datacopy lays them out. nbuf must equal rec->chnum. Returns the
 * bytes delivered over all channels, 0 for a run with nothing to read, or -1
 * for bad arguments, a run that does not fit the window, or a lost connection. */
HVX_API int hvx_capture_readout(const capture_info *rec, void *const *buffers, int nbuf);

/* ------------------------------------------------------------------ */
/* Event capture                                                       */
/* ------------------------------------------------------------------ */

HVX_API capture_info hvx_evcap_execute(unsigned mask, int length, int mode,
                                       hvx_event_callback callback, void *user);
HVX_API int hvx_evcap_get_next(capture_info *rec, capture_event *ev, void *data);

/* ------------------------------------------------------------------ */
/* Server-side acquisition and status                                  */
/* ------------------------------------------------------------------ */

HVX_API int hvx_evcap_start(int a, int b, int c);
HVX_API int hvx_evcap_status(int *status);        /* 48-byte block, or null */
HVX_API int hvx_evcap_getdata(void);
HVX_API int hvx_get_mcadata(void *buffer, int size);
HVX_API int hvx_get_mcaheader(void *buffer);      /* 64 bytes */
HVX_API int hvx_get_upp_status(void *buffer);     /* at least 2316 bytes */
HVX_API int hvx_mca_start(int value, int flag1, int flag2);
HVX_API int hvx_mca_stop(void);
HVX_API int hvx_mca_clear(void);
HVX_API int hvx_remote_clkphase(int value);
HVX_API int remote_get_status(void *buffer);      /* 1504 bytes */

/* ------------------------------------------------------------------ */
/* Diagnostics                                                         */
/* ------------------------------------------------------------------ */

HVX_API void hvx_mem_dump(unsigned address, int size);
HVX_API int hvx_mem_test(void);

#ifdef __cplusplus
}
#endif

#endif /* HVX_H */
