// ADC serial access, chip discovery, register dump, calibration status and
// live values. Every board access goes through hvx_reg_read/hvx_reg_write.
#include "adc/serial.h"

#include <cstdint>
#include <cstring>

#include "adc/settings.h"
#include "core/console.h"
#include "hvx.h"
#include "platform/platform.h"

namespace hvx::adc {

namespace {

// Bits 30 and 31 of the control word start a read or a write. In the data word, bit 31 is the
// strobe instead.
constexpr std::uint32_t spi_start_read = 0x40000000u;
constexpr std::uint32_t spi_start_write = 0x80000000u;
constexpr std::uint32_t spi_data_strobe = 0x80000000u;
constexpr std::uint32_t spi_busy = 0x2000u;
// A port that stays busy costs eight polls, each followed by a 1 ms sleep, before the read gives
// up.
constexpr int spi_polls = 8;
constexpr unsigned all_chips = 0xFF;
constexpr int chip_positions = 8;
// Bytes per chip in the device_type text, terminator included, so a row holds at most 31
// characters.
constexpr std::size_t row_size = 32;

struct AdcRegInfo {
    std::uint16_t address;
    char name[64];
};

// The chip registers of the dump, in the order they are printed.
const AdcRegInfo adc_reg_info[26] = {
    {0x00, "SPI port configuration"},
    {0x01, "Chip ID (global)"},
    {0x02, "Chip grade (global)"},
    {0x04, "Device Index 2"},
    {0x05, "Device Index 1"},
    {0xFF, "Transfer"},
    {0x08, "Power modes (global)"},
    {0x09, "Clock (global)"},
    {0x0B, "Clock divide(global)"},
    {0x0C, "Enhancement control"},
    {0x0D, "Test mode (local except for PN sequence resets)"},
    {0x10, "Offset adjust (local)"},
    {0x14, "Output mode"},
    {0x15, "Output adjust"},
    {0x16, "Output phase"},
    {0x18, "VREF"},
    {0x19, "USER_PATT1_LSB (global)"},
    {0x1A, "USER_PATT1_MSB (global)"},
    {0x1B, "USER_PATT2_LSB (global)"},
    {0x1C, "USER_PATT2_MSB (global)"},
    {0x21, "Serial control (global)"},
    {0x22, "Serial channel status (local)"},
    {0x100, "Resolution/ sample rate override"},
    {0x101, "User I/O Control 2"},
    {0x102, "User I/O Control 3"},
    {0x109, "Sync"},
};

// Chip identification answered in chip register 0x00 by every supported chip.
constexpr unsigned short spi_config_id = 0x18;

// Maps the chip ID to the type code that chip_name turns into text. 0 means no supported chip: it
// is not counted and its row reads "none".
int chip_type_of(unsigned short chip_id) {
    switch (chip_id) {
    case 0x90: return 1;  // AD9633
    case 0x8F: return 2;  // AD9253
    case 0xB5: return 3;  // AD9653
    default: return 0;
    }
}

// The low four bits are ignored: 0x63 >> 4 is 6, which gives 125. An unlisted grade gives 0.
int chip_mhz_of(unsigned short grade_reg) {
    switch (grade_reg >> 4) {
    case 4: return 80;
    case 5: return 105;
    case 6: return 125;
    default: return 0;
    }
}

const char *chip_name(int type) {
    switch (type) {
    case 1: return "AD9633(12bit) ";
    case 2: return "AD9253(14bit) ";
    case 3: return "AD9653(16bit) ";
    default: return nullptr;
    }
}

// Bounded append of text to a NUL-terminated row of row_size bytes.
void row_append(char *row, const char *text) {
    // The row must already be terminated within its 32 bytes, or the subtraction below would wrap.
    // With 20 characters used, at most 11 more are copied and the rest is cut off.
    std::size_t used = std::strlen(row);
    std::size_t n = std::strlen(text);
    if (n > row_size - 1 - used) n = row_size - 1 - used;
    std::memcpy(row + used, text, n);
    row[used + n] = '\0';
}

}  // namespace

int adc_spi_read(int address, unsigned short *out) {
    const std::uint32_t a = std::uint32_t(address);
    // A start pulse on bit 30.
    hvx_reg_write(REG_SPI_CTRL, a | spi_start_read);
    // Writing the address again without the start bit ends the pulse. The busy flag is polled only
    // after that.
    hvx_reg_write(REG_SPI_CTRL, a);
    bool idle = false;
    for (int i = 0; i < spi_polls; ++i) {
        if ((hvx_reg_read(REG_SPI_CTRL) & spi_busy) == 0) {
            idle = true;
            break;
        }
        platform::sleep_ms(1);
    }
    if (!idle) return 0;
    if (out) *out = static_cast<unsigned short>(hvx_reg_read(REG_SPI_DATA) & 0xFFFFu);
    return 1;
}

void adc_spi_write(int address, unsigned short value) {
    const std::uint32_t a = std::uint32_t(address);
    const std::uint32_t v = value;
    // The data word is strobed in before the control pulse, so the value is in place when the
    // write starts.
    hvx_reg_write(REG_SPI_DATA, v | spi_data_strobe);
    hvx_reg_write(REG_SPI_DATA, v);
    hvx_reg_write(REG_SPI_CTRL, a | spi_start_write);
    hvx_reg_write(REG_SPI_CTRL, a);
}

}  // namespace hvx::adc

using namespace hvx;

extern "C" {

HVX_API unsigned short hvx_adc_regrd(unsigned short address) {
    // A chip that never answers leaves no data; 0xFFFF cannot be an 8-bit
    // chip register value, so it marks "no answer" instead of stack garbage.
    unsigned short data = 0xFFFF;
    hvx_reg_write(REG_SPI_CS, adc::all_chips);
    adc::adc_spi_read(address, &data);
    return data;
}

HVX_API void hvx_adc_regwr(unsigned short address, unsigned char value) {
    hvx_reg_write(REG_SPI_CS, adc::all_chips);
    adc::adc_spi_write(address, value);
    // adc_spi_write does not wait for the port, so this pause gives the transfer time before the
    // caller's next access.
    platform::sleep_ms(1);
}

// Probes the eight chip positions one at a time, stores type and speed in adc_settings, then
// builds the text from those stored values. device_type must have room for 8 * 32 = 256 bytes;
// adcnum may be null.
HVX_API void hvx_adc_enumerate(int *adcnum, char *device_type) {
    int count = 0;
    // Reloads the clock, divider and chip count but leaves chip_type and chip_mhz alone, so a
    // position skipped below keeps its earlier entry.
    adc::adc_load_settings();
    for (int n = 0; n < adc::chip_positions; ++n) {
        // Selects a single chip, for example mask 0x04 for position 2, so that the replies belong
        // to that position only. The mask of the last position stays set afterwards.
        hvx_reg_write(REG_SPI_CS, 1u << n);
        unsigned short reg0 = 0, reg1 = 0, reg2 = 0;
        if (!adc::adc_spi_read(0x00, &reg0)) continue;  // busy: keep what an earlier run found
        // Unanswered reads of these two leave 0: no chip ID, no grade.
        adc::adc_spi_read(0x01, &reg1);
        adc::adc_spi_read(0x02, &reg2);
        if (reg0 != adc::spi_config_id) {
            adc_settings.chip_type[n] = 0;
            continue;
        }
        adc_settings.chip_type[n] = adc::chip_type_of(reg1);
        if (adc_settings.chip_type[n] != 0) ++count;
        adc_settings.chip_mhz[n] = adc::chip_mhz_of(reg2);
    }
    // Counts only chips identified in this run. A position skipped as busy is left out, although
    // its row can still name a chip found earlier.
    if (adcnum) *adcnum = count;
    for (int n = 0; n < adc::chip_positions; ++n) {
        char tmp[10];
        core::bounded_format(tmp, sizeof tmp, "%3dMHz", adc_settings.chip_mhz[n]);
        char *row = device_type + n * adc::row_size;
        // row_append looks for the terminator, so the row must be made an empty string first.
        row[0] = '\0';
        if (const char *name = adc::chip_name(adc_settings.chip_type[n])) {
            adc::row_append(row, name);
            adc::row_append(row, tmp);
        } else {
            adc::row_append(row, "none");
        }
    }
}

HVX_API void hvx_adc_getinfo(int *info) {
    int count = 0;
    char device_type[adc::chip_positions * adc::row_size];
    // Called for its reload of adc_settings, from which the two values below come. The count and
    // the text are discarded.
    hvx_adc_enumerate(&count, device_type);
    info[0] = adc_settings.clock_mhz;
    info[1] = adc_settings.divider;
}

HVX_API void hvx_adc_regdump(void) {
    hvx_reg_write(REG_SPI_CS, adc::all_chips);
    for (const auto &row : adc::adc_reg_info) {
        unsigned short data = 0;
        // The first register that gets no answer ends the whole dump, so the remaining rows do not
        // each wait out the polls.
        if (!adc::adc_spi_read(row.address, &data)) {
            core::console_printf("No response from ADCREG.\r\n");
            return;
        }
        core::console_printf("ADCReg(0x%3X) = %02X  %s\r\n", unsigned(row.address), unsigned(data),
                             row.name);
    }
}

HVX_API void hvx_adc_calstat(void) {
    // The chip count as last reloaded; channel numbers here start at 0.
    const int chips = adc_settings.adcnum;
    for (int p = 0; p < chips; ++p) {
        // One status register covers two chips, the even one in the low 16 bits and the odd one in
        // the high 16. Chip 3 is in the upper half of REG_CAL_STATUS + 1 and prints as CH24 to
        // CH31.
        std::uint32_t stat = hvx_reg_read(REG_CAL_STATUS + p / 2);
        if (p % 2) stat >>= 16;
        for (int k = 0; k < 8; ++k) {
            core::console_printf("CH%d ", p * 8 + k);
            // Each channel has two status bits, lowest channel first, and both must be set for OK;
            // 01 and 10 print NG.
            core::console_printf((stat & 3u) == 3u ? "OK " : "NG ");
            core::console_printf("\n");
            stat >>= 2;
        }
    }
}

HVX_API int hvx_adc_val(int channel) {
    // Channels count from 1 here, and the limit is the cached chip count times 8: two chips allow
    // 1 to 16, and a count of 0 refuses every channel.
    if (channel <= 0 || channel > hvx_adc_maxch()) {
        hvx_set_error(ERR_BAD_ARG);
        return -2;
    }
    // The select register counts from 0, and it must be written before the value is read.
    hvx_reg_write(REG_CH_SELECT, unsigned(channel - 1));
    return int(hvx_reg_read(REG_ADC_VALUE));
}

}  // extern "C"
