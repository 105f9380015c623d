// What the web page, the API and the metrics show: each tag's typed values with
// their quality and age, each station's health (up or down, last good
// reply, frame counters, latencies), the last minutes of every tag value in
// memory, and a stream of changes for Server-Sent Events. The exchange
// thread only hands changes over; a thread of the board's own turns them
// into events and history rows, and looks for changes of quality.
#ifndef FBGATE_BOARD_H
#define FBGATE_BOARD_H

#include "host/gate/core/gateway.h"
#include "host/gate/history/history.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QVector>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fbgate {

// Upper bounds of the latency histogram (ms), as the metrics give them:
// 10 us to 10 s, since a reply over a loopback or a LAN module takes tens
// of microseconds and one over a slow serial line seconds.
constexpr std::array<double, 19> kLatencyBucketsMs{0.01, 0.02, 0.05, 0.1, 0.2, 0.5,  1,    2,    5,    10,
                                                   20,   50,   100,  200, 500, 1000, 2000, 5000, 10000};

// How far back the memory holds every tag value: the chart's span
// without a history file, and the spans /api/history answers from memory.
constexpr int64_t kRecentWindowMs = 15 * 60000;

// A station as the page and the metrics show it: the gateway's health of
// it (its state and figures, counted once there) and the board's latency
// histogram.
struct StationView {
    StationHealth h;
    std::array<uint64_t, kLatencyBucketsMs.size()>
        buckets{}; // good exchanges up to each bound (not cumulative)
    uint64_t latencyCount = 0;
    double latencySumMs = 0;
};

// A tag as the tag cache holds it, with what the page adds.
struct TagView {
    TagState state;
    QString name; // the tag as configured, e.g. "D100:4@2"
    bool writable = false;
};

// A tag value kept in memory, typed as the tag's type gives it: a change,
// or once the memory thins out, the last value of a step with the least
// and the most within it.
struct RecentPoint {
    int64_t timeMs;
    fbhost::TagValue value;
    double min = 0, max = 0;
};

class Board {
public:
    // Time stamps, ages and the sweeps run on clock.
    Board(Gateway &gateway, const GateSettings &settings, History *history,
          const Clock &clock = SystemClock());
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    void Start();
    void Stop();

    // The gateway's listeners (exchange thread).
    void OnTag(const TagState &tag);
    void OnStep(const fbhost::ExchangeStep &step, double ms);
    // A station came up or went down.
    void OnStation();
    // A new tag list (the gateway's retag listener, exchange thread): a
    // tag that remains keeps its memory and what the history has of it.
    void OnRetag(const QVector<PollGroup> &groups, const QVector<int> &fromOld);

    QVector<TagView> Tags() const;
    bool Tag(const QString &name, TagView *view) const;
    QVector<StationView> Stations() const;
    // The tag value's changes kept in memory since sinceMs (the last
    // kRecentWindowMs); *stepMs: 0 every change, else the step they are
    // thinned to.
    QVector<RecentPoint> Recent(const QString &series, int64_t sinceMs, int64_t *stepMs = nullptr) const;

    // Events after *seq (0: only those to come), each "event: T\ndata: JSON\n\n";
    // waits up to timeoutMs for one. *seq moves to the last one returned.
    // False once the board stops.
    bool WaitEvents(uint64_t *seq, int timeoutMs, std::string *text);
    uint64_t LastSeq() const;
    uint64_t EventsMade() const;

    static QJsonObject TagJson(const TagView &view, int64_t nowMs);
    static QJsonObject StationJson(const StationView &v, int64_t nowMs);
    const Clock &TheClock() const { return clock_; }
    // A tag value's series name in the history: "D100@1", "D10.3@1".
    static QString SeriesName(const TagState &tag, int value);

private:
    // What the board keeps of a tag besides the cache's: the history's
    // and the memory's view of it.
    struct Memory {
        std::deque<RecentPoint> points;
        int64_t stepMs = 0;
    };
    struct Entry {
        QString name;
        bool writable = false;
        TagState seen; // the cache's state as the board last took it
        double deadband = 0;
        std::vector<fbhost::TagValue> recorded; // last values put into the history
        Quality recordedQuality = Quality::Never;
        std::vector<Memory> recent;
    };
    struct Station {
        int station = 0;
        StationView h; // the histogram only: the rest is the health's
    };
    void Work();
    void TakeTag(const TagState &t, int64_t now, std::vector<std::string> *events);
    void Sweep(int64_t now, bool health, std::vector<std::string> *events);
    static void Remember(Memory &r, int64_t now, const fbhost::TagValue &v);
    TagView ViewOf(const TagState &t) const;
    static Entry EntryOf(const fbhost::Tag &t, const PollGroup &g, const TagState &seen);
    void RecordHistory(Entry &e, int64_t now, bool force);
    Station &StationOf(int number);
    void Publish(std::vector<std::string> &events);
    static std::string Event(const char *type, const QJsonObject &data);

    Gateway &gateway_;

    const Clock &clock_;
    History *history_;
    GateSettings settings_;

    // Three locks, so that the exchange thread (stations), the board thread
    // (tags) and the events clients (events) rarely wait for one another.
    // Order: lock_ before healthLock_.
    mutable std::mutex lock_; // entries_
    std::vector<Entry> entries_;
    QHash<QString, int> byName_;
    mutable std::mutex healthLock_;
    std::vector<Station> stations_;
    mutable std::mutex eventsLock_;
    std::deque<std::pair<uint64_t, std::string>> events_;
    uint64_t seq_ = 0;
    bool eventsStopping_ = false;
    std::condition_variable eventWake_;
    bool stopping_ = false; // under inLock_

    std::mutex inLock_; // changes handed over by the exchange thread
    std::condition_variable inWake_;
    std::vector<TagState> incoming_;
    bool healthChanged_ = false;
    std::thread thread_;
};

} // namespace fbgate

#endif
