// fbpoll's host role: fills the communication record, registers the
// callback, hands the tags to the driver and runs the exchange loop for
// cyclic polling, writes with their read-back, and one-shot reads.
#ifndef FBPOLL_POLLER_H
#define FBPOLL_POLLER_H

#include "host/core/driver_api.h"
#include "host/core/exchange.h"
#include "host/core/read_plan.h"
#include "host/core/session.h"
#include "host/core/tags.h"

#include <QVector>
#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace fbpoll {

// fbpoll is built on the host core: its names are fbpoll's own here.
using namespace fbhost;

struct WriteSpec {
    Tag tag;
    QVector<int64_t> values;
};

struct PollConfig {
    QVector<Tag> tags;
    QVector<WriteSpec> writes;
    int defaultStation = 1;
    int maxUnitsPerFrame = 32; // 1 to 64
    int retryLimit = 2;
    int linkId = 1;
    int cycles = 0; // cyclic polling: cycles to run, 0 until stopped
    int intervalMs = 1000;
    bool merge = true; // neighbouring tags of a station read together (ReadPlan); false: one variable per tag
};

// Values of one tag at one moment.
struct TagValues {
    enum Status {
        Ok,    // every element read in this cycle (or by this one-shot read)
        Stale, // a read failed; every element still has its last known value
        Never  // some element has never been read
    };
    Tag tag;
    int station = 0; // effective station
    QVector<uint32_t> values;
    QVector<bool> known; // per element: a value has been read (else values[i] means nothing)
    Status status = Never;
    QString why; // when not Ok: why not, e.g. "link down", "not read yet"
};

struct Snapshot {
    int cycle = 0;     // 1 on; 0 for one-shot reads and read-backs
    double timeMs = 0; // since the start of the run, on the link's clock
    QVector<TagValues> tags;
};

struct WriteReport {
    WriteSpec write;
    int station = 0;
    int pieces = 0;        // write requests the driver cut it into
    int piecesDone = 0;    // of them, ended with ResultDone
    bool written = false;  // every piece ended with ResultDone
    bool readBack = false; // the read-back, started after every piece had ended, completed
    QString why;           // when not written, or not read back: why not
    TagValues values;      // what the read-back found
    QVector<int> differs;  // elements whose read-back differs from the value written
};

class Poller {
public:
    Poller(const DriverApi &api, Exchanger &exchanger, Transport &link, const PollConfig &config);
    ~Poller();
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;

    // Registers the communication record and the callback with the driver.
    void Start();

    // Sends the writes through SetRegisterData one after the other; once
    // every piece of a write has ended, reads it back with a one-shot read
    // and compares. Returns what happened to each. Runs before any cyclic
    // list is handed over, so nothing else shares the link.
    QVector<WriteReport> RunWrites();

    // Reads every tag once through AddListOnceReadVar and the callback.
    Snapshot RunOnce();

    // Hands the tags to ReCreatReadVarList and polls cycle after cycle,
    // calling onCycle after each; returns after config.cycles cycles (of this
    // call; the cycle numbers go on from earlier calls) or when *stop is set.
    // A cycle ends when every planned request has been answered or
    // abandoned, so a dead link ends a bounded run too.
    void RunCycles(const std::function<void(const Snapshot &)> &onCycle);

    // Entries the driver planned for the tags (ReCreatReadVarList's result).
    int PlannedEntries() const { return planned_; }
    // The blocks the tags were merged into for the driver.
    const ReadPlan &Plan() const { return plan_; }
    int CyclesDone() const { return cyclesDone_; }
    // Cyclic requests, writes or one-shot reads the driver gave up.
    int FailedRequests() const { return failedRequests_; }
    // One-shot reads and read-backs that did not complete.
    int LostReads() const { return lostReads_; }
    bool PerVarStation() const { return session_.PerVarStation(); }
    int DefaultStation() const { return session_.DefaultStation(); }
    const ComInfo &Info() const { return session_.Info(); }
    void SetStopFlag(const std::atomic<bool> *stop) { stop_ = stop; }

    int EffectiveStation(const Tag &t) const { return session_.EffectiveStation(t); }

private:
    void Callback(int ownerItem, int status);
    // Runs steps until the driver has had nothing to send twice in a row
    // (once may only mean that its burst limits were reached).
    void Drain(const std::function<void(const ExchangeStep &)> &onStep);
    TagValues Read(const Tag &tag);
    bool Stopped() const { return stop_ && stop_->load(); }

    const DriverApi &api_;
    Exchanger &ex_;
    Transport &link_;
    PollConfig config_;
    DriverSession session_;
    const std::atomic<bool> *stop_ = nullptr;
    double startMs_ = 0;

    ReadPlan plan_;
    int planned_ = 0;
    int cyclesDone_ = 0;
    int failedRequests_ = 0;
    int lostReads_ = 0;
    // The cyclic list's tags as the last cycle left them: updated in place
    // cycle after cycle and handed to onCycle as it stands.
    Snapshot cyclic_;
    QVector<QString> addresses_;  // per tag, its first element as the driver takes it
    QByteArray readBuffer_;       // GetRegisterData's bytes
    std::vector<uint32_t> fresh_; // a tag's values as just read

    // One-shot reads in flight: by ownerItem, the status the callback gave
    // (CallbackDone or CallbackAbandoned; kNotCalledBack while none) and the
    // values read inside it.
    struct Pending {
        int ownerItem;
        Tag tag;
        int status = kNotCalledBack;
        TagValues values;
        QString why; // why a block of it was abandoned
    };
    // Queues a one-shot read of a tag under ownerItem.
    void QueueOnce(int ownerItem, const Tag &tag);
    // What became of a one-shot read once the driver is idle again.
    TagValues Finish(const Pending &p);
    QVector<Pending> pending_;
};

} // namespace fbpoll

#endif
