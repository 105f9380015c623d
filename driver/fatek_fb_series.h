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
#include "protocol/reply_check.h"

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

    // --- members, in the order the driver has always kept them. Public
    // are those the host sets or reads through the exports: its ComInfo
    // record, its callback and the result record DataCom hands out. ---
    ComInfo *HostComInfo = nullptr;

private:
    fatek::RecordList<VarInfo> ReadVarList;
    fatek::RecordList<VarInfo> WriteVarList;
    fatek::RecordList<VarInfo> OnceReadVarList;
    fatek::RecordList<SendFrame> SendFrameList;

public:
    CallBackFunc CallBack = nullptr;
    int32_t CallBackValue = 0;

private:
    QMutex ListLock;  // the three lists, ListSelector, burst counters, cycle count, ResultVarInfo
    QMutex ImageLock; // the register image and the extension table

public:
    VarInfo ResultVarInfo; // written under ListLock only

private:
    int32_t ListSelector = SelectNone;
    int32_t WriteBurst = 0;
    int32_t OnceBurst = 0;
    int32_t CycleCounter = 0;
    // 1 while the last exchange has failed; read by host threads that write values.
    std::atomic<uint8_t> CommFailed{0};
    fatek::RegisterImage LocalRegister; // bit, word and counter areas and ExtRegisterList

    // How the frame at the head of the send queue was built.
    fatek::FrameFormat InFlightFormat = fatek::FrameFormat::FatekAscii;
    // The write in flight: whether building its frame stored its values in
    // the image, and what they replaced there (a refusal takes them back).
    bool InFlightWrite = false;
    bool InFlightStored = false;
    fatek::StoredWrite InFlightUndo;
    // A frame record kept for the next request, so that an exchange does not allocate one.
    std::unique_ptr<SendFrame> SpareFrame;
    // Own one-shot requests that could not be queued, by (ownerId, ownerItem):
    // called back with status 2 on the exchange thread (ListLock held).
    std::vector<std::pair<int32_t, int32_t>> RefusedOnceReads;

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
        bool refused = false;  // the unit answered with a refusal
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
        if (!RefusedOnceReads.empty()) ReportRefusedOnceReadsNow();
    }
    void ReportRefusedOnceReadsNow();
    void PurgePending(int station, bool byStation);
    bool IsOwn(const VarInfo &v) const { return v.linkId == HostComInfo->linkId; }
    static void CopyToResult(VarInfo &result, const VarInfo &entry);
};

#endif
