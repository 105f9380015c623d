// What every host tool does with the driver around the exchange loop: the
// communication record for the stations it talks to, one callback routed to
// the object that owns the session, one-shot reads, writes and image reads
// of a tag, and which elements of a tag a request covers. fbpoll and fbgate
// both hold one DriverSession.
#ifndef FBHOST_SESSION_H
#define FBHOST_SESSION_H

#include "host/core/driver_api.h"
#include "host/core/tags.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <atomic>
#include <functional>
#include <set>
#include <utility>

namespace fbhost {

// The most units one frame may carry: a read of registers holds at most
// 64 16-bit words.
constexpr int kMaxUnitsPerFrame = 64;

struct SessionSettings {
    int defaultStation = 1;    // station of tags without @
    int maxUnitsPerFrame = 32; // 1 to kMaxUnitsPerFrame
    int retryLimit = 2;
    int linkId = 1;
};

// The status a one-shot read holds until the callback gives it
// CallbackDone or CallbackAbandoned.
constexpr int kNotCalledBack = 0;
// The ownerItem the driver's planner gives the entries of the cyclic list.
constexpr int kCyclicItem = -1;

class DriverSession {
public:
    // Called inside DataCom, on the exchange thread, for every one-shot
    // request of this session (status: a FatekCallbackStatus): reading the
    // image is allowed there, queuing is not.
    using Callback = std::function<void(int ownerItem, int status)>;

    DriverSession(const DriverApi &api, Callback onCallback);
    ~DriverSession();
    DriverSession(const DriverSession &) = delete;
    DriverSession &operator=(const DriverSession &) = delete;

    // Fills the communication record for a run that talks to `stations`:
    // with one station it is the default station; with more, every variable
    // carries its own. SetRegisterData writes go to the PLC.
    void Configure(const std::set<int> &stations, const SessionSettings &settings);
    // Hands the record and the callback to the driver.
    void Start();

    const ComInfo &Info() const { return info_; }
    // The driver's retry limit from the next failure on (the exchange
    // thread only, between exchanges): a probe of a silent station is
    // sent once, not retried.
    void SetRetryLimit(int limit) { info_.retryLimit = limit < 0 ? 0 : limit; }
    bool PerVarStation() const { return info_.perVarStation != 0; }
    int DefaultStation() const { return info_.defaultStation; }
    int EffectiveStation(const Tag &t) const { return t.station ? t.station : info_.defaultStation; }

    // A tag as one entry of the cyclic list (ReCreatReadVarList).
    ReadVarItem CyclicItem(const Tag &tag, int station) const;
    // Queues a one-shot read of a tag on a station under ownerItem; false
    // when the driver does not take it (it is then never called back).
    bool QueueOnceRead(int ownerItem, const Tag &tag, int station) const;
    // Hands a write to SetRegisterData under ownerItem; returns what it
    // returns (the pieces queued, or 0 when nothing was stored or queued).
    int Write(const Tag &tag, int station, const QVector<int64_t> &values, int ownerItem) const;
    // The driver's image of a tag into values[0..tag.count), through a
    // buffer the caller keeps from read to read; `address` is the tag's
    // first element as text (kept by the caller, so a cycle builds none).
    void ReadImage(const Tag &tag, int station, QString &address, QByteArray &buffer, uint32_t *values) const;

private:
    static int OnCallback(int32_t arg, int32_t ownerId, int32_t ownerItem, int32_t status);

    const DriverApi &api_;
    Callback onCallback_;
    ComInfo info_{};
    int id_;
};

// A tag on a station as one variable of the cyclic list (ReadVarItem).
ReadVarItem CyclicReadItem(const Tag &tag, int station);

// The elements of a tag (from, to: indexes into the tag) that a request
// covers, given how the driver counts units: 16-point words for bit areas
// (8-point groups when variables carry their own stations), registers, and
// 16-bit halves of counters from the first DRC. Empty (from >= to) when it
// covers none.
std::pair<int, int> RequestSpan(const VarInfo &request, bool perVarStation, const Tag &tag, int tagStation);
// Whether a request covers any element of a tag.
bool RequestCovers(const VarInfo &request, bool perVarStation, const Tag &tag, int tagStation);

// SIGINT and SIGTERM set *stop; a second one ends the program at once.
// Blocking waits return early (no SA_RESTART). With ignoreBrokenPipe a
// peer that goes away is an error on its socket, not the end of the tool
// (a server's choice; fbpoll ends with its reader, as filters do).
void InstallStopSignals(std::atomic<bool> *stop, bool ignoreBrokenPipe);

} // namespace fbhost

#endif
