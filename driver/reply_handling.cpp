// Judging the reply to the frame in flight: complete, retry or abandon the
// request, do the upkeep of its list, report one-shot reads to the host.
#include "driver/fatek_fb_series.h"
#include "protocol/decoders.h"
#include "protocol/encoders.h"
#include "protocol/frame.h"

#include <QMutexLocker>
#include <vector>

using namespace fatek;

namespace {

// Outcomes of the reply check, turned into result codes by ResultCode.
enum Outcome {
    Accepted,
    BadKind,
    NoReply,
    WrongLength,
    ForeignAccepted,
    ForeignBadKind,
    ForeignNoReply,
    ForeignWrongLength
};

// The same outcome for a request of another link.
Outcome Foreign(Outcome own) {
    return static_cast<Outcome>(own + ForeignAccepted);
}

int ResultCode(Outcome outcome, int ownerId) {
    const int k = (ownerId >= 0 && ownerId < ResultOwnerSpan) ? ownerId : 0;
    switch (outcome) {
    case Accepted:
        return ResultDone;
    case BadKind:
        return ResultBadKind + k;
    case NoReply:
        return ResultNoReply + k;
    case WrongLength:
        return ResultBadReply + k;
    case ForeignAccepted:
        return ResultForeignDone;
    case ForeignBadKind:
        return ResultForeignOffset + ResultBadKind + k;
    case ForeignNoReply:
        return ResultForeignOffset + ResultNoReply + k;
    case ForeignWrongLength:
        return ResultForeignOffset + ResultBadReply + k;
    }
    return ResultDone;
}

// 1: a read, decode the reply; 2: a write, accept it; 0: anything else fails.
int CheckResponseKind(const SendFrame &frame) {
    switch (frame.request.requestKind) {
    case RequestRead:
        return 1;
    case RequestWrite:
        return 2;
    default:
        return 0;
    }
}

} // namespace

void Fatek_FB_Series::CopyToResult(VarInfo &result, const VarInfo &entry) {
    CopyRequestFields(result, entry);
    result.payload.clear(); // the result never carries values
}

void Fatek_FB_Series::ReportOnceRead(int ownerId, int ownerItem, int status) {
    if (CallBack) CallBack(HostComInfo->callbackArg, ownerId, ownerItem, status);
}

// A one-shot request that lost a block is answered now, CallbackAbandoned, and
// its remaining blocks go: a request is never called back twice.
void Fatek_FB_Series::AbandonOnceRequest(const VarInfo &head, bool own) {
    if (own) ReportOnceRead(head.ownerId, head.ownerItem, CallbackAbandoned);
    Lists.OnceReadVarList.removeIf(
        [&](const VarInfo &e) { return e.ownerId == head.ownerId && e.ownerItem == head.ownerItem; });
}

void Fatek_FB_Series::ReportRefusedOnceReadsNow() {
    std::vector<std::pair<int32_t, int32_t>> refused;
    refused.swap(Lists.RefusedOnceReads);
    for (const auto &o : refused)
        ReportOnceRead(o.first, o.second, CallbackAbandoned);
}

// After an abandonment: the pending writes and one-shot reads go (only the
// failed station's when variables carry their own stations). Every own
// one-shot request that loses a block is called back once, CallbackAbandoned.
void Fatek_FB_Series::PurgePending(int station, bool byStation) {
    const auto hit = [&](const VarInfo &e) { return !byStation || e.station == station; };
    std::vector<std::pair<int, int>> lost;
    for (int i = 0; i < Lists.OnceReadVarList.size(); ++i) {
        const VarInfo &e = Lists.OnceReadVarList.at(i);
        if (!hit(e) || !IsOwn(e)) continue;
        const std::pair<int, int> owner(e.ownerId, e.ownerItem);
        bool seen = false;
        for (const auto &o : lost)
            seen = seen || o == owner;
        if (!seen) lost.push_back(owner);
    }
    // A request reported abandoned loses its blocks on other stations too,
    // or their completion would call it back a second time.
    const auto lostRequest = [&](const VarInfo &e) {
        for (const auto &o : lost)
            if (o.first == e.ownerId && o.second == e.ownerItem) return true;
        return false;
    };
    Lists.OnceReadVarList.removeIf([&](const VarInfo &e) { return hit(e) || lostRequest(e); });
    Lists.WriteVarList.removeIf(hit);
    for (const auto &o : lost)
        ReportOnceRead(o.first, o.second, CallbackAbandoned);
}

// 1. Judging: what the reply to the head frame means, from the frame and
// the reply alone (no lock: the send queue is the exchange thread's).
FATEKFB_ALWAYS_INLINE Fatek_FB_Series::Verdict Fatek_FB_Series::JudgeReply(const QByteArray &reply,
                                                                           int receivedLength) const {
    const SendFrame &frame = Exchange.SendFrameList.head();
    Verdict v;
    v.own = IsOwn(frame.request);
    // The PLC refuses the request: an answer, whatever length was expected.
    const FrameFormatOps &format = *Exchange.InFlightFormat;
    v.refused = format.isRefusal(frame.frameBytes, reply, receivedLength);
    Outcome outcome;
    if (v.refused) {
        outcome = WrongLength;
    } else if (receivedLength == 0 && frame.replyLength != 0) {
        outcome = NoReply;
    } else if (frame.replyLength != receivedLength && frame.replyLength != -1) {
        outcome = WrongLength;
    } else if (receivedLength > 0 && !format.isSound(frame.frameBytes, reply, receivedLength)) {
        // Corrupted, misaddressed or an error answer from the PLC: nothing
        // of it is stored, and it counts as a reply of the wrong length.
        outcome = WrongLength;
    } else {
        const int kind = CheckResponseKind(frame);
        outcome = kind == 0 ? BadKind : Accepted;
        v.store = v.own && kind == 1;
    }
    v.accepted = outcome == Accepted;
    v.code = ResultCode(v.own ? outcome : Foreign(outcome), frame.request.ownerId);
    return v;
}

// 2. Storing: the values of an own read reply go into the image.
FATEKFB_ALWAYS_INLINE void Fatek_FB_Series::StoreReply(const QByteArray &reply) {
    const ReadReply values = DecodeReadReply(Exchange.SendFrameList.head(), reply);
    Image.Lock()->StoreValues(values, HostComInfo->perVarStation != 0);
}

// 2b. A write's values in the image: a write the PLC refuses is taken
// back where nothing else has stored since; one it accepts is stored now
// if building its frame did not store it (the link was down then).
void Fatek_FB_Series::SettleWriteImage(const Verdict &v) {
    if (v.refused && Exchange.InFlightStored) {
        Image.Lock()->TakeBack(Exchange.InFlightUndo, HostComInfo->perVarStation != 0);
        Exchange.InFlightStored = false;
    } else if (v.accepted && v.code == ResultDone && !Exchange.InFlightStored) {
        WriteLocalRegister(Exchange.SendFrameList.head().request);
        Exchange.InFlightStored = true;
    }
}

// 3. Settling the frame: done, kept for another transmission, or abandoned
// with the rest of the send queue. Touches the send queue, the link state
// and the host's frame and retry counters, no list.
FATEKFB_ALWAYS_INLINE Fatek_FB_Series::Settled Fatek_FB_Series::SettleFrame(const Verdict &v) {
    ComInfo &info = *HostComInfo;
    if (v.refused) {
        // The request ends here: asking again gets the same answer, and the
        // link itself is sound, so nothing else is dropped.
        CommFailed.store(0, std::memory_order_relaxed);
        Exchange.SpareFrame = Exchange.SendFrameList.takeHead();
        info.retryCount = 0;
        return Settled::RequestDone;
    }
    if (v.accepted) {
        // The frame is done; the request too, unless more frames of it are
        // outstanding.
        CommFailed.store(0, std::memory_order_relaxed);
        Exchange.SpareFrame = Exchange.SendFrameList.takeHead();
        info.retryCount = 0; // retryLimit bounds the consecutive failures of one request
        ++info.framesDone;
        return info.framesDone < info.frameCount ? Settled::MoreFrames : Settled::RequestDone;
    }
    // Failure: retry while the limit allows, else abandon.
    CommFailed.store(1, std::memory_order_relaxed);
    ++info.retryCount;
    if (info.retryCount <= info.retryLimit) return Settled::Retry;
    info.retryCount = 0;
    Exchange.SendFrameList.clear();
    return Settled::RequestDone;
}

// 4. Advancing the lists, ListLock held: the cycle count, the entry the
// request came from, and after an abandonment the purge. A refused request
// counts as served for the cycle.
FATEKFB_ALWAYS_INLINE void Fatek_FB_Series::AdvanceListsLocked(const Verdict &v) {
    ComInfo &info = *HostComInfo;
    const bool abandoned = CommFailed.load(std::memory_order_relaxed) != 0;
    if (abandoned) {
        Lists.CycleCounter = 0;
        info.cycleDone = 0;
    } else if (info.cycleDone == 0 && v.own) {
        if (++Lists.CycleCounter > Lists.ReadVarList.size()) {
            Lists.CycleCounter = 0;
            info.cycleDone = 1;
        }
    }

    switch (Lists.ListSelector) {
    case SelectWriteList:
        if (!Lists.WriteVarList.empty()) {
            CopyToResult(Lists.ResultVarInfo, Lists.WriteVarList.head());
            Lists.WriteVarList.removeHead();
        }
        break;
    case SelectOnceReadList:
        if (!Lists.OnceReadVarList.empty()) {
            const VarInfo &head = Lists.OnceReadVarList.head();
            CopyToResult(Lists.ResultVarInfo, head);
            if (abandoned || v.refused) {
                const VarInfo copy = head;
                Lists.OnceReadVarList.removeHead();
                AbandonOnceRequest(copy, v.own);
            } else {
                bool more = false;
                for (int i = 1; i < Lists.OnceReadVarList.size() && !more; ++i) {
                    const VarInfo &e = Lists.OnceReadVarList.at(i);
                    more = e.ownerId == head.ownerId && e.ownerItem == head.ownerItem;
                }
                const int id = head.ownerId, item = head.ownerItem;
                Lists.OnceReadVarList.removeHead();
                if (!more && v.own) ReportOnceRead(id, item, CallbackDone);
            }
        }
        break;
    case SelectReadList:
        if (!Lists.ReadVarList.empty()) {
            CopyToResult(Lists.ResultVarInfo, Lists.ReadVarList.head());
            Lists.ReadVarList.rotateHead();
        }
        break;
    default:
        break;
    }

    if (abandoned) PurgePending(Lists.ResultVarInfo.station, info.perVarStation != 0);
}

// 5. Reporting, ListLock held: the callbacks owed to unqueued one-shot
// requests, and the result code. ResultVarInfo is written only here and in
// AdvanceListsLocked, both under ListLock.
FATEKFB_ALWAYS_INLINE VarInfo *Fatek_FB_Series::ReportLocked(int code) {
    if (HostComInfo) ReportRefusedOnceReads();
    Lists.ResultVarInfo.resultCode = code;
    return &Lists.ResultVarInfo;
}

VarInfo *Fatek_FB_Series::DataCom(const QByteArray &reply, int receivedLength) {
    if (!HostComInfo || Exchange.SendFrameList.empty()) {
        QMutexLocker lock(&ListLock);
        return ReportLocked(ResultDone);
    }
    const Verdict verdict = JudgeReply(reply, receivedLength);
    if (verdict.store) StoreReply(reply);
    if (Exchange.InFlightWrite) SettleWriteImage(verdict);
    const Settled settled = SettleFrame(verdict);

    QMutexLocker lock(&ListLock);
    switch (settled) {
    case Settled::MoreFrames:
        return ReportLocked(verdict.code);
    case Settled::Retry:
        Lists.CycleCounter = 0;
        HostComInfo->cycleDone = 0;
        return ReportLocked(ResultRetry);
    case Settled::RequestDone:
        break;
    }
    AdvanceListsLocked(verdict);
    return ReportLocked(verdict.code);
}
