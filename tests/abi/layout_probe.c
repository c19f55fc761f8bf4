/* Prints the size of every public record and the offset and size of each of
 * its fields, one per line, as this compiler lays them out:
 *     capture_info 120
 *     capture_info.status 0 4
 * abi_compare.py compares the lines with the layout the header declares and
 * with the other Windows architecture's. */
#include <stddef.h>
#include <stdio.h>

#include "hvx.h"

#define RECORD(type) printf("%s %u\n", #type, (unsigned)sizeof(type))
#define FIELD(type, field) \
    printf("%s.%s %u %u\n", #type, #field, (unsigned)offsetof(type, field), (unsigned)sizeof(((type *)0)->field))

int main(void) {
    RECORD(adc_settings_t);
    FIELD(adc_settings_t, adcnum);
    FIELD(adc_settings_t, clock_mhz);
    FIELD(adc_settings_t, divider);
    FIELD(adc_settings_t, bit12_low);
    FIELD(adc_settings_t, testmode);
    FIELD(adc_settings_t, upper_bits);
    FIELD(adc_settings_t, sampling_mhz);
    FIELD(adc_settings_t, resolution);
    FIELD(adc_settings_t, chip_type);
    FIELD(adc_settings_t, chip_mhz);
    FIELD(adc_settings_t, reserved);
    FIELD(adc_settings_t, clock0_mhz);

    RECORD(mem_table_item);
    FIELD(mem_table_item, addr);
    FIELD(mem_table_item, size);

    RECORD(capture_info);
    FIELD(capture_info, status);
    FIELD(capture_info, mask);
    FIELD(capture_info, chnum);
    FIELD(capture_info, length);
    FIELD(capture_info, evnum);
    FIELD(capture_info, count);
    FIELD(capture_info, mode);
    FIELD(capture_info, start_time);
    FIELD(capture_info, end_time);
    FIELD(capture_info, sampling_mhz);
    FIELD(capture_info, clock_mhz);
    FIELD(capture_info, divider);
    FIELD(capture_info, bits);
    FIELD(capture_info, gps_time);
    FIELD(capture_info, gps_10ns);
    FIELD(capture_info, gps_maxcount);
    FIELD(capture_info, time48);
    FIELD(capture_info, spare);
    FIELD(capture_info, ev_pos);
    FIELD(capture_info, ev_index);
    FIELD(capture_info, spare2);
    FIELD(capture_info, mem_base);

    RECORD(capture_event);
    FIELD(capture_event, index);
    FIELD(capture_event, tag);
    FIELD(capture_event, channel);
    FIELD(capture_event, samples);
    FIELD(capture_event, timestamp);
    FIELD(capture_event, word5);
    FIELD(capture_event, word6);
    FIELD(capture_event, word8);
    FIELD(capture_event, word9);
    FIELD(capture_event, position);
    return 0;
}
