// The inside of a driver object, for tests and fuzz checks that inspect
// its lists, counters and image or set them up directly. The driver itself
// and the exports never use it.
#ifndef FATEKFB_DRIVER_INTERNALS_H
#define FATEKFB_DRIVER_INTERNALS_H

#include "driver/fatek_fb_series.h"

namespace fatek {

struct DriverInternals {
    explicit DriverInternals(Fatek_FB_Series &d)
        : ReadVarList(d.ReadVarList), WriteVarList(d.WriteVarList), OnceReadVarList(d.OnceReadVarList),
          SendFrameList(d.SendFrameList), ListLock(d.ListLock), ImageLock(d.ImageLock),
          ListSelector(d.ListSelector), WriteBurst(d.WriteBurst), OnceBurst(d.OnceBurst),
          CycleCounter(d.CycleCounter), CommFailed(d.CommFailed), LocalRegister(d.LocalRegister),
          RefusedOnceReads(d.RefusedOnceReads), driver_(d) {}

    RecordList<VarInfo> &ReadVarList;
    RecordList<VarInfo> &WriteVarList;
    RecordList<VarInfo> &OnceReadVarList;
    RecordList<SendFrame> &SendFrameList;
    QMutex &ListLock;
    QMutex &ImageLock;
    int32_t &ListSelector;
    int32_t &WriteBurst;
    int32_t &OnceBurst;
    int32_t &CycleCounter;
    std::atomic<uint8_t> &CommFailed;
    RegisterImage &LocalRegister;
    std::vector<std::pair<int32_t, int32_t>> &RefusedOnceReads;

    void WriteLocalRegister(const VarInfo &request) { driver_.WriteLocalRegister(request); }

private:
    Fatek_FB_Series &driver_;
};

inline DriverInternals Inside(Fatek_FB_Series &d) {
    return DriverInternals(d);
}
// For inspection through a const object; the caller only reads.
inline DriverInternals Inside(const Fatek_FB_Series &d) {
    return DriverInternals(const_cast<Fatek_FB_Series &>(d));
}

} // namespace fatek

#endif
