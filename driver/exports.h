// Which driver object the exports work on. The host only ever sees the
// library's own; inside the process (tests, fuzzing) a caller can lend the
// exports an object of its own and take it back. Not exported.
#ifndef FATEKFB_DRIVER_EXPORTS_H
#define FATEKFB_DRIVER_EXPORTS_H

#include "driver/fatek_fb_series.h"

namespace fatek {

// The exports work on `driver` from now on, or on the library's own object
// again for null. Returns the object lent before (null for the library's
// own). Call it while no other thread uses the exports.
Fatek_FB_Series *UseDriver(Fatek_FB_Series *driver);

} // namespace fatek

#endif
