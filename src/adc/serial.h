// The ADC chips' serial configuration port as three board registers
// (chip-select mask, address/control with busy flag, data).
#pragma once

namespace hvx::adc {

// Reads one chip register from the chips selected in REG_SPI_CS. Returns 1
// and stores the 16-bit data through out (when not null) once the port is
// idle; returns 0 and leaves *out untouched when the port stays busy for
// all eight polls.
int adc_spi_read(int address, unsigned short *out);

// Writes one chip register of the selected chips; no wait, no result.
void adc_spi_write(int address, unsigned short value);

}  // namespace hvx::adc
