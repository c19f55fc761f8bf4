// FPGA on-chip sensors: raw codes converted with the sensor transfer
// functions (full scale 4096).
#include "hvx.h"

namespace {

double supply_volts(int reg) {
    const double code = hvx_reg_read(reg);
    return code / 4096 * 3.0;
}

}  // namespace

extern "C" {

HVX_API double hvx_xadc_tempe(void) {
    const double code = hvx_reg_read(REG_XADC_TEMP);
    return code * 503.975 / 4096 - 273.15;
}

HVX_API double hvx_xadc_vccint(void) { return supply_volts(REG_XADC_VCCINT); }
HVX_API double hvx_xadc_vccaux(void) { return supply_volts(REG_XADC_VCCAUX); }
HVX_API double hvx_xadc_vccddro(void) { return supply_volts(REG_XADC_VCCDDRO); }

}  // extern "C"
