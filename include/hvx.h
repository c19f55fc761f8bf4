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
 *   - the register and memory access functions need an open interface: with
 *     none (interface type IF_NONE) they return 0 and send nothing. The other
 *     requests to the server do not look at the interface type; with no
 *     connection they fail at their send and return their own failure value
 *     (hvx_remote_version -1, hvx_mca_stop -1, hvx_evcap_status 9, ...).
 * A failed exchange ends the connection (the disconnect callback runs first);
 * the interface type still says IF_REMOTE afterwards and later requests fail.
 * "Exchange" below means one request sent and its reply received on the one
 * connection; "fails" means the failure path ran (callback, then close).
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

/* Calling convention of every function and callback: cdecl on Windows, named
 * so that a program built with another default (/Gz, /Gr, /Gv) still calls
 * and is called the right way. Empty elsewhere. */
#if defined(_WIN32)
#  define HVX_CALL __cdecl
#else
#  define HVX_CALL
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

/* Every field of these records lies at its natural alignment (8-byte fields
 * at multiples of 8) and each record is padded to a multiple of its largest
 * field: the same layout on 64- and 32-bit Windows and on Linux x86-64. A
 * caller that declares them itself must not pack them. */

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

typedef void (HVX_CALL *hvx_callback)(void);
typedef void (HVX_CALL *hvx_event_callback)(void *data, int bytes, void *user);

/* ------------------------------------------------------------------ */
/* Last error                                                          */
/* ------------------------------------------------------------------ */

/* Stores code as the last error code. */
HVX_API void HVX_CALL hvx_set_error(int code);
/* The last error code as hvx_set_error stored it (0 initially). */
HVX_API int HVX_CALL hvx_get_error(void);
/* "ERR_REG_RANGE", "ERR_MEM_RANGE", "ERR_BAD_ARG", or "Unknown". */
HVX_API const char *HVX_CALL hvx_error_tostr(int code);

/* ------------------------------------------------------------------ */
/* Open, close, identity, callbacks                                    */
/* ------------------------------------------------------------------ */

/* Opens an interface. IF_REMOTE connects to target ("host" or "host:port";
 * default port 1069; the port text is read as a decimal number modulo 65536,
 * so ":99259" connects to port 33723 and ":65536" is refused as port 0); an
 * open connection is torn down first (no disconnect callback). IF_LOCAL
 * always fails. Stores type as the interface type whatever the outcome.
 * Returns 1 when open (then REG_ADC_CONFIG is read to reload adc_settings),
 * 0 otherwise; a failed remote open prints its one message, a null target
 * prints "Invalid target.". Sends nothing but that one register read. */
HVX_API int HVX_CALL hvx_open(int type, const char *target);
/* Closes the connection (no disconnect callback); the interface type stays as
 * it was, so later requests fail at their send. Sends nothing. */
HVX_API void HVX_CALL hvx_close(void);
/* The interface type stored by the last hvx_open (0 before any). */
HVX_API int HVX_CALL hvx_get_interface_type(void);
HVX_API unsigned HVX_CALL hvx_driver_version(void);   /* 0; sends nothing */
HVX_API unsigned HVX_CALL hvx_firmware_version(void); /* 0x02050101; sends nothing */
HVX_API unsigned HVX_CALL hvx_firmware_date(void);    /* 0x20210503 (BCD); sends nothing */
/* hvx_reg_read(REG_FPGA_VERSION): the word; 0 with no interface;
 * 0xFFFFFFFF when the exchange fails. */
HVX_API unsigned HVX_CALL hvx_fpga_version(void);
/* Sends CMD_VERSION (12 bytes) whatever the interface type and returns the
 * 4-byte reply word; 0xFFFFFFFF (-1) when the exchange fails, also with no
 * connection. */
HVX_API unsigned HVX_CALL hvx_remote_version(void);
/* Stores the disconnect callback (null removes it). It runs inside a failing
 * exchange while a socket is stored, before the socket is closed. */
HVX_API void HVX_CALL hvx_disconnected_from_target(hvx_callback callback);
/* Stores the process callback (null removes it): once per poll of a waveform
 * capture run. */
HVX_API void HVX_CALL hvx_regist_process_thread(hvx_callback callback);
/* No effect. */
HVX_API void HVX_CALL disable_ctrlc(void);
/* Returns the interrupt flag and clears it. */
HVX_API int HVX_CALL is_crtlc_pushed(void);
/* Raises the interrupt flag; safe from a signal or console control handler. */
HVX_API void HVX_CALL hvx_interrupt(void);
/* Bound in milliseconds on the connect and on each whole exchange (request
 * sent, reply received): an exchange moving n bytes (request and reply) must
 * end within ms + n / 1000 milliseconds, i.e. the bound plus the time the
 * transfer takes at a floor rate of 1 MB/s, so that a slow but moving link is
 * not cut in the middle of a large read-out. hvx_get_mcadata gets the same
 * deadline for its size. 0 (initial) blocks without bound; a negative value
 * counts as 0. A passed deadline fails the exchange (failure path; the
 * receive loop writes its '!' for the failing call). Applies to the open
 * connection and to later ones; "Socket time-out not set" is printed when the
 * system refuses the socket option. */
HVX_API void HVX_CALL hvx_set_timeout(int ms);
/* Before blocking in a receive, spin for up to us microseconds checking
 * whether the reply has arrived, then block as usual; 0 (initial) blocks at
 * once, a negative value counts as 0. Nothing on the wire changes. It saves
 * the wake-up latency of a blocked receive when the caller has a core to
 * itself; on a machine with two shared cores the spinning takes the time the
 * server (or the simulator) needs to answer and makes exchanges slower.
 * Applies to the open connection and to later ones. */
HVX_API void HVX_CALL hvx_set_busy_poll(int us);
/* on != 0 turns TCP_NODELAY on for the library's socket, 0 turns it off.
 * Initially off: the library sets no socket option unless asked. Applies to
 * the open connection and to later ones; "TCP_NODELAY not set" is printed
 * when the system refuses it. */
HVX_API void HVX_CALL hvx_set_nodelay(int on);
/* 1 while the remote connection is whole; 0 when no interface is open, once
 * an exchange has failed, or once the peer closed the connection (even in the
 * middle of a reply whose request still reported success). Ask it after a
 * read-out or any request whose reply the caller keeps. Sends nothing.
 *
 * Out of step: before a request that reads a reply of its own, bytes already
 * waiting on the socket that no request asked for (a reply longer than its
 * command's, the body of a status block with a length word below 4) end the
 * connection through the failure path with the message "Connection out of
 * step: N unexpected bytes waiting before a request"; the request is not sent
 * and returns its failure value. After hvx_evcap_getdata or hvx_mca_start the
 * waiting bytes are the data hvx_get_mcadata collects, so the check rests
 * until hvx_get_mcadata has taken every byte waiting. What stays undetectable:
 * surplus bytes that arrive only after the next request was sent (they are
 * read as the start of its reply), a reply shorter than its command's (the
 * request waits for the rest, up to the bound), and anything sent while the
 * check rests. */
HVX_API int HVX_CALL hvx_connection_ok(void);
/* Routes every message the library prints (the '!' markers included) to
 * write, byte for byte, with user passed back; null restores standard output.
 * Nothing is routed before the first call. */
HVX_API void HVX_CALL hvx_set_output(void (HVX_CALL *write)(const char *text, int len, void *user),
                                     void *user);

/* ------------------------------------------------------------------ */
/* Register and memory access                                          */
/* ------------------------------------------------------------------ */

/* Any interface type other than IF_NONE and IF_REMOTE takes the local path,
 * which needs windows that only a local open would map; as that open always
 * fails, the local path finds none and does no harm: register reads give 0,
 * register writes and memory reads and writes move nothing and return 0, and
 * hvx_mem_vaddr gives the offset itself as the pointer value. The range
 * checks still come first. On IF_REMOTE each call is one exchange. */

/* Register value. Sends CMD_REG_READ (16 bytes), reads 4. 0 with no
 * interface (nothing sent); 0xFFFFFFFF for an index outside 0..0x7FFFFFF
 * (ERR_REG_RANGE, nothing sent) or a failed exchange. */
HVX_API unsigned HVX_CALL hvx_reg_read(int index);
/* Sends CMD_REG_WRITE (20 bytes), reads and drops the 4-byte reply. 1 when
 * written; 0 with no interface, an index outside 0..0xFFFFF (ERR_REG_RANGE,
 * nothing sent) or a failed exchange. */
HVX_API int HVX_CALL hvx_reg_write(int index, unsigned value);
/* Sends CMD_MEM_READ (20 bytes), receives size bytes straight into
 * destination. Returns size; 0 when the server closed before the whole
 * reply arrived (see hvx_connection_ok) or nothing was attempted (no interface, or
 * address + size at or beyond 0x20000000: "Mem range overflow" and
 * ERR_MEM_RANGE); -1 when the exchange failed. */
HVX_API int HVX_CALL hvx_mem_read(unsigned address, unsigned size, void *destination);
/* Local path only; sends nothing. On a remote interface prints
 * "remote_mem_write:Not implemented" and returns 0 (nothing moved). 0 with no
 * interface or a range beyond the window (ERR_MEM_RANGE, no message). */
HVX_API int HVX_CALL hvx_mem_write(unsigned address, unsigned size, const void *source);
/* Sends CMD_MEM_READ_TABLE (12 + 8 * count bytes: the items as given) to the
 * connection whatever the interface type, and receives the sum of the item
 * sizes back to back into destination. Returns count; 0 when nothing was
 * sent (negative count, null items, a negative item size, or a request or
 * reply size that does not fit 31 bits, or no memory); -1 when the exchange
 * failed, also with no connection. */
HVX_API int HVX_CALL hvx_mem_read_table(void *destination, const mem_table_item *items, int count);
/* Address at which byte offset of the board memory can be reached. Remote:
 * sends CMD_MEM_READ in its address form (16 bytes), returns the 4-byte
 * answer zero-extended, null when the exchange fails. Otherwise the local
 * window plus offset (the offset itself with no window); sends nothing. */
HVX_API void *HVX_CALL hvx_mem_vaddr(int offset);
/* No effect; writes nothing through its arguments. */
HVX_API void HVX_CALL hvx_mem_info(void *a, void *b);

/* ------------------------------------------------------------------ */
/* ADC settings, rate, test mode                                       */
/* ------------------------------------------------------------------ */

/* "Reloads" below: reads REG_ADC_CONFIG and decodes it into adc_settings. With
 * no interface the word reads 0 (0 chips, 80 MHz, divider 1); after a failed
 * exchange it reads 0xFFFFFFFF (7 chips, 100 MHz, divider 256, test mode on). */

/* The settings as last reloaded (adcnum 1, 100 MHz and sampling_mhz 0.0 until
 * the first reload). Clearing bit12_low makes hvx_adc_testmode set bit 12. */
HVX_API extern adc_settings_t adc_settings;

/* Reloads; clock_mhz / divider in whole MHz (truncated): 80 with no interface,
 * 0 after a failed exchange. */
HVX_API int HVX_CALL hvx_adc_getfreq(void);
/* adcnum * 8 (0..56) from adc_settings as it stands; reads no register. */
HVX_API int HVX_CALL hvx_adc_maxch(void);
/* Reloads; bit 1 of REG_ADC_CONFIG: 1 test mode on, 0 off (0 with no interface,
 * 1 after a failed exchange). */
HVX_API int HVX_CALL hvx_adc_is_testmode(void);
/* Reloads, stores enable != 0 in testmode, and writes REG_ADC_CONFIG back from the
 * record (clock select 3 goes out as 1, bits 27-28 as 0, bits 29-31 as bit 29).
 * Returns the write's 1, or 0 with no interface or a failed exchange. */
HVX_API int HVX_CALL hvx_adc_testmode(int enable, int unused);
/* Sends CMD_ADC_FREQ with mhz and waits for its 4-byte reply (content ignored):
 * 1 when it arrived, 0 when the exchange failed (also with no connection). Goes
 * to the server whatever the interface type; adc_settings is not reloaded. */
HVX_API int HVX_CALL hvx_adc_freq(int mhz);
/* Sends CMD_ADC_RESET and waits for its 4-byte reply: 1 or 0 as hvx_adc_freq;
 * adc_settings is not touched. */
HVX_API int HVX_CALL hvx_adc_reset(void);
/* points / sampling_mhz in microseconds, no reload; -1.0 while sampling_mhz is
 * 0.0 (until the first reload). */
HVX_API double HVX_CALL hvx_point2us(int points);
/* us * sampling_mhz truncated toward zero, no reload and no guard: 0 while
 * sampling_mhz is 0.0; the product must fit an int. */
HVX_API int HVX_CALL hvx_us2point(double us);

/* ------------------------------------------------------------------ */
/* ADC chips: serial access, discovery, calibration, live values       */
/* ------------------------------------------------------------------ */

/* A chip register read pulses bit 30 of REG_SPI_CTRL with the address, polls its
 * busy bit 13 up to 8 times 1 ms apart, then takes bits 0-15 of REG_SPI_DATA. With
 * no interface every read gives 0; after a failed exchange the port reads busy. */

/* Selects all chips (REG_SPI_CS = 0xFF) and reads chip register address; 0xFFFF
 * when the port stays busy (so after a failed exchange), 0 with no interface. */
HVX_API unsigned short HVX_CALL hvx_adc_regrd(unsigned short address);
/* Selects all chips, writes value to chip register address (REG_SPI_DATA, then
 * REG_SPI_CTRL, each with a bit 31 pulse; no busy poll), then sleeps 1 ms. */
HVX_API void HVX_CALL hvx_adc_regwr(unsigned short address, unsigned char value);
/* Reloads, probes positions 0-7 (REG_SPI_CS = 1 << n, left at 0x80) and updates
 * chip_type and chip_mhz; a busy position keeps its old values. Stores the count
 * recognised through adcnum (may be null); device_type: 8 rows of 32 bytes. */
HVX_API void HVX_CALL hvx_adc_enumerate(int *adcnum, char *device_type);
/* Runs hvx_adc_enumerate with its results dropped, then info[0] = clock_mhz,
 * info[1] = divider (info holds 2 ints; nothing else is written). */
HVX_API void HVX_CALL hvx_adc_getinfo(int *info);
/* Prints the 26 named chip registers, all chips selected, each as "ADCReg(0x%3X)
 * = %02X  %s\r\n"; the first read that stays busy prints "No response from
 * ADCREG.\r\n" and ends the dump (at once after a failed exchange). */
HVX_API void HVX_CALL hvx_adc_regdump(void);
/* Prints "CH%d OK \n" or "CH%d NG \n" for channels 0..adcnum * 8 - 1 (no reload)
 * from REG_CAL_STATUS + chip / 2 (odd chips in bits 16-31, 2 bits per channel, OK
 * when both are set); every channel shows OK after a failed exchange. */
HVX_API void HVX_CALL hvx_adc_calstat(void);
/* Writes channel - 1 to REG_CH_SELECT and returns REG_ADC_VALUE: 0 with no
 * interface, -1 after a failed exchange. -2 and ERR_BAD_ARG for a channel outside
 * 1..hvx_adc_maxch(), with nothing sent. */
HVX_API int HVX_CALL hvx_adc_val(int channel);

/* ------------------------------------------------------------------ */
/* Timers, GPS, board time, sensors                                    */
/* ------------------------------------------------------------------ */

/* The host's high-resolution counter: the performance counter on Windows,
 * monotonic nanoseconds elsewhere. No board access. */
HVX_API long long HVX_CALL hvx_hirestimer_get_current(void);
/* (end - start) * 1000 / counter frequency, truncated toward zero; negative when
 * end is before start. The product must fit 64 bits (a larger one wraps). */
HVX_API long long HVX_CALL hvx_hirestimer_diff_ms(long long start, long long end);
/* (end - start) * 1000000 / counter frequency, as hvx_hirestimer_diff_ms. */
HVX_API long long HVX_CALL hvx_hirestimer_diff_us(long long start, long long end);
/* Reads REG_GPS_TIME, REG_GPS_10NS (10 ns units) and REG_GPS_MAXCOUNT, in that
 * order, each only when its pointer is not null. Returns 1 always; the values
 * are 0 with no interface and -1 after a failed exchange. */
HVX_API int HVX_CALL hvx_gps_time(int *gps_time, int *gps_10ns, int *gps_maxcount);
/* Writes the low 32 bits of t to REG_GPS_SET: 1 written, 0 with no interface or
 * a failed exchange. */
HVX_API int HVX_CALL hvx_gps_settime(long long t);
/* Writes REG_TIME48 = 0, then selects 1, 3, 5 and reads low, middle, high;
 * returns high << 32 | middle << 16 | low (parts not masked), leaving select 5.
 * 0 with no interface, 0xFFFFFFFFFFFFFFFF after a failed exchange. */
HVX_API unsigned long long HVX_CALL hvx_time48(void);
/* Die temperature in degrees Celsius, REG_XADC_TEMP code * 503.975 / 4096 -
 * 273.15: -273.15 with no interface, about 528455816.3 after a failed exchange. */
HVX_API double HVX_CALL hvx_xadc_tempe(void);
/* These three: the supply voltage in volts, register code / 4096 * 3.0; 0.0 with
 * no interface, about 3145728.0 after a failed exchange. */
HVX_API double HVX_CALL hvx_xadc_vccint(void);  /* REG_XADC_VCCINT */
HVX_API double HVX_CALL hvx_xadc_vccaux(void);  /* REG_XADC_VCCAUX */
HVX_API double HVX_CALL hvx_xadc_vccddro(void); /* REG_XADC_VCCDDRO */

/* ------------------------------------------------------------------ */
/* Per-channel trigger                                                 */
/* ------------------------------------------------------------------ */

/* A channel is valid in 1..hvx_adc_maxch() (no reload). Each call on a channel
 * writes ch - 1 to REG_CH_SELECT first and leaves it there. Register failures are
 * not seen: results follow from the word read (0 with no interface, 0xFFFFFFFF
 * after a failed exchange). F is the full-scale code of adc_settings.resolution:
 * 4095, 16383, 65535, 262143 for codes 0-3, 4095 for any other. */

/* Writes REG_TRIG = type << 16 | level bits 0-15 | level bits 16-17 << 26, the
 * rest 0 (gcap too); 1 even when nothing reached the board. Nothing sent and 0 for
 * a bad channel (ERR_BAD_ARG) or a type outside 0..8 (last error unchanged). */
HVX_API int HVX_CALL hvx_trig_set(int ch, int type, int level);
/* hvx_trig_set with the raw code (level + 0.5) * F truncated and clamped to
 * 0..F (not-a-number gives 0): -0.5 V is code 0, +0.5 V is code F. */
HVX_API int HVX_CALL hvx_trig_set_voltage(int ch, int type, double level);
/* Type field (bits 16-19) of REG_TRIG, 8 for any field above 7; 9 and
 * ERR_BAD_ARG for a bad channel. */
HVX_API int HVX_CALL hvx_trig_gettype(int ch);
/* Raw level 0..0x3FFFF from two reads of REG_TRIG (bits 0-15, then bits 26-27);
 * 0 for a bad channel, last error unchanged. */
HVX_API int HVX_CALL hvx_trig_getadcval(int ch);
/* hvx_trig_getadcval(ch) / F - 0.5 in volts; -0.5 for a bad channel. */
HVX_API double HVX_CALL hvx_trig_getvoltage(int ch);
/* No channel check. Reads REG_TRIG and writes it back with bit 28 set for a
 * non-zero flag, else clear: the write's 1, or 0 with no interface or a failure. */
HVX_API int HVX_CALL hvx_trig_set_gcap(int ch, int flag);
/* No channel check. 1 when any of bits 28-31 of REG_TRIG is set, else 0. */
HVX_API int HVX_CALL hvx_trig_get_gcap(int ch);
/* These three: the channel's counter word, whole; 9 and ERR_BAD_ARG for a bad
 * channel (a counter that holds 9 looks the same). */
HVX_API int HVX_CALL hvx_trig_pedestal(int ch);    /* REG_PEDESTAL */
HVX_API int HVX_CALL hvx_trig_rate(int ch);        /* REG_RATE */
HVX_API int HVX_CALL hvx_trig_pulseheight(int ch); /* REG_PULSEHEIGHT */
/* "OFF", "UPPER", "LOWER", "CROSS", "DISCRI", "RISE", "FALL", "LINKAGE" for 0..7,
 * "USER" for any other number; touches no register. */
HVX_API const char *HVX_CALL hvx_trig_tostr(int type);

/* ------------------------------------------------------------------ */
/* External trigger, OR trigger, trigger window                        */
/* ------------------------------------------------------------------ */

/* REG_EXTTRIG: input n (1..4) in bits 2n-2..2n-1 (mode 0, 1, 2, 3 stored as 0, 2,
 * 3, 1), OR flag bit 31. REG_TRIG_WINDOW: pre-trigger bits 0-15, post-trigger
 * bits 16-29, fixed flag bit 30. Setters read the word and change their field
 * only. Failures are not seen: reads give 0 with no interface, 0xFFFFFFFF after
 * a failed exchange, and results follow from that word. */

/* Sets input's mode (EXTTRIG_*) and returns 1, even when nothing reached the
 * board. 0 and ERR_BAD_ARG for an input outside 1..4; 0 for a mode outside 0..3
 * (last error unchanged); nothing sent then. */
HVX_API int HVX_CALL hvx_exttrig_set(int input, int mode);
/* Mode 0..3 of input; 0 and ERR_BAD_ARG for an input outside 1..4; 2 after a
 * failed exchange. */
HVX_API int HVX_CALL hvx_exttrig_get(int input);
/* "OFF", "RISE", "FALL", "HIGH" for 0..3, "Unknown" otherwise; reads no register. */
HVX_API const char *HVX_CALL hvx_exttrig_tostr(int mode);
/* Sets (flag non-zero) or clears bit 31 of REG_EXTTRIG: the write's 1, or 0 with
 * no interface or a failed exchange. */
HVX_API int HVX_CALL hvx_trig_ortrig(int flag);
/* Bit 31 of REG_EXTTRIG: 1 or 0 (1 after a failed exchange). */
HVX_API int HVX_CALL hvx_trig_is_ortrig(void);
/* Puts the low 16 bits of length in bits 0-15 of REG_TRIG_WINDOW; returns 1
 * whatever the write gave. */
HVX_API int HVX_CALL hvx_pretrig_set(int length);
/* Bits 0-15 of REG_TRIG_WINDOW (65535 after a failed exchange). */
HVX_API int HVX_CALL hvx_pretrig_get(void);
/* Largest pre-trigger length the board keeps: writes bits 0-15 all ones, reads
 * them back, then writes back the word read first (two reads, two writes). */
HVX_API int HVX_CALL hvx_pretrig_max(void);
/* Puts the low 14 bits of length in bits 16-29 of REG_TRIG_WINDOW, bits 30-31
 * kept; returns 1 whatever the write gave. */
HVX_API int HVX_CALL hvx_posttrig_set(int length);
/* Bits 16-29 of REG_TRIG_WINDOW, 0..16383 (16383 after a failed exchange). */
HVX_API int HVX_CALL hvx_posttrig_get(void);
/* Writes REG_TRIG_WINDOW with bits 0-29 kept, bit 30 = bit 0 of flag (so 2 clears
 * it) and bit 31 = 0: the write's 1, or 0 with no interface or a failed exchange. */
HVX_API int HVX_CALL hvx_posttrig_fixed(int flag);
/* Bit 30 of REG_TRIG_WINDOW: 1 or 0 (1 after a failed exchange). */
HVX_API int HVX_CALL hvx_posttrig_is_fixed(void);

/* ------------------------------------------------------------------ */
/* Waveform capture and read-out                                       */
/* ------------------------------------------------------------------ */

HVX_API capture_info HVX_CALL hvx_capture_execute(unsigned mask, int length, int mode, int count);
HVX_API int HVX_CALL hvx_capture_abort(void);
HVX_API int HVX_CALL hvx_capture_status(void);
HVX_API int HVX_CALL hvx_capture_timeout(int ms);
HVX_API int HVX_CALL hvx_capture_get_timeout(void);
/* buffer: at least 2 * count * length bytes. */
HVX_API void HVX_CALL hvx_capture_datacopy(const capture_info *rec, int channel, void *buffer);
/* Reads out every enabled channel of a run: buffers[i] receives the frames of
 * the i-th enabled channel in mask order, 2 * count * length bytes each, laid
 * out as hvx_capture_datacopy lays them out, byte for byte. nbuf must equal
 * rec->chnum and the number of bits set in rec->mask.
 * The run's region (hvx_layout_run_bytes in hvx_layout.h, from window byte
 * 1152 on) is fetched with hvx_mem_read in pieces of at most 4 MiB, one request
 * each, and never beyond the region. The library holds at most one staging
 * buffer of 4 MiB (none for a single channel whose length is a multiple of
 * 128: the pieces land straight in its buffer); without it, it falls back to
 * one hvx_capture_datacopy per channel.
 * Returns the bytes delivered over all channels; 0 when there is nothing to
 * read (count or length not positive, no channel) or no interface is open; -1,
 * with nothing sent, for bad arguments, a lost connection or a region that
 * reaches past the window, and -1 when a fetch fails or the connection is
 * lost during the read-out (the buffers then hold what had arrived). */
HVX_API int HVX_CALL hvx_capture_readout(const capture_info *rec, void *const *buffers, int nbuf);

/* ------------------------------------------------------------------ */
/* Event capture                                                       */
/* ------------------------------------------------------------------ */

HVX_API capture_info HVX_CALL hvx_evcap_execute(unsigned mask, int length, int mode,
                                                hvx_event_callback callback, void *user);
HVX_API int HVX_CALL hvx_evcap_get_next(capture_info *rec, capture_event *ev, void *data);

/* Batched event capture: hvx_evcap_execute with the records collected on the
 * library's side. Each record the run delivers is copied, whole and in order,
 * into the current buffer (capacity bytes, from buffer); batch(data, bytes,
 * records, drain_end, capacity, user) receives that buffer with `bytes` bytes
 * of `records` whole records back to back, when the next record does not fit
 * (drain_end 0) and after every drain that added records (drain_end 1: about
 * once a second and at the end of the run). It runs on the caller's thread,
 * inside this call, and returns the buffer to fill next (data itself to reuse
 * it) with its size stored through capacity (which holds the size of the
 * buffer just delivered on entry). A null return or a capacity of 0 or less
 * ends the deliveries: the run goes on to its end and its later records are
 * dropped; so does a record larger than an empty buffer (a record takes at
 * most 131096 bytes). A null buffer or batch delivers nothing. The run record
 * is hvx_evcap_execute's. */
typedef void *(HVX_CALL *hvx_event_batch_callback)(void *data, int bytes, int records, int drain_end,
                                                   int *capacity, void *user);
HVX_API capture_info HVX_CALL hvx_evcap_execute_batched(unsigned mask, int length, int mode, void *buffer,
                                                        int capacity, hvx_event_batch_callback batch, void *user);

/* ------------------------------------------------------------------ */
/* Server-side acquisition and status                                  */
/* ------------------------------------------------------------------ */

/* Each sends one request to the connection whatever the interface type;
 * with no connection the send fails. */

/* Sends CMD_EVCAP_START (20 bytes: a as the third word, then b, c); no reply.
 * 20, or -1 when the send failed. */
HVX_API int HVX_CALL hvx_evcap_start(int a, int b, int c);
/* Sends CMD_EVCAP_STATUS (12 bytes), receives the 48-byte block into status
 * (or a scratch block when status is null). Word 0 of the block; 9 when the
 * exchange failed (status, when given, gets word 0 = 9, word 1 = 0). */
HVX_API int HVX_CALL hvx_evcap_status(int *status);
/* Sends CMD_EVCAP_GETDATA (12 bytes); the server's answer is left for
 * hvx_get_mcadata. 12, or -1 when the send failed. */
HVX_API int HVX_CALL hvx_evcap_getdata(void);
/* Sends nothing: receives the next size bytes on the connection into buffer.
 * size; 0 when the server closed first; -1 on a socket error or a passed
 * bound. Neither case ends the connection. */
HVX_API int HVX_CALL hvx_get_mcadata(void *buffer, int size);
/* Sends CMD_MCA_HEADER (12 bytes), receives 128 bytes and copies the first 64
 * into buffer. 128 (0 when the server closed first); -1 when no scratch
 * memory (nothing sent) or the exchange failed. Data a server sends after the
 * header (hvx-sim attaches its histogram when the MCA was started with flag1)
 * must be taken with hvx_get_mcadata before the next request, or that request
 * finds it waiting and ends the connection as out of step (see the
 * connection section). */
HVX_API int HVX_CALL hvx_get_mcaheader(void *buffer);
/* Sends CMD_UPP_STATUS (12 bytes), receives the length word L (counting its
 * own 4 bytes) and L - 4 more bytes (a block beyond 2348 bytes: the surplus
 * is received and dropped). Copies min(L, 2316) bytes (L taken as unsigned,
 * so a negative L copies 2316) into buffer, whose first int32 becomes L.
 * Returns 4 + the bytes of the rest received: L when the whole block
 * arrived, 4 when L is below 5 (L = 2 returns 4); -1 when no scratch memory
 * (nothing sent) or the exchange failed. */
HVX_API int HVX_CALL hvx_get_upp_status(void *buffer);
/* Sends CMD_MCA_START (20 bytes: value, then flags = (flag1 != 0) | (flag2 !=
 * 0) << 1); no reply. 20, or -1 when the send failed. */
HVX_API int HVX_CALL hvx_mca_start(int value, int flag1, int flag2);
/* Sends CMD_MCA_STOP (12 bytes); no reply. 12, or -1 when the send failed. */
HVX_API int HVX_CALL hvx_mca_stop(void);
/* Sends CMD_MCA_CLEAR (12 bytes); no reply. 12, or -1 when the send failed. */
HVX_API int HVX_CALL hvx_mca_clear(void);
/* Sends CMD_CLK_PHASE (16 bytes), returns the 4-byte reply word; -1 when the
 * exchange failed. */
HVX_API int HVX_CALL hvx_remote_clkphase(int value);
/* Sends CMD_GET_STATUS (12 bytes), receives 1504 bytes into buffer. 1; 0
 * when the exchange failed. */
HVX_API int HVX_CALL remote_get_status(void *buffer);

/* ------------------------------------------------------------------ */
/* Diagnostics                                                         */
/* ------------------------------------------------------------------ */

/* Prints "Dump memory\n", then size / 4 words from address, 8 per line after
 * "%08x: ", read with hvx_mem_read in whole 256-byte blocks (a failed block read,
 * e.g. one reaching 0x20000000, shows the words of the block before, or zeros). */
HVX_API void HVX_CALL hvx_mem_dump(unsigned address, int size);
/* Writes 256 MiB of XOR128 words to address 0 in one hvx_mem_write, reads them
 * back in one hvx_mem_read, prints speeds and up to 32 mismatches: 1 all matched,
 * else 0 (no interface; remote, whose write moves nothing; no 256 MiB buffer). */
HVX_API int HVX_CALL hvx_mem_test(void);

#ifdef __cplusplus
}
#endif

#endif /* HVX_H */
