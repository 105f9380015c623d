// The inside of a driver object, for tests and fuzz checks that inspect
// its lists, counters and image or set them up directly. The driver itself
// and the exports never use it.
#ifndef FATEKFB_DRIVER_INTERNALS_H
#define FATEKFB_DRIVER_INTERNALS_H

#include "driver/fatek_fb_series.h"

namespace fatek {

struct DriverInternals {
    explicit DriverInternals(Fatek_FB_Series &d)
        : ReadVarList(d.Lists.ReadVarList), WriteVarList(d.Lists.WriteVarList),
          OnceReadVarList(d.Lists.OnceReadVarList), SendFrameList(d.Exchange.SendFrameList),
          ListLock(d.ListLock), ImageLock(d.Image.ImageLock), ListSelector(d.Lists.ListSelector),
          WriteBurst(d.Lists.WriteBurst), OnceBurst(d.Lists.OnceBurst), CycleCounter(d.Lists.CycleCounter),
          CommFailed(d.CommFailed), LocalRegister(d.Image.LocalRegister),
          RefusedOnceReads(d.Lists.RefusedOnceReads), ResultVarInfo(d.Lists.ResultVarInfo), driver_(d) {}

    // Guarded by ListLock.
    RecordList<VarInfo> &ReadVarList;
    RecordList<VarInfo> &WriteVarList;
    RecordList<VarInfo> &OnceReadVarList;
    // The exchange thread's own.
    RecordList<SendFrame> &SendFrameList;
    QMutex &ListLock;
    QMutex &ImageLock;
    int32_t &ListSelector;
    int32_t &WriteBurst;
    int32_t &OnceBurst;
    int32_t &CycleCounter;
    std::atomic<uint8_t> &CommFailed;
    // Guarded by ImageLock; a test that runs no other thread may read it
    // without the lock.
    RegisterImage &LocalRegister;
    std::vector<std::pair<int32_t, int32_t>> &RefusedOnceReads;
    VarInfo &ResultVarInfo;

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
