// GPS time registers and the board's 48-bit time counter.
#include <cstdint>

#include "hvx.h"

extern "C" {

HVX_API int hvx_gps_time(int *gps_time, int *gps_10ns, int *gps_maxcount) {
    // Only the registers asked for are read, in this order.
    if (gps_time) *gps_time = int(hvx_reg_read(REG_GPS_TIME));
    if (gps_10ns) *gps_10ns = int(hvx_reg_read(REG_GPS_10NS));
    if (gps_maxcount) *gps_maxcount = int(hvx_reg_read(REG_GPS_MAXCOUNT));
    return 1;
}

HVX_API int hvx_gps_settime(long long t) {
    return hvx_reg_write(REG_GPS_SET, static_cast<unsigned>(std::uint64_t(t) & 0xFFFFFFFFu));
}

HVX_API unsigned long long hvx_time48(void) {
    // The part select is written before each read of REG_TIME48; after the
    // call it stays at 5 (high part).
    hvx_reg_write(REG_TIME48, 0);
    hvx_reg_write(REG_TIME48, 1);
    const std::uint64_t low = hvx_reg_read(REG_TIME48);
    hvx_reg_write(REG_TIME48, 3);
    const std::uint64_t middle = hvx_reg_read(REG_TIME48);
    hvx_reg_write(REG_TIME48, 5);
    const std::uint64_t high = hvx_reg_read(REG_TIME48);
    // The parts are not masked: a part wider than 16 bits overlaps its neighbour.
    return (high << 32) | (middle << 16) | low;
}

}  // extern "C"
