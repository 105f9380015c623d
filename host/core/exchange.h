// The exchange loop: the host's half of the driver's communication cycle.
//
// One step asks the driver for the next frame (ComCommunication), sends it
// after dropping any input still waiting, collects the reply until the
// expected length has come or the reply timeout passes, and hands the reply
// to the driver (DataCom). The step reports what the driver made of it and
// keeps counters; it prints nothing. All steps run on one thread.
//
// Every exchange ends in DataCom, whatever became of it: a reply, part of
// one, nothing in time, a refused or reset connection, a link that is down.
// The driver thus retries, abandons and marks the link failed exactly as for
// a PLC that does not answer on a serial line. An exchange on a down link
// takes the reply timeout, as silence would, so a dead link costs no CPU and
// a bounded run ends once its requests are abandoned.
#ifndef FBHOST_EXCHANGE_H
#define FBHOST_EXCHANGE_H

#include "host/core/driver_api.h"
#include "host/core/results.h"
#include "host/core/transport.h"

#include <QByteArray>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

namespace fbhost {

// Reopening a lost link: the first attempt waits firstDelayMs after the
// loss, every attempt that fails, or whose link fails again before it has
// answered once, doubles the wait up to maxDelayMs. A complete reply brings
// the wait back to firstDelayMs. The same on every transport: a UDP socket
// "opens" at once even when nothing listens, so an open alone proves nothing.
struct LinkPolicy {
    int firstDelayMs = 250;
    int maxDelayMs = 5000;
};

struct ExchangeSettings {
    int timeoutMs = 0;        // fixed reply timeout; 0: derived from the frame
    int timeoutFloorMs = 250; // the derived timeout is never shorter
    LinkPolicy link;
    // The link echoes the host's bytes: what comes back first, up to and
    // including the request's own ETX, is the echo and is dropped. Without
    // it an exact copy of the request ahead of the reply is still
    // recognised and dropped.
    bool echo = false;
};

struct ExchangeCounters {
    uint64_t exchanges = 0;      // requests handed to the driver's judgement (DataCom)
    uint64_t framesSent = 0;     // transmissions, retransmissions included
    uint64_t good = 0;           // replies the driver accepted
    uint64_t retried = 0;        // replies it refused, the frame kept for another try
    uint64_t abandoned = 0;      // requests it gave up after the retries
    uint64_t noReply = 0;        // transmissions with nothing back in time
    uint64_t incomplete = 0;     // replies that began but did not finish in time
    uint64_t lostInFlight = 0;   // transmissions cut off by a lost link
    uint64_t notSent = 0;        // exchanges failed without sending: the link was down
    uint64_t discardedBytes = 0; // stale input dropped before sending, and surplus after a reply
    uint64_t noiseBytes = 0;     // bytes before a reply's STX
    uint64_t echoBytes = 0;      // the host's own bytes that came back and were dropped
    uint64_t linkLosses = 0;
    uint64_t reopens = 0;
    std::map<int, uint64_t> resultCodes; // DataCom result codes and how often each came
    // The same by what came back: (code, outcome, the PLC's error character).
    std::map<std::tuple<int, Outcome, char>, uint64_t> results;
    // Send to last reply byte, of accepted replies: every sample up to
    // kLatencySamplesKept, then a uniform sample of that size (reservoir),
    // so a poll that runs for months keeps its memory bounded. The count and
    // the sum cover every reply.
    std::vector<double> latencyMs;
    uint64_t latencyCount = 0;
    double latencySumMs = 0;
    uint64_t latencyDraw = 0x9E3779B97F4A7C15ull; // reservoir's random state
};

constexpr size_t kLatencySamplesKept = size_t(1) << 20; // 8 MiB of samples

// Adds one reply's latency to the counters.
void RecordLatency(ExchangeCounters &c, double ms);
// Mean latency and number of replies it covers (from the samples alone
// when no running figures were kept, as for counters filled by hand).
double LatencyMeanMs(const ExchangeCounters &c);
uint64_t LatencyReplies(const ExchangeCounters &c);

enum class FrameDirection { Out, In };

// One line of the frame trace: a request sent, or what came back for it.
struct FrameEvent {
    FrameDirection direction;
    double timeMs;    // on the link's clock
    QByteArray bytes; // as sent or received (noise included)
    QString note;     // "timeout", "incomplete", "code 71", ...
};

struct ExchangeStep {
    enum Kind {
        Idle,      // the driver had nothing to send, or a stop came first
        Completed, // request done (ResultDone or ResultForeignDone)
        Retry,     // ResultRetry: the reply failed; the driver sends the frame again
        Abandoned  // request given up (a failure code)
    };
    Kind kind = Idle;
    int resultCode = 0;
    Outcome outcome = Outcome::Reply; // what came back this time
    char plcError = '0';              // the reply's error character (Outcome::PlcRefused)
    int tries = 0;                    // transmissions of this request so far, this one included
    double latencyMs = 0;             // send to the reply's last byte, when one came: the frame's own time
    VarInfo request;                  // the frame's request, as it was sent
    VarInfo result;                   // the driver's result record after DataCom
};

class Exchanger {
public:
    Exchanger(const DriverApi &api, Transport &link, const ExchangeSettings &settings = ExchangeSettings());

    // One exchange. Idle when the driver had nothing to send or a stop came
    // while waiting on a down link (the frame then stays with the driver).
    ExchangeStep Step();

    const ExchangeCounters &Counters() const { return counters_; }
    void ResetCounters() {
        counters_ = ExchangeCounters();
        lastResult_ = lastCode_ = nullptr;
    }

    void SetFrameLog(std::function<void(const FrameEvent &)> log) { frameLog_ = std::move(log); }
    // Messages about the link (lost, reopened), for the user.
    void SetNotice(std::function<void(const QString &)> notice) { notice_ = std::move(notice); }
    // Checked while waiting on a down link; a stop ends the step as Idle,
    // the frame left with the driver.
    void SetStopFlag(const std::atomic<bool> *stop) { stop_ = stop; }
    // Called with each request before it is sent; false: should it get no
    // reply in time, the line need not settle before the next request (a
    // probe of a station known to be silent: a late reply of it names its
    // station, which the driver checks, so it cannot pass for another's).
    void SetSettleAfterTimeout(std::function<bool(const VarInfo &request)> settle) {
        settleCheck_ = std::move(settle);
    }

    // Reply timeout for a request of requestLength bytes expecting
    // replyLength: twice both frames' line time plus the floor, or the fixed
    // timeout when one is set.
    int ReplyTimeoutMs(int requestLength, int replyLength) const;

    // Where the reply starts in what was collected: the first STX, or -1.
    // The reply is complete once `expected` bytes have come from there, or
    // an ETX (a short error reply, or a truncated one).
    static bool ReplyIsComplete(const QByteArray &collected, int expected);
    // The reply cut out of what was collected: from the first STX, at most
    // `expected` bytes and not past the first ETX.
    static QByteArray CutReply(const QByteArray &collected, int expected);
    // How many leading bytes of `collected` are the echo of `request`; -1
    // while that cannot be told yet (what came so far may still be the
    // start of it). With `expectEcho` the echo ends at the first ETX within
    // the request's length (an echo damaged on the line is still dropped);
    // otherwise only an exact copy of the request counts.
    static int EchoLength(const QByteArray &collected, const QByteArray &request, bool expectEcho);

private:
    // Opens the link if it is down and its back-off has passed.
    void MaybeReopen();
    void LinkLost(const QString &why);
    // Schedules the next reopen attempt and doubles the wait.
    void BackOff();
    // Waits ms in slices, watching the stop flag; false when stopped.
    bool WaitDown(int ms);
    // After a reply that did not come in time, listens until the line has
    // been quiet for `quietMs`, dropping what comes: the late reply of the
    // last request must not be taken for the next one's.
    void Settle(int quietMs);
    void Log(FrameDirection d, double t, const QByteArray &bytes, const QString &note);

    const DriverApi &api_;
    Transport &link_;
    ExchangeSettings settings_;
    ExchangeCounters counters_;
    std::function<void(const FrameEvent &)> frameLog_;
    std::function<void(const QString &)> notice_;
    const std::atomic<bool> *stop_ = nullptr;
    std::function<bool(const VarInfo &)> settleCheck_;
    int settleMs_ = 0;    // pending settle before the next send
    int delayMs_ = 0;     // wait before the next reopen attempt
    double reopenAt_ = 0; // earliest time of the next reopen attempt
    int tries_ = 0;       // transmissions of the request in flight
    // Kept from exchange to exchange so that a step allocates nothing.
    QByteArray collected_;  // what came back
    QByteArray cutReply_;   // the reply, when noise or surplus came with it
    QByteArray cutRequest_; // the frame, when it holds more than its length
    // The counters of the last result and code, and its key.
    std::tuple<int, Outcome, char> lastKey_;
    uint64_t *lastResult_ = nullptr;
    uint64_t *lastCode_ = nullptr;
};

} // namespace fbhost

#endif
