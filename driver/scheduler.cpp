// Choosing the next request: writes first (at most five in a row), then
// one-shot reads (at most five), then one cyclic read, which resets both
// bursts. The chosen entry stays at the head of its list until DataCom has
// handled the reply.
#include "driver/fatek_fb_series.h"

#include <QMutexLocker>

using namespace fatek;

namespace {
constexpr int kBurstLimit = 4; // a burst list is served while its counter is at most 4
}

bool Fatek_FB_Series::QueueFrame(const VarInfo &entry, bool write) {
    ComInfo &info = *HostComInfo;
    std::unique_ptr<SendFrame> frame =
        Exchange.SpareFrame ? std::move(Exchange.SpareFrame) : std::make_unique<SendFrame>();
    const FrameFormatOps &format = FrameFormatFor(info.forwardMode);
    const bool built = (write ? format.encodeWrite : format.encodeRead)(entry, *frame);

    if (built) {
        Exchange.InFlightFormat = &format;
        Exchange.SendFrameList.append(std::move(frame));
        // Every request goes out as one frame; a forwarding write leaves the
        // host's frame counters as they are.
        if (!(write && format.writeKeepsFrameCounters)) {
            info.framesDone = 0;
            info.frameCount = 1;
        }
    } else {
        Exchange.SpareFrame = std::move(frame);
    }

    // A written value reaches the image when its frame is built: always for
    // forwarding frames, for Fatek frames only while the link is healthy
    // (while it is down SetRegisterData has stored it already). What it
    // replaces is kept with the frame, for a refusal to take it back.
    Exchange.InFlightWrite = write;
    Exchange.InFlightStored =
        write && (format.writeStoredOnFailedLink || !CommFailed.load(std::memory_order_relaxed));
    if (Exchange.InFlightStored)
        Image.Lock()->WriteRecorded(entry, info.perVarStation != 0, Exchange.InFlightUndo);
    return built;
}

SendFrame *Fatek_FB_Series::ComCommunication() {
    if (!HostComInfo) return nullptr;
    QMutexLocker lock(&ListLock);
    ReportRefusedOnceReads();
    if (Exchange.SendFrameList.empty()) {
        for (;;) {
            if (!Lists.WriteVarList.empty() && Lists.WriteBurst <= kBurstLimit) {
                Lists.ListSelector = SelectWriteList;
                const bool built = QueueFrame(Lists.WriteVarList.head(), true);
                ++Lists.WriteBurst;
                if (built) break;
                // No frame exists for this entry (X, T, C or an unknown
                // area): it leaves the list instead of stalling it.
                Lists.WriteVarList.removeHead();
                continue;
            }
            if (!Lists.OnceReadVarList.empty() && Lists.OnceBurst <= kBurstLimit) {
                Lists.ListSelector = SelectOnceReadList;
                const bool built = QueueFrame(Lists.OnceReadVarList.head(), false);
                ++Lists.OnceBurst;
                if (built) break;
                const VarInfo head = Lists.OnceReadVarList.head();
                Lists.OnceReadVarList.removeHead();
                AbandonOnceRequest(head, IsOwn(head));
                continue;
            }
            if (!Lists.ReadVarList.empty()) {
                Lists.ListSelector = SelectReadList;
                const bool built = QueueFrame(Lists.ReadVarList.head(), false);
                Lists.WriteBurst = Lists.OnceBurst = 0;
                if (built) break;
                Lists.ReadVarList.removeHead();
                continue;
            }
            // Nothing was served.
            Lists.WriteBurst = Lists.OnceBurst = 0;
            HostComInfo->cycleDone = 1;
            break;
        }
        if (Exchange.SendFrameList.empty()) return nullptr;
    }
    return &Exchange.SendFrameList.head();
}
