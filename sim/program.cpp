/*
 * Advances a station's demo registers and contacts by one 10 ms scan, with the blink phase and
 * Y0's last state carried between calls in the station memory.
 */
#include "program.h"

namespace fbsim {

void Scan(StationMemory &m) {
    // A failed lookup counts as disabled, so the point is left alone.
    auto settable = [&](Area a, int n) {
        bool d = true;
        return m.GetDisabled(a, n, d) && !d;
    };
    uint16_t scans = 0;
    if (m.Get16(Area::D, 0, scans)) m.Set16(Area::D, 0, uint16_t(scans + 1));
    uint32_t c32 = 0;
    if (m.GetCounter(200, c32)) m.SetCounter(200, c32 + 1);

    m.blinkMs += ScanMs;
    bool y0 = false;
    m.GetPoint(Area::Y, 0, y0);
    if (m.blinkMs >= 500) {
        // Subtracting keeps any remainder, and the phase runs on even while Y0 is disabled.
        m.blinkMs -= 500;
        if (settable(Area::Y, 0)) {
            y0 = !y0;
            m.SetPoint(Area::Y, 0, y0);
        }
    }

    // Timer 0: 10 ms ticks; contact on from 100 ticks, restart at 200.
    uint16_t rt = 0;
    if (m.Get16(Area::RT, 0, rt)) {
        rt = rt + 1 >= 200 ? 0 : uint16_t(rt + 1);
        m.Set16(Area::RT, 0, rt);
        if (settable(Area::T, 0)) m.SetPoint(Area::T, 0, rt >= 100);
    }

    // Counter 0: rising edges of Y0, contact on at 10, next edge restarts.
    if (y0 && !m.lastBlink) {
        uint16_t rc = 0;
        if (m.Get16(Area::RC, 0, rc)) {
            rc = rc >= 10 ? 0 : uint16_t(rc + 1);
            m.Set16(Area::RC, 0, rc);
            if (settable(Area::C, 0)) m.SetPoint(Area::C, 0, rc >= 10);
        }
    }
    // Updated on every scan, so a Y0 that stays on counts once.
    m.lastBlink = y0;
}

} // namespace fbsim
