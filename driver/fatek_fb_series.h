// The driver object: the request lists, the send queue, the register image
// and the exchange state. The exports work on one instance per loaded
// library; any number of others can be constructed and destroyed freely
// (tests own one each).
#ifndef FATEKFB_DRIVER_FATEK_FB_SERIES_H
#define FATEKFB_DRIVER_FATEK_FB_SERIES_H

#include "fatekfb.h"
#include "image/register_image.h"
#include "lists/list_ops.h"
#include "lists/record_list.h"
#include "protocol/frame_format.h"

#include <QMutex>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

// Values of ListSelector: the list the request in flight was taken from.
enum : int32_t { SelectReadList = 0, SelectWriteList = 1, SelectOnceReadList = 2, SelectNone = 100 };

namespace fatek {
struct DriverInternals;
}

class Fatek_FB_Series {
public:
    FATEKFB_EXPORT Fatek_FB_Series();
    FATEKFB_EXPORT ~Fatek_FB_Series();
    Fatek_FB_Series(const Fatek_FB_Series &) = delete;
    Fatek_FB_Series &operator=(const Fatek_FB_Series &) = delete;

    // --- operations behind the exports ---
    int AddListReadVar(const VarInfo &entry);
    int AddListWriteVar(const VarInfo &entry, int direct);
    int AddListOnceReadVar(VarInfo &entry, int direct);
    int ReCreatReadVarList(const QList<ReadVarItem> &items);
    SendFrame *ComCommunication();
    VarInfo *DataCom(const QByteArray &reply, int receivedLength);
    int GetRegisterData(int areaType, const QString &addressText, int station, QByteArray &data, int count);
    int SetRegisterData(const QString &varName, int areaType, const QString &addressText, int station,
                        const QByteArray &data, int count, int ownerId, int ownerItem);
    // The result record DataCom hands out: its address never changes, its
    // fields are written under ListLock only.
    VarInfo *ResultRecord() { return &Lists.ResultVarInfo; }

    // --- what the host sets through the exports: its ComInfo record and
    // its callback. ---
    ComInfo *HostComInfo = nullptr;
    CallBackFunc CallBack = nullptr;
    int32_t CallBackValue = 0;

private:
    // Everything ListLock guards, touched only with it held, by host
    // threads and the exchange thread alike: the three request lists, the
    // list the request in flight came from, the burst and cycle counters,
    // the result record DataCom hands out, and the own one-shot requests
    // that could not be queued (called back CallbackAbandoned on the
    // exchange thread).
    struct ListState {
        fatek::RecordList<VarInfo> ReadVarList;
        fatek::RecordList<VarInfo> WriteVarList;
        fatek::RecordList<VarInfo> OnceReadVarList;
        int32_t ListSelector = SelectNone;
        int32_t WriteBurst = 0;
        int32_t OnceBurst = 0;
        int32_t CycleCounter = 0;
        VarInfo ResultVarInfo;
        std::vector<std::pair<int32_t, int32_t>> RefusedOnceReads;
    };
    QMutex ListLock;
    ListState Lists;

    // The register image (bit, word and counter areas and the per-station
    // table), reached only through Lock(), which holds ImageLock for as
    // long as the handle lives. Lock order: ListLock, then ImageLock.
    class GuardedImage {
    public:
        class Held {
        public:
            explicit Held(GuardedImage &g) : lock_(&g.ImageLock), image_(g.LocalRegister) {}
            fatek::RegisterImage *operator->() const { return &image_; }

        private:
            QMutexLocker lock_;
            fatek::RegisterImage &image_;
        };
        Held Lock() { return Held(*this); }

    private:
        friend struct fatek::DriverInternals;
        QMutex ImageLock;
        fatek::RegisterImage LocalRegister;
    };
    GuardedImage Image;

    // The exchange thread's own state, touched only from ComCommunication
    // and DataCom (which the host calls on that one thread), so it needs
    // no lock: the send queue, how its head frame was built, what a write
    // in flight did to the image, and a frame record kept for the next
    // request, so that an exchange does not allocate one.
    struct ExchangeState {
        fatek::RecordList<SendFrame> SendFrameList;
        const fatek::FrameFormatOps *InFlightFormat = &fatek::kFatekAsciiFormat; // how it was built
        bool InFlightWrite = false;  // the head frame carries a write
        bool InFlightStored = false; // building it stored its values in the image
        fatek::StoredWrite InFlightUndo;
        std::unique_ptr<SendFrame> SpareFrame;
    };
    ExchangeState Exchange;

    // 1 while the last exchange has failed: written by the exchange
    // thread, read by host threads that write values.
    std::atomic<uint8_t> CommFailed{0};

    // Tests and fuzz checks look inside (driver/internals.h).
    friend struct fatek::DriverInternals;

    // Stores a request's payload into the image (ImageLock).
    void WriteLocalRegister(const VarInfo &request);
    // The planner's append: ListLock is already held.
    int AppendReadEntryLocked(const VarInfo &entry);

    // The steps of DataCom, in order. Judging and settling touch no list
    // and take no lock; storing takes ImageLock; advancing the lists and
    // reporting run under the one ListLock that DataCom takes for them.
    struct Verdict {
        bool own = false;      // a request of this driver's link
        bool refused = false;  // the PLC answered with a refusal
        bool accepted = false; // the reply completes the frame
        bool store = false;    // an own read reply: its values go into the image
        int code = ResultDone; // the result code, unless the frame is retried
    };
    enum class Settled { RequestDone, MoreFrames, Retry };
    Verdict JudgeReply(const QByteArray &reply, int receivedLength) const;
    void StoreReply(const QByteArray &reply);
    void SettleWriteImage(const Verdict &verdict);
    Settled SettleFrame(const Verdict &verdict);
    void AdvanceListsLocked(const Verdict &verdict);
    VarInfo *ReportLocked(int code);

    // Encodes the entry into a frame and queues it; false when the entry
    // gets no frame.
    bool QueueFrame(const VarInfo &entry, bool write);
    // One-shot upkeep, ListLock held: report a request and drop its blocks.
    void ReportOnceRead(int ownerId, int ownerItem, int status);
    void AbandonOnceRequest(const VarInfo &head, bool own);
    // Calls back the one-shot requests that could not be queued.
    void ReportRefusedOnceReads() {
        if (!Lists.RefusedOnceReads.empty()) ReportRefusedOnceReadsNow();
    }
    void ReportRefusedOnceReadsNow();
    void PurgePending(int station, bool byStation);
    bool IsOwn(const VarInfo &v) const { return v.linkId == HostComInfo->linkId; }
    static void CopyToResult(VarInfo &result, const VarInfo &entry);
};

#endif
