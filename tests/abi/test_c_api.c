/* The public header compiled as C against the shared library: record layouts
 * as a C compiler sees them, exported data, and calls with no interface. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "hvx.h"
#include "hvx_layout.h"

/* Failed checks only add to this count and main carries on, so one run reports all mismatches; a
   nonzero count becomes exit status 1. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement that takes a semicolon. The condition is
   evaluated once, which matters for calls that change state, such as is_crtlc_pushed below. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

/* The record and field names are already substituted when CHECK turns the condition into text, so
   a failure message names the field concerned. */
#define CHECK_OFFSET(type, field, off) CHECK(offsetof(type, field) == (off))

static void callback(void) {}

int main(void) {
    CHECK(sizeof(mem_table_item) == 8);
    CHECK_OFFSET(mem_table_item, addr, 0);
    CHECK_OFFSET(mem_table_item, size, 4);

    CHECK(sizeof(adc_settings_t) == 112);
    CHECK_OFFSET(adc_settings_t, adcnum, 0);
    CHECK_OFFSET(adc_settings_t, clock_mhz, 4);
    CHECK_OFFSET(adc_settings_t, divider, 8);
    CHECK_OFFSET(adc_settings_t, bit12_low, 12);
    CHECK_OFFSET(adc_settings_t, testmode, 16);
    CHECK_OFFSET(adc_settings_t, upper_bits, 20);
    CHECK_OFFSET(adc_settings_t, sampling_mhz, 24);
    CHECK_OFFSET(adc_settings_t, resolution, 32);
    CHECK_OFFSET(adc_settings_t, chip_type, 36);
    CHECK_OFFSET(adc_settings_t, chip_mhz, 68);
    CHECK_OFFSET(adc_settings_t, reserved, 100);
    CHECK_OFFSET(adc_settings_t, clock0_mhz, 104);

    CHECK(sizeof(capture_info) == 120);
    CHECK_OFFSET(capture_info, status, 0);
    CHECK_OFFSET(capture_info, mask, 4);
    CHECK_OFFSET(capture_info, chnum, 8);
    CHECK_OFFSET(capture_info, length, 12);
    CHECK_OFFSET(capture_info, evnum, 16);
    CHECK_OFFSET(capture_info, count, 20);
    CHECK_OFFSET(capture_info, mode, 24);
    CHECK_OFFSET(capture_info, start_time, 32);
    CHECK_OFFSET(capture_info, end_time, 40);
    CHECK_OFFSET(capture_info, sampling_mhz, 48);
    CHECK_OFFSET(capture_info, clock_mhz, 56);
    CHECK_OFFSET(capture_info, divider, 60);
    CHECK_OFFSET(capture_info, bits, 64);
    CHECK_OFFSET(capture_info, gps_time, 68);
    CHECK_OFFSET(capture_info, gps_10ns, 72);
    CHECK_OFFSET(capture_info, gps_maxcount, 76);
    CHECK_OFFSET(capture_info, time48, 80);
    CHECK_OFFSET(capture_info, spare, 88);
    CHECK_OFFSET(capture_info, ev_pos, 100);
    CHECK_OFFSET(capture_info, ev_index, 104);
    CHECK_OFFSET(capture_info, spare2, 108);
    CHECK_OFFSET(capture_info, mem_base, 112);

    /* The word fields are two bytes apart and word8 at 28 directly follows word6 at 26, so there
       is no slot for a word7. */
    CHECK(sizeof(capture_event) == 40);
    CHECK_OFFSET(capture_event, index, 0);
    CHECK_OFFSET(capture_event, tag, 4);
    CHECK_OFFSET(capture_event, channel, 6);
    CHECK_OFFSET(capture_event, samples, 8);
    CHECK_OFFSET(capture_event, timestamp, 16);
    CHECK_OFFSET(capture_event, word5, 24);
    CHECK_OFFSET(capture_event, word6, 26);
    CHECK_OFFSET(capture_event, word8, 28);
    CHECK_OFFSET(capture_event, word9, 30);
    CHECK_OFFSET(capture_event, position, 32);

    /* Exported data, initial values. */
    CHECK(adc_settings.adcnum == 1);
    /* These values are read as the library starts with them, so the checks have to stay ahead of
       the hvx_open call below. */
    CHECK(adc_settings.clock_mhz == 100);
    CHECK(adc_settings.sampling_mhz == 0.0);
    CHECK(adc_settings.clock0_mhz == 80);
    CHECK(hvx_adc_maxch() == 8);
    CHECK(hvx_point2us(10) == -1.0);

    /* No interface open. */
    {
        /* The fill value 7 shows whether a read that returns 0 has touched the first byte of the
           buffer. */
        unsigned char buf[4] = {7, 7, 7, 7};
        CHECK(hvx_get_interface_type() == IF_NONE);
        /* Without an interface a register reads as 0, whereas the board-lost tests expect
           0xFFFFFFFF after a remote connection has failed. */
        CHECK(hvx_reg_read(REG_FPGA_VERSION) == 0);
        CHECK(hvx_reg_write(REG_TRIG, 1) == 0);
        CHECK(hvx_mem_read(0, 4, buf) == 0 && buf[0] == 7);
        CHECK(hvx_mem_vaddr(0x40) == (void *)0x40);
        CHECK(hvx_fpga_version() == 0);
        CHECK(hvx_firmware_version() == 0x02050101u);
        CHECK(hvx_firmware_date() == 0x20210503u);
        CHECK(hvx_remote_version() == 0xFFFFFFFFu);
    }
    hvx_set_error(ERR_BAD_ARG);
    CHECK(hvx_get_error() == ERR_BAD_ARG);
    CHECK(strcmp(hvx_error_tostr(hvx_get_error()), "ERR_BAD_ARG") == 0);
    hvx_disconnected_from_target(callback);
    hvx_regist_process_thread(callback);
    hvx_interrupt();
    /* The first call reports the interrupt and also clears it, so the second must return 0;
       swapping the two checks would fail both. */
    CHECK(is_crtlc_pushed() != 0);
    CHECK(is_crtlc_pushed() == 0);
    /* The open is expected to fail, yet the interface type still becomes IF_LOCAL, so hvx_close is
       called even after a failed open. */
    CHECK(hvx_open(IF_LOCAL, "127.0.0.1") == 0);
    CHECK(hvx_get_interface_type() == IF_LOCAL);
    hvx_close();

    /* The layout header as C: the worked example's footprint and block. */
    CHECK(hvx_layout_run_bytes(3, 300, 2, 18) == 256u * 3 * 2 * 3);
    /* The footprint above comes to 4608 bytes. The block offset counts from the start of the data
       area, so that start is added before comparing with 5504. */
    CHECK(hvx_layout_block_offset(3, 300, 1, 2, 2) + HVX_LAYOUT_DATA_START == 5504u);

    if (failures == 0) printf("C API: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
