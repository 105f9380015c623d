#include "host/gate/web/board.h"

#include "host/core/thread_name.h"
#include "host/gate/mqtt/mqtt_payload.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <chrono>
#include <cmath>

namespace fbgate {
namespace {

constexpr int kSweepMs = 100;             // quality changes are looked for this often
constexpr int kHealthEveryMs = 1000;      // station figures are sent this often
constexpr int kAgesEveryMs = 250;         // and the times of the last good reads (for the ages shown)
constexpr size_t kEventsKept = 4096;      // a client further behind skips ahead
constexpr int64_t kRecentMs = 15 * 60000; // per element in memory
constexpr size_t kRecentPoints = 5000;

int64_t Now() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString SpanKey(int station, int area, int first, int count) {
    return QString("%1/%2/%3/%4").arg(station).arg(area).arg(first).arg(count);
}

// The type's name as the page shows it: "f32", "s16", "str", "bit".
QString TypeName(const fbhost::Tag &tag) {
    const fbhost::TypeRow &row = fbhost::TypeOf(tag.type.kind);
    if (*row.name) return row.name;
    return "bit";
}

// A value as JSON, written as MQTT's json payloads write it.
QJsonValue TypedJson(const fbhost::Tag &tag, const fbhost::TagValue &value) {
    const QJsonDocument d = QJsonDocument::fromJson("[" + ValueJson(tag, value) + "]");
    return d.array().isEmpty() ? QJsonValue() : d.array().at(0);
}

// Whether a value moved far enough from the one last recorded to record it.
bool Moved(const fbhost::TagValue &last, const fbhost::TagValue &now, double deadband) {
    if (last == now) return false;
    if (now.isText || last.isText) return true;
    return !(std::fabs(now.number - last.number) <= deadband); // NaN counts as moved
}

} // namespace

Board::Board(Gateway &gateway, const GateSettings &settings, History *history)
    : gateway_(gateway), history_(history), settings_(settings) {
    for (const PollGroup &g : settings_.groups) {
        for (const fbhost::Tag &t : g.tags) {
            Entry e;
            e.view.state.tag = t;
            e.view.state.station = t.station ? t.station : settings_.defaultStation;
            e.view.state.values.fill(0, t.count);
            e.view.name = t.text;
            e.view.writable = WritableArea(t.area);
            e.deadband = g.deadband;
            const int values = fbhost::ValueCount(t);
            e.recorded.assign(static_cast<size_t>(values), fbhost::TagValue());
            e.recent.resize(static_cast<size_t>(values));
            const int index = static_cast<int>(entries_.size());
            if (!byName_.contains(e.view.name)) byName_.insert(e.view.name, index);
            bySpan_.insert(SpanKey(e.view.state.station, t.area, t.first, t.count), index);
            StationOf(e.view.state.station);
            entries_.push_back(std::move(e));
        }
    }
    for (const int s : settings_.stations)
        StationOf(s);
    std::sort(stations_.begin(), stations_.end(),
              [](const Station &a, const Station &b) { return a.h.station < b.h.station; });
}

Board::~Board() {
    Stop();
}

Board::Station &Board::StationOf(int number) {
    for (Station &s : stations_)
        if (s.h.station == number) return s;
    Station s;
    s.h.station = number;
    stations_.push_back(s);
    return stations_.back();
}

void Board::Start() {
    thread_ = std::thread([this] {
        fbhost::NameThisThread("fbgate-board");
        Work();
    });
}

void Board::Stop() {
    {
        std::lock_guard<std::mutex> lock(inLock_);
        std::lock_guard<std::mutex> lock2(eventsLock_);
        stopping_ = true;
        eventsStopping_ = true;
    }
    inWake_.notify_all();
    eventWake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Board::OnTag(const TagState &tag) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(inLock_);
        wake = incoming_.empty(); // else the board thread has been woken already
        incoming_.emplace_back(tag, Now());
    }
    if (wake) inWake_.notify_one();
}

// Up and down, the last good reply, frames, retries, abandonments and
// latencies are the gateway's own (Gateway::Health); the board adds what the
// page and the metrics show besides: refusals and a latency histogram.
void Board::OnStep(const fbhost::ExchangeStep &step, double ms) {
    using fbhost::ExchangeStep;
    const bool refused = step.kind == ExchangeStep::Abandoned && step.outcome == fbhost::Outcome::PlcRefused;
    if (step.kind != ExchangeStep::Completed && !refused) return;
    const int number = step.request.station > 0 ? step.request.station : settings_.defaultStation;
    std::lock_guard<std::mutex> lock(healthLock_);
    for (Station &s : stations_) {
        if (s.h.station != number) continue;
        StationView &h = s.h;
        if (refused) {
            ++h.refusals;
            return;
        }
        size_t b = 0;
        while (b < kLatencyBucketsMs.size() && ms > kLatencyBucketsMs[b])
            ++b;
        if (b < kLatencyBucketsMs.size()) ++h.buckets[b];
        ++h.latencyCount;
        h.latencySumMs += ms;
        return;
    }
}

void Board::OnStation() {
    {
        std::lock_guard<std::mutex> lock(inLock_);
        healthChanged_ = true;
    }
    inWake_.notify_one();
}

void Board::Work() {
    int64_t nextSweep = 0, nextHealth = 0, nextAges = 0;
    std::unique_lock<std::mutex> in(inLock_);
    while (!stopping_) {
        inWake_.wait_for(in, std::chrono::milliseconds(kSweepMs),
                         [&] { return stopping_ || !incoming_.empty() || healthChanged_; });
        if (stopping_) break;
        std::vector<std::pair<TagState, int64_t>> tags;
        tags.swap(incoming_);
        bool health = healthChanged_;
        healthChanged_ = false;
        in.unlock();

        const int64_t now = Now();
        std::vector<std::string> events;
        {
            std::lock_guard<std::mutex> lock(lock_);
            for (const auto &t : tags)
                TakeTag(t.first, t.second, &events);
        }
        if (health || now >= nextSweep) {
            if (now >= nextHealth) {
                health = true;
                nextHealth = now + kHealthEveryMs;
            }
            const bool ages = now >= nextAges;
            if (ages) nextAges = now + kAgesEveryMs;
            const QVector<TagState> states = gateway_.Tags();
            std::lock_guard<std::mutex> lock(lock_);
            for (int i = 0; i < states.size() && i < static_cast<int>(entries_.size()); ++i) {
                // Values come through OnTag; here only the status and the time of the last good read.
                TagView &v = entries_[static_cast<size_t>(i)].view;
                v.state.status = states[i].status;
                v.goodMs = std::max(v.goodMs, states[i].goodAtMs);
            }
            Sweep(now, health, ages, &events);
            nextSweep = now + kSweepMs;
        }
        Publish(events);
        in.lock();
    }
}

// A tag's new values (lock_ held).
void Board::TakeTag(const TagState &t, int64_t now, std::vector<std::string> *events) {
    const auto it = bySpan_.constFind(SpanKey(t.station, t.tag.area, t.tag.first, t.tag.count));
    if (it == bySpan_.constEnd()) return;
    Entry &e = entries_[static_cast<size_t>(it.value())];
    e.view.state.values = t.values;
    e.view.state.status = t.status;
    e.view.changedMs = now;
    e.view.goodMs = now;
    e.view.quality = Quality::Good;
    const QVector<fbhost::TagValue> values = fbhost::DecodeValues(t.tag, t.values);
    for (int i = 0; i < values.size() && i < static_cast<int>(e.recent.size()); ++i) {
        std::deque<RecentPoint> &r = e.recent[static_cast<size_t>(i)];
        if (!r.empty() && r.back().value == values[i]) continue;
        r.push_back(RecentPoint{now, values[i]});
        while (r.size() > kRecentPoints || (r.size() > 1 && r.front().timeMs < now - kRecentMs))
            r.pop_front();
    }
    RecordHistory(e, now, false);
    events->push_back(Event("tag", TagJson(e.view, Now())));
}

// Each typed value's change goes into the history unless it stays within
// the group's deadband (in engineering units) of the value last recorded;
// a change of quality always.
void Board::RecordHistory(Entry &e, int64_t now, bool force) {
    const bool qualityChanged = e.view.quality != e.recordedQuality;
    const QVector<fbhost::TagValue> values = fbhost::DecodeValues(e.view.state.tag, e.view.state.values);
    for (int i = 0; i < values.size() && i < static_cast<int>(e.recorded.size()); ++i) {
        const fbhost::TagValue &v = values[i];
        const size_t k = static_cast<size_t>(i);
        const bool moved = e.recordedQuality == Quality::Never || Moved(e.recorded[k], v, e.deadband);
        if (!(force || qualityChanged || moved)) continue;
        e.recorded[k] = v;
        if (history_) history_->Record(SeriesName(e.view.state, i), now, v, e.view.quality);
    }
    e.recordedQuality = e.view.quality;
}

// Quality changes (lock_ held): a tag whose station is down reads "link
// down", whatever its last read was.
void Board::Sweep(int64_t now, bool health, bool ages, std::vector<std::string> *events) {
    std::vector<int> down; // stations that do not answer
    for (const StationView &v : Stations()) {
        if (v.state == 0) down.push_back(v.station);
        if (health) events->push_back(Event("station", StationJson(v)));
    }
    for (Entry &e : entries_) {
        Quality q = Quality::Never;
        switch (e.view.state.status) {
        case TagState::Never:
            q = Quality::Never;
            break;
        case TagState::Ok:
            q = Quality::Good;
            break;
        case TagState::Stale:
            q = Quality::Stale;
            break;
        case TagState::Refused:
            q = Quality::Refused;
            break;
        }
        if (q != Quality::Never && std::find(down.begin(), down.end(), e.view.state.station) != down.end())
            q = Quality::LinkDown;
        if (q == e.view.quality) continue;
        e.view.quality = q;
        e.view.changedMs = now;
        if (q != Quality::Never) RecordHistory(e, now, true);
        events->push_back(Event("tag", TagJson(e.view, now)));
    }
    if (ages) {
        // When each tag was last read well, for its age.
        QJsonObject good;
        for (const Entry &e : entries_)
            good[e.view.name] = static_cast<qint64>(e.view.goodMs);
        QJsonObject o;
        o["good_ms"] = good;
        o["t"] = static_cast<qint64>(now);
        events->push_back(Event("ages", o));
    }
}

void Board::Publish(std::vector<std::string> &events) {
    if (events.empty()) return;
    {
        std::lock_guard<std::mutex> lock(eventsLock_);
        for (std::string &e : events) {
            events_.emplace_back(++seq_, std::move(e));
            if (events_.size() > kEventsKept) events_.pop_front();
        }
    }
    eventWake_.notify_all();
}

std::string Board::Event(const char *type, const QJsonObject &data) {
    std::string out = "event: ";
    out += type;
    out += "\ndata: ";
    out += QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString();
    out += "\n\n";
    return out;
}

bool Board::WaitEvents(uint64_t *seq, int timeoutMs, std::string *text) {
    text->clear();
    std::unique_lock<std::mutex> lock(eventsLock_);
    if (*seq == 0) *seq = seq_;
    eventWake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return eventsStopping_ || seq_ > *seq; });
    if (eventsStopping_) return false;
    for (const auto &e : events_) {
        if (e.first <= *seq) continue;
        *text += e.second;
        *seq = e.first;
    }
    if (seq_ > *seq) *seq = seq_; // fell behind what is kept
    return true;
}

uint64_t Board::LastSeq() const {
    std::lock_guard<std::mutex> lock(eventsLock_);
    return seq_;
}

uint64_t Board::EventsMade() const {
    return LastSeq();
}

QVector<TagView> Board::Tags() const {
    std::lock_guard<std::mutex> lock(lock_);
    QVector<TagView> out;
    out.reserve(static_cast<int>(entries_.size()));
    for (const Entry &e : entries_)
        out.append(e.view);
    return out;
}

bool Board::Tag(const QString &name, TagView *view) const {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = byName_.constFind(name);
    if (it == byName_.constEnd()) return false;
    *view = entries_[static_cast<size_t>(it.value())].view;
    return true;
}

QVector<StationView> Board::Stations() const {
    const QVector<StationHealth> health = gateway_.Health();
    std::lock_guard<std::mutex> lock(healthLock_);
    QVector<StationView> out;
    for (const StationHealth &g : health) {
        StationView v;
        for (const Station &s : stations_)
            if (s.h.station == g.station) v = s.h;
        v.station = g.station;
        v.state = g.state == StationHealth::Up ? 1 : g.state == StationHealth::Down ? 0 : -1;
        v.lastGoodMs = g.lastGoodUnixMs;
        v.why = g.state == StationHealth::Down ? g.why : QString();
        v.frames = g.frames;
        v.good = g.good;
        v.retries = g.retries;
        v.abandoned = g.abandonments;
        v.p50Ms = g.latencyP50Ms;
        v.p99Ms = g.latencyP99Ms;
        out.append(v);
    }
    return out;
}

QVector<RecentPoint> Board::Recent(const QString &series, int64_t sinceMs) const {
    std::lock_guard<std::mutex> lock(lock_);
    QVector<RecentPoint> out;
    for (const Entry &e : entries_) {
        for (int i = 0; i < static_cast<int>(e.recent.size()); ++i) {
            if (SeriesName(e.view.state, i) != series) continue;
            for (const RecentPoint &p : e.recent[static_cast<size_t>(i)])
                if (p.timeMs >= sinceMs) out.append(p);
            return out;
        }
    }
    return out;
}

QString Board::SeriesName(const TagState &tag, int value) {
    return QString("%1@%2").arg(fbhost::ValueName(tag.tag, value)).arg(tag.station);
}

QJsonObject Board::TagJson(const TagView &v, int64_t nowMs) {
    QJsonObject o;
    o["name"] = v.name;
    o["station"] = v.state.station;
    o["area"] = fbhost::AreaName(v.state.tag.area);
    o["type"] = TypeName(v.state.tag);
    o["unit"] = v.state.tag.type.unit;
    // The typed values (engineering units) and their names; the raw
    // elements besides, as the PLC holds them.
    const QVector<fbhost::TagValue> typed = fbhost::DecodeValues(v.state.tag, v.state.values);
    QJsonArray values, names, raw, elements;
    for (int i = 0; i < typed.size(); ++i) {
        values.append(TypedJson(v.state.tag, typed[i]));
        names.append(fbhost::ValueName(v.state.tag, i));
    }
    for (int i = 0; i < v.state.values.size(); ++i) {
        raw.append(static_cast<qint64>(v.state.values[i]));
        elements.append(fbhost::ElementName(v.state.tag, i));
    }
    o["values"] = values;
    o["names"] = names;
    o["raw"] = raw;
    o["elements"] = elements;
    o["quality"] = QualityText(v.quality);
    o["writable"] = v.writable;
    o["changed_ms"] = static_cast<qint64>(v.changedMs);
    o["good_ms"] = static_cast<qint64>(v.goodMs);
    o["age_ms"] = v.goodMs ? static_cast<qint64>(nowMs - v.goodMs) : QJsonValue();
    o["t"] = static_cast<qint64>(nowMs);
    return o;
}

QJsonObject Board::StationJson(const StationView &h) {
    QJsonObject o;
    o["station"] = h.station;
    o["state"] = h.state == 1 ? "up" : h.state == 0 ? "down" : "unknown";
    if (!h.why.isEmpty()) o["why"] = h.why;
    o["last_good_ms"] = h.lastGoodMs ? QJsonValue(static_cast<qint64>(h.lastGoodMs)) : QJsonValue();
    o["frames"] = static_cast<qint64>(h.frames);
    o["good"] = static_cast<qint64>(h.good);
    o["retries"] = static_cast<qint64>(h.retries);
    o["abandoned"] = static_cast<qint64>(h.abandoned);
    o["refusals"] = static_cast<qint64>(h.refusals);
    o["latency_p50_ms"] = h.p50Ms;
    o["latency_p99_ms"] = h.p99Ms;
    o["t"] = static_cast<qint64>(Now());
    return o;
}

} // namespace fbgate
