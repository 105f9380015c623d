#include "host/gate/web/board.h"

#include "host/core/thread_name.h"
#include "host/gate/core/value_json.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <chrono>
#include <cmath>

namespace fbgate {
namespace {

constexpr int kSweepMs = 100;        // quality changes are looked for this often
constexpr int kHealthEveryMs = 1000; // station figures are sent this often
constexpr size_t kEventsKept = 4096; // a client further behind skips ahead
// Points kept per tag value: while the window holds fewer changes, every
// change; past that the memory thins to a step that fits the window in
// half of them, so that it holds the whole window at any interval.
constexpr size_t kRecentPoints = 5000;
constexpr int64_t kRecentStepMs = 2 * kRecentWindowMs / static_cast<int64_t>(kRecentPoints);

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

Board::Board(Gateway &gateway, const GateSettings &settings, History *history, const Clock &clock)
    : gateway_(gateway), clock_(clock), history_(history), settings_(settings) {
    // The entries are in the cache's order: a tag's index is its entry.
    const QVector<TagState> tags = gateway_.Tags();
    for (const PollGroup &g : settings_.groups) {
        for (const fbhost::Tag &t : g.tags) {
            Entry e = EntryOf(t, g, tags.value(static_cast<int>(entries_.size())));
            const int index = static_cast<int>(entries_.size());
            if (!byName_.contains(e.name)) byName_.insert(e.name, index);
            StationOf(e.seen.station);
            entries_.push_back(std::move(e));
        }
    }
    for (const int s : settings_.stations)
        StationOf(s);
    std::sort(stations_.begin(), stations_.end(),
              [](const Station &a, const Station &b) { return a.station < b.station; });
}

Board::Entry Board::EntryOf(const fbhost::Tag &t, const PollGroup &g, const TagState &seen) {
    Entry e;
    e.seen = seen;
    e.name = t.text;
    e.writable = WritableArea(t.area);
    e.deadband = g.deadband;
    const int values = fbhost::ValueCount(t);
    e.recorded.assign(static_cast<size_t>(values), fbhost::TagValue());
    e.recent.resize(static_cast<size_t>(values));
    return e;
}

void Board::OnRetag(const QVector<PollGroup> &groups, const QVector<int> &fromOld) {
    std::vector<int> toNew;
    {
        std::lock_guard<std::mutex> lock(lock_);
        std::vector<Entry> fresh;
        QHash<QString, int> names;
        toNew.assign(entries_.size(), -1);
        const QVector<TagState> tags = gateway_.Tags();
        for (const PollGroup &g : groups) {
            for (const fbhost::Tag &t : g.tags) {
                const int index = static_cast<int>(fresh.size());
                const int old = fromOld.value(index, -1);
                if (old >= 0 && old < static_cast<int>(entries_.size())) {
                    Entry e = std::move(entries_[static_cast<size_t>(old)]);
                    e.deadband = g.deadband;
                    fresh.push_back(std::move(e));
                    toNew[static_cast<size_t>(old)] = index;
                } else {
                    fresh.push_back(EntryOf(t, g, tags.value(index)));
                }
                if (!names.contains(t.text)) names.insert(t.text, index);
            }
        }
        entries_.swap(fresh);
        byName_.swap(names);
    }
    // News of the old list not taken yet follows its tag, or goes.
    std::lock_guard<std::mutex> lock(inLock_);
    std::vector<TagState> kept;
    for (TagState &t : incoming_) {
        const int index = t.index >= 0 && t.index < static_cast<int>(toNew.size())
                              ? toNew[static_cast<size_t>(t.index)]
                              : -1;
        if (index < 0) continue;
        t.index = index;
        kept.push_back(std::move(t));
    }
    incoming_.swap(kept);
}

Board::~Board() {
    Stop();
}

Board::Station &Board::StationOf(int number) {
    for (Station &s : stations_)
        if (s.station == number) return s;
    Station s;
    s.station = number;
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
        incoming_.push_back(tag);
    }
    if (wake) inWake_.notify_one();
}

// Up and down, the last good reply, frames, retries, abandonments,
// refusals and latencies are the gateway's own (Gateway::Health); the
// board adds the latency histogram the metrics show.
void Board::OnStep(const fbhost::ExchangeStep &step, double ms) {
    using fbhost::ExchangeStep;
    if (step.kind != ExchangeStep::Completed) return;
    const int number = step.request.station > 0 ? step.request.station : settings_.defaultStation;
    std::lock_guard<std::mutex> lock(healthLock_);
    for (Station &s : stations_) {
        if (s.station != number) continue;
        StationView &h = s.h;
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
    int64_t nextSweep = 0, nextHealth = 0;
    std::unique_lock<std::mutex> in(inLock_);
    while (!stopping_) {
        clock_.WaitUntil(inWake_, in, clock_.SteadyMs() + kSweepMs,
                         [&] { return stopping_ || !incoming_.empty() || healthChanged_; });
        if (stopping_) break;
        std::vector<TagState> tags;
        tags.swap(incoming_);
        bool health = healthChanged_;
        healthChanged_ = false;
        in.unlock();

        const int64_t now = clock_.WallMs();
        std::vector<std::string> events;
        {
            std::lock_guard<std::mutex> lock(lock_);
            for (const TagState &t : tags)
                TakeTag(t, now, &events);
        }
        if (health || now >= nextSweep) {
            if (now >= nextHealth) {
                health = true;
                nextHealth = now + kHealthEveryMs;
            }
            Sweep(now, health, &events);
            nextSweep = now + kSweepMs;
        }
        Publish(events);
        in.lock();
    }
}

// A tag's news from the cache (lock_ held): its values into the memory
// and the history, and an event.
void Board::TakeTag(const TagState &t, int64_t now, std::vector<std::string> *events) {
    if (t.index < 0 || t.index >= static_cast<int>(entries_.size())) return;
    Entry &e = entries_[static_cast<size_t>(t.index)];
    const bool qualityChanged = t.quality != e.seen.quality;
    e.seen = t;
    const int64_t at = t.changedAtMs ? t.changedAtMs : now;
    if (t.goodAtMs) {
        const QVector<fbhost::TagValue> values = fbhost::DecodeValues(t.tag, t.values);
        for (int i = 0; i < values.size() && i < static_cast<int>(e.recent.size()); ++i)
            Remember(e.recent[static_cast<size_t>(i)], at, values[i]);
    }
    if (t.goodAtMs || (qualityChanged && t.quality != Quality::Never)) RecordHistory(e, at, qualityChanged);
    events->push_back(Event("tag", TagJson(ViewOf(t), now)));
}

// A value into the memory: every change while the window's changes fit,
// else the last value of each step with the least and the most.
void Board::Remember(Memory &r, int64_t now, const fbhost::TagValue &v) {
    std::deque<RecentPoint> &p = r.points;
    while (!p.empty() && p.front().timeMs < now - kRecentWindowMs)
        p.pop_front();
    const double x = v.isText ? NAN : v.number;
    if (!p.empty() && p.back().value == v) return;
    if (r.stepMs > 0 && !p.empty() && p.back().timeMs / r.stepMs == now / r.stepMs) {
        RecentPoint &b = p.back();
        b.value = v;
        b.min = std::fmin(b.min, x);
        b.max = std::fmax(b.max, x);
        return;
    }
    p.push_back(RecentPoint{now, v, x, x});
    if (p.size() <= kRecentPoints || r.stepMs > 0) return;
    // Full before the window is: thin what is held to the step.
    r.stepMs = kRecentStepMs;
    std::deque<RecentPoint> thin;
    for (const RecentPoint &q : p) {
        if (!thin.empty() && thin.back().timeMs / r.stepMs == q.timeMs / r.stepMs) {
            RecentPoint &b = thin.back();
            b.value = q.value;
            b.min = std::fmin(b.min, q.min);
            b.max = std::fmax(b.max, q.max);
        } else {
            thin.push_back(q);
        }
    }
    p.swap(thin);
}

// Each typed value's change goes into the history unless it stays within
// the group's deadband (in engineering units) of the value last recorded;
// a change of quality always.
void Board::RecordHistory(Entry &e, int64_t now, bool force) {
    const bool qualityChanged = e.seen.quality != e.recordedQuality;
    const QVector<fbhost::TagValue> values = fbhost::DecodeValues(e.seen.tag, e.seen.values);
    for (int i = 0; i < values.size() && i < static_cast<int>(e.recorded.size()); ++i) {
        const fbhost::TagValue &v = values[i];
        const size_t k = static_cast<size_t>(i);
        const bool moved = e.recordedQuality == Quality::Never || Moved(e.recorded[k], v, e.deadband);
        if (!(force || qualityChanged || moved)) continue;
        e.recorded[k] = v;
        if (history_) history_->Record(SeriesName(e.seen, i), now, v, e.seen.quality);
    }
    e.recordedQuality = e.seen.quality;
}

// The stations' figures (lock_ held). When each tag was last read well
// goes to each events stream of its own (HttpServer), for the tags it shows.
void Board::Sweep(int64_t now, bool health, std::vector<std::string> *events) {
    (void)now;
    if (health)
        for (const StationView &v : Stations())
            events->push_back(Event("station", StationJson(v, clock_.WallMs())));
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
    clock_.WaitUntil(eventWake_, lock, clock_.SteadyMs() + timeoutMs,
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

TagView Board::ViewOf(const TagState &t) const {
    // From the tag itself: the entries follow a new tag list a moment
    // after the cache does.
    TagView v;
    v.state = t;
    v.name = t.tag.text;
    v.writable = WritableArea(t.tag.area);
    return v;
}

// The tags as the cache holds them now: a read right after an
// acknowledged write shows the written values.
QVector<TagView> Board::Tags() const {
    QVector<TagView> out;
    for (const TagState &t : gateway_.Tags())
        out.append(ViewOf(t));
    return out;
}

bool Board::Tag(const QString &name, TagView *view) const {
    // The cache's own list: a new tag list may have moved the tag.
    for (const TagState &t : gateway_.Tags()) {
        if (t.tag.text != name) continue;
        *view = ViewOf(t);
        return true;
    }
    return false;
}

QVector<StationView> Board::Stations() const {
    const QVector<StationHealth> health = gateway_.Health();
    std::lock_guard<std::mutex> lock(healthLock_);
    QVector<StationView> out;
    for (const StationHealth &g : health) {
        StationView v;
        for (const Station &s : stations_)
            if (s.station == g.station) v = s.h;
        v.h = g;
        out.append(v);
    }
    return out;
}

QVector<RecentPoint> Board::Recent(const QString &series, int64_t sinceMs, int64_t *stepMs) const {
    std::lock_guard<std::mutex> lock(lock_);
    QVector<RecentPoint> out;
    if (stepMs) *stepMs = 0;
    for (const Entry &e : entries_) {
        for (int i = 0; i < static_cast<int>(e.recent.size()); ++i) {
            if (SeriesName(e.seen, i) != series) continue;
            const Memory &r = e.recent[static_cast<size_t>(i)];
            if (stepMs) *stepMs = r.stepMs;
            for (const RecentPoint &p : r.points)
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
    o["quality"] = QualityText(v.state.quality);
    o["writable"] = v.writable;
    o["changed_ms"] = static_cast<qint64>(v.state.changedAtMs);
    o["good_ms"] = static_cast<qint64>(v.state.goodAtMs);
    o["age_ms"] = v.state.goodAtMs ? static_cast<qint64>(nowMs - v.state.goodAtMs) : QJsonValue();
    o["t"] = static_cast<qint64>(nowMs);
    return o;
}

QJsonObject Board::StationJson(const StationView &v, int64_t nowMs) {
    const StationHealth &h = v.h;
    QJsonObject o;
    o["station"] = h.station;
    o["state"] = StationStateOf(h.state).word;
    if (h.state == StationState::Down && !h.why.isEmpty()) o["why"] = h.why;
    o["last_good_ms"] = h.lastGoodUnixMs ? QJsonValue(static_cast<qint64>(h.lastGoodUnixMs)) : QJsonValue();
    o["frames"] = static_cast<qint64>(h.frames);
    o["good"] = static_cast<qint64>(h.good);
    o["retries"] = static_cast<qint64>(h.retries);
    o["abandoned"] = static_cast<qint64>(h.abandonments);
    o["refusals"] = static_cast<qint64>(h.refusals);
    o["latency_p50_ms"] = h.latencyP50Ms;
    o["latency_p99_ms"] = h.latencyP99Ms;
    o["t"] = static_cast<qint64>(nowMs);
    return o;
}

} // namespace fbgate
