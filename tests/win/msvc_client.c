/*
 * A client of hvx.dll built for the Microsoft ABI (clang-cl, lld-link, hvx.lib)
 * without the Microsoft C runtime: its own entry point, kernel32 for output,
 * the environment and the exit code. It runs against the simulator whose
 * target is in HVX_SIM_TARGET (started with --fault-close-after 1048576) and checks what differs between the toolchains'
 * conventions: a record returned by value, double returns, callbacks the
 * library calls (with and without arguments) and data exported by the DLL.
 * Built once with the compiler's default calling convention and once with
 * another default (/Gv on x64, /Gz on x86): the header's HVX_CALL keeps both
 * right.
 */
#if !defined(_MSC_VER) || defined(__MINGW32__)
#error "build this client with an MSVC-compatible compiler (clang-cl)"
#endif

#include <stddef.h>

#include "hvx.h"

/* --- the little of kernel32 used here --------------------------------------- */
#define STD_OUTPUT_HANDLE ((unsigned long)-11)
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char *name, char *value,
                                                                      unsigned long size);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

/* What the compiler may call without a C runtime. */
int _fltused = 1;

void *__cdecl memcpy(void *dst, const void *src, size_t n) {
    volatile unsigned char *d = dst;
    const volatile unsigned char *s = src;
    while (n--) *d++ = *s++;
    return dst;
}

void *__cdecl memset(void *dst, int c, size_t n) {
    volatile unsigned char *d = dst;
    while (n--) *d++ = (unsigned char)c;
    return dst;
}

/* --- output ---------------------------------------------------------------- */
static void out(const char *text) {
    unsigned long n = 0, written = 0;
    while (text[n]) ++n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, NULL);
}

/* 32-bit arithmetic only: 64-bit division would need the C runtime's helpers
 * on x86. */
static void out_int(long v) {
    char buf[16];
    int i = sizeof buf - 1;
    int neg = v < 0;
    unsigned long u = neg ? 0ul - (unsigned long)v : (unsigned long)v;
    buf[i] = 0;
    do {
        buf[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg) buf[--i] = '-';
    out(buf + i);
}

static int failures = 0;

static void check(int ok, const char *what, long got) {
    if (ok) return;
    ++failures;
    out("check failed: ");
    out(what);
    out(" (got ");
    out_int(got);
    out(")\n");
}

#define CHECK(cond, got) check((cond), #cond, (long)(got))

static int near(double a, double b) {
    double d = a - b;
    return d < 1e-9 && d > -1e-9;
}

static int contains(const char *text, int len, const char *word) {
    for (int i = 0; i < len; ++i) {
        int j = 0;
        while (word[j] && i + j < len && text[i + j] == word[j]) ++j;
        if (!word[j]) return 1;
    }
    return 0;
}

/* --- callbacks ------------------------------------------------------------- */
struct output_log {
    char text[4096];
    int len;
    int calls;
};
static struct output_log output_seen;

static void HVX_CALL on_output(const char *text, int len, void *user) {
    struct output_log *log = user;
    ++log->calls;
    for (int i = 0; i < len && log->len < (int)sizeof log->text; ++i) log->text[log->len++] = text[i];
}

static int process_calls = 0;
static void HVX_CALL on_process(void) { ++process_calls; }

static int disconnect_calls = 0;
static void HVX_CALL on_disconnect(void) { ++disconnect_calls; }

/* --- the run --------------------------------------------------------------- */
enum { LENGTH = 256, COUNT = 4 };
static unsigned short copied[LENGTH * COUNT];
static unsigned short read_out[LENGTH * COUNT];
/* Larger than the simulator's budget of reply bytes on the connection
 * (--fault-close-after, set by the test), which the steps before stay under. */
static unsigned char big[2 << 20];

static int run(void) {
    static char target[256];
    unsigned long n = GetEnvironmentVariableA("HVX_SIM_TARGET", target, sizeof target);
    if (n == 0 || n >= sizeof target) {
        out("HVX_SIM_TARGET is not set\n");
        return 2;
    }

    /* Output callback with three arguments, the user pointer passed back. */
    hvx_set_output(on_output, &output_seen);
    CHECK(hvx_open(IF_REMOTE, NULL) == 0, 0);
    CHECK(output_seen.calls > 0, output_seen.calls);
    CHECK(contains(output_seen.text, output_seen.len, "Invalid target."), output_seen.len);

    if (!hvx_open(IF_REMOTE, target)) {
        out("cannot open the simulator at ");
        out(target);
        out("\n");
        return 1;
    }

    /* Exported data, read through the import, against calls that reload it. */
    int mhz = hvx_adc_getfreq();
    CHECK(mhz > 0, mhz);
    CHECK(adc_settings.divider > 0, adc_settings.divider);
    CHECK(adc_settings.clock_mhz / adc_settings.divider == mhz, adc_settings.clock_mhz);
    CHECK(near(adc_settings.sampling_mhz, (double)adc_settings.clock_mhz / adc_settings.divider),
          adc_settings.sampling_mhz * 1000);
    CHECK(adc_settings.adcnum > 0 && hvx_adc_maxch() == adc_settings.adcnum * 8, hvx_adc_maxch());

    /* Double returns. */
    CHECK(near(hvx_point2us(1000), 1000.0 / adc_settings.sampling_mhz), hvx_point2us(1000) * 1000);
    static const double full_scale[4] = {4095.0, 16383.0, 65535.0, 262143.0};
    double f = adc_settings.resolution >= 0 && adc_settings.resolution < 4
                   ? full_scale[adc_settings.resolution] : 4095.0;
    CHECK(hvx_trig_set(1, TRIG_UPPER, 1000) == 1, 0);
    CHECK(near(hvx_trig_getvoltage(1), 1000.0 / f - 0.5), hvx_trig_getvoltage(1) * 1e6);
    unsigned code = hvx_reg_read(REG_XADC_TEMP);
    CHECK(code != 0xFFFFFFFFu, code);
    CHECK(near(hvx_xadc_tempe(), code * 503.975 / 4096 - 273.15), hvx_xadc_tempe() * 1000);
    CHECK(hvx_trig_set(1, TRIG_OFF, 0) == 1, 0);

    /* A record returned by value, with the process callback polled. */
    hvx_regist_process_thread(on_process);
    CHECK(hvx_exttrig_set(1, EXTTRIG_RISE) == 1, 0);
    hvx_capture_timeout(20000);
    capture_info info = hvx_capture_execute(1u, LENGTH, 0, COUNT);
    hvx_regist_process_thread(NULL);
    CHECK(info.status == RUN_OK, info.status);
    CHECK(info.mask == 1u, info.mask);
    CHECK(info.chnum == 1, info.chnum);
    CHECK(info.length == LENGTH, info.length);
    CHECK(info.count == COUNT, info.count);
    CHECK(info.divider == adc_settings.divider, info.divider);
    CHECK(info.clock_mhz > 0 && near(info.sampling_mhz, (double)info.clock_mhz / info.divider),
          info.sampling_mhz * 1000);
    CHECK(info.start_time > 1000000000 && info.end_time >= info.start_time, info.start_time);
    CHECK(process_calls > 0, process_calls);

    /* The frames through both read-out calls, passing the record by pointer. */
    void *buffers[1] = {read_out};
    CHECK(hvx_capture_readout(&info, buffers, 1) == 2 * LENGTH * COUNT,
          hvx_capture_readout(&info, buffers, 1));
    hvx_capture_datacopy(&info, 1, copied);
    int same = 1, nonzero = 0;
    for (int i = 0; i < LENGTH * COUNT; ++i) {
        same &= copied[i] == read_out[i];
        nonzero |= copied[i] != 0;
    }
    CHECK(same, 0);
    CHECK(nonzero, 0);
    CHECK(hvx_connection_ok() == 1, 0);

    /* The disconnect callback: the simulator closes the connection after
     * CLOSE_AFTER reply bytes, in the middle of this read; a later exchange
     * then fails and the callback runs, once. */
    hvx_disconnected_from_target(on_disconnect);
    CHECK(hvx_mem_read(0, sizeof big, big) == 0, 1);
    CHECK(disconnect_calls == 0, disconnect_calls);
    unsigned r = 0;
    for (int i = 0; i < 50 && r != 0xFFFFFFFFu; ++i) r = hvx_reg_read(REG_FPGA_VERSION);
    CHECK(r == 0xFFFFFFFFu, r);
    CHECK(disconnect_calls == 1, disconnect_calls);
    CHECK(hvx_connection_ok() == 0, 1);

    hvx_disconnected_from_target(NULL);
    hvx_close();
    hvx_set_output(NULL, NULL);
    if (failures) {
        out_int(failures);
        out(" checks failed\n");
        return 1;
    }
    out("MSVC-ABI client: all checks passed\n");
    return 0;
}

void __cdecl mainCRTStartup(void) { ExitProcess((unsigned)run()); }
