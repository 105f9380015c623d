#include "host/gate/core/gateway.h"

#include "host/core/session.h"
#include "host/core/thread_name.h"
#include "protocol/areas.h"

#include <QList>
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

namespace fbgate {
namespace {

using fbhost::ExchangeStep;
using fbhost::kCyclicItem;
using fbhost::kNotCalledBack;
using fbhost::Tag;

// Probes of a station that is down: the first this long after it went
// down, each next one twice as late, up to the last.
constexpr int kFirstProbeMs = 250;
constexpr int kMaxProbeMs = 30000;
// Elements handed to SetRegisterData at a time: a round never needs more
// pieces than it has elements, and the driver's write list holds 1024
// entries, so a round fits an empty list whatever the frame size.
constexpr int kWriteRoundElements = 1024;
// Latencies kept for the statistics.
constexpr size_t kLatencySamples = 4096;
// The exchange counters go into the shared figures at most this often.
constexpr double kFoldEveryMs = 100;
// Before sleeping, the exchange thread watches for new requests this long,
// and a caller watches for its outcome: on a fast link a request then
// mostly costs no sleep and wake-up of either thread.
constexpr auto kSpin = std::chrono::microseconds(60);

// cycleFailed_ per tag: how its read of the running cycle ended.
constexpr char kFailedRead = 1;
constexpr char kRefusedRead = 2;

Tag TagOf(const Span &span) {
    Tag t;
    t.area = static_cast<FatekAreaType>(span.area);
    t.first = span.first;
    t.count = span.count;
    t.station = span.station;
    t.text = QString("%1%2").arg(fbhost::AreaName(span.area)).arg(span.first);
    return t;
}

// Why a request failed, in the words of the host core.
QString RefusalText(char error) {
    return QString("%1 (%2)").arg(fbhost::PlcErrorText(error)).arg(QChar(error));
}

void Add(fbhost::ExchangeCounters &to, const fbhost::ExchangeCounters &c) {
    to.exchanges += c.exchanges;
    to.framesSent += c.framesSent;
    to.good += c.good;
    to.retried += c.retried;
    to.abandoned += c.abandoned;
    to.noReply += c.noReply;
    to.incomplete += c.incomplete;
    to.lostInFlight += c.lostInFlight;
    to.notSent += c.notSent;
    to.discardedBytes += c.discardedBytes;
    to.noiseBytes += c.noiseBytes;
    to.echoBytes += c.echoBytes;
    to.linkLosses += c.linkLosses;
    to.reopens += c.reopens;
    for (const auto &kv : c.resultCodes)
        to.resultCodes[kv.first] += kv.second;
    for (const auto &kv : c.results)
        to.results[kv.first] += kv.second;
    // The mean covers every reply; the samples are the latest few thousand.
    to.latencyCount += c.latencyCount;
    to.latencySumMs += c.latencySumMs;
    to.latencyMs.insert(to.latencyMs.end(), c.latencyMs.begin(), c.latencyMs.end());
    if (to.latencyMs.size() > 2 * kLatencySamples)
        to.latencyMs.erase(to.latencyMs.begin(), to.latencyMs.end() - kLatencySamples);
}

} // namespace

bool WritableArea(int area) {
    return area == AreaY || area == AreaM || area == AreaS || !fbhost::IsPointArea(area);
}

struct Gateway::Job {
    enum Kind { Read, Write } kind = Read;
    Span span;
    int item = 0; // ownerItem of the driver's requests
    QVector<uint32_t> values;
    int tagIndex = -1; // a slow group's tag read, nobody waiting
    int slowGroup = -1;
    bool probe = false;          // a probe of a station that is down, nobody waiting
    int status = kNotCalledBack; // one-shot callback status
    // A write goes to the driver in rounds: elements [roundFrom, roundFrom
    // + roundCount) of the span are in its write list now.
    int roundFrom = 0, roundCount = 0;
    std::vector<char> covered; // driver units of the round ended well
    int left = 0;
    double progressMs = 0;    // exchange thread: accepted, or a piece last ended (clock_)
    int64_t progressAtMs = 0; // the same for the waiter, under jobsLock_
    bool finished = false;
    std::atomic<bool> ended{false}; // finished, for a caller watching without the lock
    bool givenUp = false;           // the caller stopped waiting: a write not started yet is not started
    Outcome outcome = Outcome::Ok;
    QString detail;
};

// A new tag list handed in by Retag; done and the outcome under jobsLock_.
struct Gateway::Retagging {
    QVector<PollGroup> groups;
    bool done = false;
    bool ok = false;
    QString why;
};

Gateway::Gateway(const fbhost::DriverApi &api, fbhost::Transport &link, const GateSettings &settings,
                 const Clock &clock)
    : api_(api), link_(link), clock_(clock), settings_(settings), ex_(api, link, settings.exchange),
      session_(api, [this](int ownerItem, int status) { Callback(ownerItem, status); }),
      health_(settings.health, clock) {
    for (const PollGroup &g : settings_.groups) {
        for (const Tag &t : g.tags) {
            TagState s;
            s.index = configured_.size();
            s.tag = t;
            s.station = t.station ? t.station : settings_.defaultStation;
            configured_.append(s);
            cache_.Add(t, s.station);
        }
    }
}

Gateway::~Gateway() {
    Stop();
}

bool Gateway::Start(QString *error) {
    QVector<int> stations = settings_.stations;
    for (const TagState &t : std::as_const(configured_))
        if (!stations.contains(t.station)) stations.append(t.station);
    if (stations.isEmpty()) stations.append(settings_.defaultStation);
    std::sort(stations.begin(), stations.end());
    settings_.stations = stations;
    health_.Reset(stations);

    fbhost::SessionSettings session;
    session.defaultStation = settings_.defaultStation;
    session.maxUnitsPerFrame = settings_.maxUnitsPerFrame;
    session.retryLimit = settings_.retryLimit;
    session.linkId = settings_.linkId;
    session_.Configure(std::set<int>(stations.begin(), stations.end()), session);
    session_.Start();

    Plan(settings_.groups);
    Replan();
    if (!cyclicTags_.isEmpty() && planned_ <= 0) {
        *error = "the driver planned no request for the tags";
        return false;
    }
    startMs_ = clock_.SteadyMs();
    nextCycle_ = startMs_;
    ex_.SetFrameLog([this](const fbhost::FrameEvent &e) {
        if (frameLog_) frameLog_(e);
    });
    ex_.SetNotice([this](const QString &text) { Notice(text); });
    ex_.SetStopFlag(&stopFlag_);
    // A probe of a station that is down goes out once and costs its
    // timeout alone: no retries, no settle after it; every other request
    // has the configured retries.
    ex_.SetSettleAfterTimeout([this](const VarInfo &request) {
        const bool probe =
            probeItem_ && request.requestKind == RequestRead && request.ownerItem == probeItem_;
        session_.SetRetryLimit(probe ? 0 : settings_.retryLimit);
        return !probe;
    });
    thread_.reset(QThread::create([this] {
        fbhost::NameThisThread("fbgate-exch");
        Run();
        // Closed on the thread its Qt objects belong to.
        link_.Close();
        // Said under jobsLock_, which Stop() takes after the wait: what this
        // thread did is then seen to come before, also by ThreadSanitizer,
        // which does not see into QThread::wait.
        std::lock_guard<std::mutex> lock(jobsLock_);
        running_ = false;
    }));
    // The link may have been opened on the starting thread; it is used on
    // the exchange thread only from here.
    link_.MoveToThread(thread_.get());
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        running_ = true;
    }
    thread_->start();
    return true;
}

void Gateway::Stop() {
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        if (stopping_ && !running_) return;
        stopping_ = true;
    }
    stopFlag_.store(true);
    wake_.notify_all();
    if (thread_) thread_->wait();
    {
        // After the thread's last step (see Start), and for a gateway that
        // never started.
        std::lock_guard<std::mutex> lock(jobsLock_);
        running_ = false;
    }
    api_.SetComInfo(nullptr);
}

// The groups polled most often make the driver's cyclic list; the
// others are read with one-shot reads whenever their interval is up.
void Gateway::Plan(const QVector<PollGroup> &groups) {
    cyclicTags_.clear();
    slowGroups_.clear();
    int fastest = -1;
    for (const PollGroup &g : groups)
        if (!g.tags.isEmpty() && (fastest < 0 || g.intervalMs < fastest)) fastest = g.intervalMs;
    int index = 0;
    for (const PollGroup &g : groups) {
        if (g.tags.isEmpty()) continue;
        if (g.intervalMs == fastest) {
            for (int i = 0; i < g.tags.size(); ++i, ++index)
                cyclicTags_.append(index);
        } else {
            SlowGroup s;
            s.intervalMs = g.intervalMs;
            for (int i = 0; i < g.tags.size(); ++i)
                s.tags.append(index++);
            slowGroups_.append(s);
        }
    }
    cyclicGroupInterval_ = std::max(0, fastest);
    cycleFailed_.assign(configured_.size(), 0);
}

bool Gateway::Retag(const QVector<PollGroup> &groups, QString *why) {
    // The stations are the driver's communication record, filled at the
    // start: a tag of another station waits for a restart.
    for (const PollGroup &g : groups)
        for (const Tag &t : g.tags) {
            const int station = t.station ? t.station : settings_.defaultStation;
            if (!settings_.stations.contains(station)) {
                *why = QString("%1 is on station %2, which is not served since the start")
                           .arg(t.text)
                           .arg(station);
                return false;
            }
        }
    auto r = std::make_shared<Retagging>();
    r->groups = groups;
    std::unique_lock<std::mutex> lock(jobsLock_);
    if (stopping_ || !running_) {
        *why = "the gateway is not running";
        return false;
    }
    retag_ = r;
    pending_.store(true, std::memory_order_release);
    wake_.notify_all();
    if (!done_.wait_for(lock, std::chrono::milliseconds(settings_.requestTimeoutMs),
                        [&] { return r->done; })) {
        if (retag_ == r) retag_.reset();
        *why = "the exchange thread did not take the new tags in time";
        return false;
    }
    *why = r->why;
    return r->ok;
}

// On the exchange thread between two steps: the new list goes into the
// cache and the driver's cyclic list; the requests under way that read a
// tag follow it to its new index, or end unheard when it is gone.
void Gateway::ApplyRetag(const std::shared_ptr<Retagging> &r) {
    QVector<TagState> fresh;
    for (const PollGroup &g : r->groups)
        for (const Tag &t : g.tags) {
            TagState s;
            s.index = fresh.size();
            s.tag = t;
            s.station = t.station ? t.station : settings_.defaultStation;
            fresh.append(s);
        }
    // A tag remains when the new list holds it again (its text on its
    // station); a tag listed twice matches twice, in order.
    QVector<int> fromOld(fresh.size(), -1), toNew(configured_.size(), -1);
    for (int i = 0; i < fresh.size(); ++i)
        for (int o = 0; o < configured_.size(); ++o)
            if (toNew[o] < 0 && configured_[o].station == fresh[i].station &&
                configured_[o].tag.text == fresh[i].tag.text) {
                fromOld[i] = o;
                toNew[o] = i;
                break;
            }
    const QVector<TagState> removed = cache_.Replace(fresh, fromOld);
    configured_ = fresh;
    const auto follow = [&](const std::shared_ptr<Job> &job) {
        if (job->tagIndex >= 0) job->tagIndex = toNew.value(job->tagIndex, -1);
        if (job->tagIndex < 0) job->slowGroup = -1;
    };
    for (const std::shared_ptr<Job> &job : activeReads_)
        follow(job);
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        for (const std::shared_ptr<Job> &job : submitted_)
            follow(job);
    }
    Plan(r->groups);
    Replan();
    nextCycle_ = clock_.SteadyMs();
    r->ok = cyclicTags_.isEmpty() || planned_ > 0;
    if (!r->ok) r->why = "the driver planned no request for the tags";
    if (onRetag_) onRetag_(fromOld, removed);
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        r->done = true;
    }
    done_.notify_all();
}

// The cyclic list holds the tags of every station that is not down: a
// silent station costs the others no timeouts, only its probes do.
void Gateway::Replan() {
    // Each station's neighbouring tags go to the driver as merged blocks.
    std::vector<fbhost::PlanInput> inputs;
    for (const int i : cyclicTags_)
        if (!health_.IsDown(configured_.at(i).station))
            inputs.push_back(fbhost::PlanInput{configured_.at(i).tag, configured_.at(i).station, i});
    fbhost::PlanRules rules;
    rules.maxUnitsPerFrame = session_.Info().maxUnitsPerFrame;
    rules.perVarStation = session_.PerVarStation();
    plan_ = fbhost::ReadPlan(inputs, rules);
    QList<ReadVarItem> items = plan_.Items();
    planned_ = api_.ReCreatReadVarList(&items);
    if (items.isEmpty()) planned_ = 0;
    // A cycle under way counts entries of the old list: start a new one.
    std::fill(cycleFailed_.begin(), cycleFailed_.end(), 0);
    handled_ = 0;
    inCycle_ = false;
}

// Inside DataCom on the exchange thread: reading the image is allowed,
// queuing is not. The outcome is settled once the step has returned.
void Gateway::Callback(int ownerItem, int status) {
    for (const std::shared_ptr<Job> &job : activeReads_) {
        if (job->item != ownerItem || job->status != kNotCalledBack) continue;
        job->status = status;
        if (status == CallbackDone) job->values = ReadImage(job->span);
    }
}

QVector<uint32_t> Gateway::ReadImage(const Span &span) const {
    const Tag tag = TagOf(span);
    QString address = QString::number(span.first);
    QByteArray data;
    QVector<uint32_t> values(std::max(0, tag.count));
    session_.ReadImage(tag, span.station, address, data, values.data());
    return values;
}

bool Gateway::Fresh(const Span &span) const {
    // The image is current only while its station answers.
    return !health_.IsDown(span.station) && cache_.Covers(span);
}

// A request the driver would cut short (across R's gap, past an area's
// end) never goes: its missing pieces would never come back.
static bool Reachable(const Span &span, QString *detail) {
    QString why;
    if (!fbhost::InOneRegion(span.area, span.first, span.count, &why)) {
        if (detail) *detail = why;
        return false;
    }
    if (!fbhost::IsPointArea(span.area) && span.first + span.count - 1 > fbhost::LastElement(span.area)) {
        if (detail)
            *detail = QString("%1%2 to %1%3 run past %1%4")
                          .arg(fbhost::AreaName(span.area))
                          .arg(span.first)
                          .arg(span.first + span.count - 1)
                          .arg(fbhost::LastElement(span.area));
        return false;
    }
    return true;
}

Outcome Gateway::Read(const Span &span, QVector<uint32_t> *values, QString *detail) {
    if (!Reachable(span, detail)) {
        std::lock_guard<std::mutex> lock(stateLock_);
        ++stats_.failedReads;
        return Outcome::Invalid;
    }
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        if (stopping_) return Outcome::Stopped;
    }
    if (Fresh(span)) {
        *values = ReadImage(span);
        std::lock_guard<std::mutex> lock(stateLock_);
        ++stats_.imageReads;
        return Outcome::Ok;
    }
    auto job = std::make_shared<Job>();
    job->kind = Job::Read;
    job->span = span;
    const Outcome o = Submit(job);
    if (o == Outcome::Ok) *values = job->values;
    if (detail) *detail = job->detail;
    std::lock_guard<std::mutex> lock(stateLock_);
    if (o == Outcome::Ok)
        ++stats_.onceReads;
    else
        ++stats_.failedReads;
    return o;
}

Outcome Gateway::Write(const Span &span, const QVector<uint32_t> &values, QString *detail) {
    if (!Reachable(span, detail)) {
        std::lock_guard<std::mutex> lock(stateLock_);
        ++stats_.failedWrites;
        return Outcome::Invalid;
    }
    auto job = std::make_shared<Job>();
    job->kind = Job::Write;
    job->span = span;
    job->values = values;
    const Outcome o = Submit(job);
    if (detail) *detail = job->detail;
    std::lock_guard<std::mutex> lock(stateLock_);
    if (o == Outcome::Ok)
        ++stats_.writes;
    else
        ++stats_.failedWrites;
    return o;
}

Outcome Gateway::Submit(const std::shared_ptr<Job> &job) {
    // While its station is down, a request would only wait for its own
    // abandonment: answer at once. The probes notice when it is back.
    if (health_.IsDown(job->span.station)) {
        health_.FailedFast(job->span.station);
        return Outcome::LinkDown;
    }
    std::unique_lock<std::mutex> lock(jobsLock_);
    if (stopping_) return Outcome::Stopped;
    job->item = nextItem_;
    nextItem_ = nextItem_ >= 1000000000 ? 1 : nextItem_ + 1;
    job->progressAtMs = clock_.SteadyMs();
    submitted_.push_back(job);
    pending_.store(true, std::memory_order_release);
    wake_.notify_all();
    lock.unlock();
    for (const auto until = std::chrono::steady_clock::now() + kSpin;
         !job->ended.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until;) {
    }
    lock.lock();
    // A large write takes many frames, and a request may wait behind one:
    // the wait ends when neither it nor the gateway has moved for the
    // timeout, not after a fixed time.
    const auto deadline = [&] {
        return std::max(job->progressAtMs, lastProgressMs_) + settings_.requestTimeoutMs;
    };
    while (!clock_.WaitUntil(done_, lock, deadline(), [&] { return job->finished; })) {
        if (clock_.SteadyMs() >= deadline()) {
            job->givenUp = true;
            return Outcome::TimedOut;
        }
    }
    return job->outcome;
}

void Gateway::Progress(const std::shared_ptr<Job> &job) {
    job->progressMs = static_cast<double>(clock_.SteadyMs());
    std::lock_guard<std::mutex> lock(jobsLock_);
    job->progressAtMs = lastProgressMs_ = clock_.SteadyMs();
}

void Gateway::FinishJob(const std::shared_ptr<Job> &job, Outcome outcome) {
    if (job->probe) {
        if (probeItem_ == job->item) probeItem_ = 0;
        const auto it = probes_.find(job->span.station);
        if (it != probes_.end()) {
            Probe &p = it->second;
            p.outstanding = false;
            p.backoffMs = std::min(2 * p.backoffMs, kMaxProbeMs);
            p.due = clock_.SteadyMs() + p.backoffMs;
        }
        return;
    }
    if (job->tagIndex >= 0) {
        // A slow group's read: it updates its tag.
        const int64_t wall = clock_.WallMs();
        const QVector<TagState> changed =
            outcome == Outcome::Ok ? cache_.Read(job->tagIndex, job->values, wall)
                                   : cache_.Failed(job->tagIndex, outcome == Outcome::Refused, wall);
        for (SlowGroup &g : slowGroups_)
            if (g.tags.contains(job->tagIndex) && g.outstanding > 0) --g.outstanding;
        Tell(changed);
        return;
    }
    // An acknowledged write: the tags over its elements hold its values
    // before the writer hears of it, so that a read right after sees them.
    if (job->kind == Job::Write && outcome == Outcome::Ok)
        Tell(cache_.Written(job->span, job->values, clock_.WallMs()));
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        job->outcome = outcome;
        job->finished = true;
        job->ended.store(true, std::memory_order_release);
        lastProgressMs_ = clock_.SteadyMs();
    }
    done_.notify_all();
}

void Gateway::AcceptJobs() {
    std::deque<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        jobs.swap(submitted_);
        pending_.store(false, std::memory_order_relaxed);
    }
    const double now = clock_.SteadyMs();
    for (const std::shared_ptr<Job> &job : jobs) {
        job->progressMs = now;
        if (job->kind == Job::Write) {
            writes_.push_back(job);
            continue;
        }
        if (!session_.QueueOnceRead(job->item, TagOf(job->span), job->span.station))
            FinishJob(job, Outcome::Invalid);
        else
            activeReads_.append(job);
    }
}

// Hands the job's current round to SetRegisterData; false when the driver
// takes none of it.
bool Gateway::StartRound(const std::shared_ptr<Job> &job) {
    const Span round{job->span.station, job->span.area, job->span.first + job->roundFrom, job->roundCount};
    const Tag tag = TagOf(round);
    QVector<int64_t> values;
    for (int i = job->roundFrom; i < job->roundFrom + job->roundCount; ++i)
        values.append(job->values.value(i));
    if (session_.Write(tag, round.station, values, job->item) == 0) {
        job->detail = QString("%1 elements from %2").arg(job->span.count).arg(TagOf(job->span).text);
        Notice(QString("station %1: the driver refused a write of %2 whole; answered as refused")
                   .arg(job->span.station)
                   .arg(job->detail));
        return false;
    }
    const int units = fbhost::DriverUnits(tag);
    job->covered.assign(static_cast<size_t>(units), 0);
    job->left = units;
    activeWrite_ = job;
    Progress(job);
    return true;
}

// Writes go to the driver one at a time, each in rounds that fit its write
// list: the pieces of one write never replace each other there, each
// piece's result names the write it belongs to, and no piece is dropped
// for want of room.
void Gateway::StartWrite() {
    while (!activeWrite_ && !writes_.empty()) {
        std::shared_ptr<Job> job = writes_.front();
        writes_.pop_front();
        {
            std::lock_guard<std::mutex> lock(jobsLock_);
            if (job->givenUp) continue; // answered 0B already: too late to write
        }
        if (health_.IsDown(job->span.station)) {
            health_.FailedFast(job->span.station);
            FinishJob(job, Outcome::LinkDown);
            continue;
        }
        job->roundFrom = 0;
        job->roundCount = std::min(job->span.count, kWriteRoundElements);
        if (!StartRound(job)) FinishJob(job, Outcome::NotTaken);
    }
}

void Gateway::QueueDueGroups(double now) {
    for (int g = 0; g < slowGroups_.size(); ++g) {
        SlowGroup &group = slowGroups_[g];
        if (group.outstanding > 0 || now < group.due) continue;
        group.due = now + group.intervalMs;
        for (const int index : group.tags) {
            // A station that is down is read by its probes only.
            if (health_.IsDown(configured_.at(index).station)) continue;
            auto job = std::make_shared<Job>();
            job->kind = Job::Read;
            job->tagIndex = index;
            job->slowGroup = g;
            job->span = Span{configured_.at(index).station, configured_.at(index).tag.area,
                             configured_.at(index).tag.first, configured_.at(index).tag.count};
            ++group.outstanding;
            std::lock_guard<std::mutex> lock(jobsLock_);
            job->item = nextItem_;
            nextItem_ = nextItem_ >= 1000000000 ? 1 : nextItem_ + 1;
            submitted_.push_back(job);
        }
    }
}

// A probe reads one element of the station's first tag (D0 when it has
// none): one short frame, whose good reply brings the station back. It
// goes only when no request of the stations that answer waits, between
// poll cycles, one at a time, and without retries (see Start), so that a
// request of a healthy station waits for one probe's timeout at most.
void Gateway::QueueProbes(double now) {
    if (probeItem_ || inCycle_ || activeWrite_ || !writes_.empty() || !activeReads_.empty()) return;
    std::lock_guard<std::mutex> lock(jobsLock_);
    if (!submitted_.empty()) return;
    auto due = probes_.end();
    for (auto it = probes_.begin(); it != probes_.end(); ++it)
        if (now >= it->second.due && (due == probes_.end() || it->second.due < due->second.due)) due = it;
    if (due == probes_.end()) return;
    auto job = std::make_shared<Job>();
    job->kind = Job::Read;
    job->probe = true;
    job->span = Span{due->first, AreaD, 0, 1};
    for (const TagState &t : std::as_const(configured_)) {
        if (t.station == due->first) {
            job->span = Span{due->first, t.tag.area, t.tag.first, 1};
            break;
        }
    }
    due->second.outstanding = true;
    job->item = nextItem_;
    nextItem_ = nextItem_ >= 1000000000 ? 1 : nextItem_ + 1;
    probeItem_ = job->item;
    submitted_.push_back(job);
}

int Gateway::StationOf(const VarInfo &request) const {
    return session_.PerVarStation() ? request.station : session_.DefaultStation();
}

void Gateway::StationChanged(int station, bool up, const QString &why) {
    const StationHealth h = health_.Of(station);
    // The cyclic list changes when a station goes down or comes back; a
    // station heard for the first time is in it already, and replanning
    // then would restart the cycle once for every station of the line.
    bool replan = !up;
    if (up) {
        replan = probes_.erase(station) > 0;
        Notice(QString("station %1: PLC answers: %2").arg(station).arg(link_.Describe()));
        nextCycle_ = clock_.SteadyMs();
    } else {
        probes_[station] =
            Probe{static_cast<double>(clock_.SteadyMs() + kFirstProbeMs), kFirstProbeMs, false};
        Notice(QString("station %1: PLC does not answer (%2, %3 abandoned in a row): %4")
                   .arg(station)
                   .arg(why)
                   .arg(h.consecutiveAbandonments)
                   .arg(link_.Describe()));
    }
    if (replan) Replan();
    const int64_t wall = clock_.WallMs();
    Tell(up ? cache_.StationUp(station, wall) : cache_.StationDown(station, wall));
    if (onStation_) onStation_(station, up, why);
}

// After an abandonment the driver has dropped its pending writes and
// one-shot reads (of that station when variables carry their own). The
// reads are called back; the write in flight is answered here.
void Gateway::FailPending(int station) {
    if (activeWrite_ && (session_.Info().perVarStation == 0 || activeWrite_->span.station == station)) {
        activeWrite_->detail = "dropped with another request that failed";
        FinishJob(activeWrite_, Outcome::Abandoned);
        activeWrite_.reset();
    }
}

void Gateway::Handle(const ExchangeStep &step) {
    if (step.kind == ExchangeStep::Idle) return;
    const char refusal = step.outcome == fbhost::Outcome::PlcRefused ? step.plcError : 0;
    const VarInfo &req = step.request;
    const int station = StationOf(req);
    // Latency on the link's clock, the health windows on the gateway's.
    const double now = clock_.SteadyMs();
    health_.Sent(station);
    HealthBook::Change change = HealthBook::Same;
    QString why;
    // The latency is the frame's own (send to reply), not the wait for
    // the line before it.
    if (step.kind == ExchangeStep::Completed || refusal)
        change = health_.Good(station, now, step.latencyMs);
    else if (step.kind == ExchangeStep::Retry)
        health_.Retry(station);
    if (step.kind == ExchangeStep::Abandoned && step.outcome == fbhost::Outcome::PlcRefused)
        health_.Refused(station);

    // The write in flight.
    if (activeWrite_ && req.requestKind == RequestWrite && req.ownerItem == activeWrite_->item) {
        if (step.kind == ExchangeStep::Completed) {
            Job &w = *activeWrite_;
            const int roundFirst = w.span.first + w.roundFrom;
            int from = req.startIndex, count = req.count;
            if (w.span.area == AreaDRC)
                from = 2 * (req.startIndex - (roundFirst - fatek::Area(AreaDRC).firstNumber));
            else
                from -= roundFirst;
            for (int u = std::max(0, from); u < from + count && u < static_cast<int>(w.covered.size()); ++u) {
                if (!w.covered[static_cast<size_t>(u)]) {
                    w.covered[static_cast<size_t>(u)] = 1;
                    --w.left;
                }
            }
            Progress(activeWrite_);
            if (w.left <= 0) {
                const std::shared_ptr<Job> job = activeWrite_;
                activeWrite_.reset();
                if (w.roundFrom + w.roundCount >= w.span.count) {
                    FinishJob(job, Outcome::Ok);
                } else {
                    w.roundFrom += w.roundCount;
                    w.roundCount = std::min(w.span.count - w.roundFrom, kWriteRoundElements);
                    if (!StartRound(job)) FinishJob(job, Outcome::NotTaken);
                }
            }
        } else if (step.kind == ExchangeStep::Abandoned) {
            if (refusal) activeWrite_->detail = RefusalText(refusal);
            FinishJob(activeWrite_, refusal ? Outcome::Refused : Outcome::Abandoned);
            activeWrite_.reset();
        }
    }
    // A refusal ends its own request only; any other abandonment makes the
    // driver drop its pending requests.
    if (step.kind == ExchangeStep::Abandoned && !refusal) {
        why = step.outcome == fbhost::Outcome::LinkDown  ? "link down"
              : step.outcome == fbhost::Outcome::NoReply ? "no reply"
                                                         : "no sound reply";
        change = health_.Abandoned(station, now, why);
        FailPending(step.result.station);
        // The station did not answer: its image may be behind the PLC
        // until a read of it ends well again.
        Tell(cache_.Stale(station, clock_.WallMs()));
    }

    // One-shot reads the driver has called back.
    for (int i = 0; i < activeReads_.size();) {
        std::shared_ptr<Job> job = activeReads_[i];
        if (job->status == kNotCalledBack) {
            ++i;
            continue;
        }
        activeReads_.remove(i);
        if (job->status == CallbackDone) {
            FinishJob(job, Outcome::Ok);
        } else {
            const bool own = req.requestKind == RequestRead && req.ownerItem == job->item;
            if (own && refusal) job->detail = RefusalText(refusal);
            FinishJob(job, own && refusal ? Outcome::Refused : Outcome::Abandoned);
        }
    }

    // The cyclic list.
    if (req.ownerItem == kCyclicItem && req.requestKind == RequestRead && step.kind != ExchangeStep::Retry) {
        if (step.kind == ExchangeStep::Abandoned) {
            plan_.ForEachCovered(req, [&](int i, int, int) {
                cycleFailed_[static_cast<size_t>(i)] = refusal ? kRefusedRead : kFailedRead;
            });
        }
        // Entries served between cycles (while other requests kept the
        // exchange going) do not count towards the next one.
        if (inCycle_ && ++handled_ >= planned_) EndCycle();
    }
    if (change != HealthBook::Same) StationChanged(station, change == HealthBook::WentUp, why);
    // The whole line silent: every station on it is down, each said.
    if (step.kind == ExchangeStep::Abandoned && !refusal)
        for (const int s : health_.LineDown(now, "the link does not answer"))
            StationChanged(s, false, "the link does not answer");
}

// Requests the driver never ended are given up after the timeout, so that
// nothing waits for ever and the loop goes idle again.
void Gateway::Watchdog(double now) {
    const double limit = settings_.requestTimeoutMs;
    if (activeWrite_ && now - activeWrite_->progressMs > limit) {
        Notice(QString("station %1: a write of %2 elements from %3 had no outcome for %4 ms; given up")
                   .arg(activeWrite_->span.station)
                   .arg(activeWrite_->span.count)
                   .arg(TagOf(activeWrite_->span).text)
                   .arg(settings_.requestTimeoutMs));
        FinishJob(activeWrite_, Outcome::TimedOut);
        activeWrite_.reset();
    }
    for (int i = 0; i < activeReads_.size();) {
        const std::shared_ptr<Job> job = activeReads_[i];
        if (now - job->progressMs <= limit) {
            ++i;
            continue;
        }
        activeReads_.remove(i);
        FinishJob(job, Outcome::TimedOut);
    }
}

void Gateway::EndCycle() {
    QVector<TagState> changed;
    const int64_t wall = clock_.WallMs();
    for (const int i : cyclicTags_) {
        const TagState &t = configured_.at(i);
        if (health_.IsDown(t.station)) continue;
        const char failed = cycleFailed_[static_cast<size_t>(i)];
        // A refused read is news like any other: the listeners hear of it.
        if (failed)
            changed += cache_.Failed(i, failed == kRefusedRead, wall);
        else
            changed += cache_.Read(i, ReadImage(Span{t.station, t.tag.area, t.tag.first, t.tag.count}), wall);
    }
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        ++stats_.cycles;
    }
    std::fill(cycleFailed_.begin(), cycleFailed_.end(), 0);
    handled_ = 0;
    inCycle_ = false;
    const double now = clock_.SteadyMs();
    nextCycle_ = std::max(now, cycleStart_ + cyclicGroupInterval_);
    Tell(changed);
}

void Gateway::Fold() {
    lastFoldMs_ = clock_.SteadyMs();
    std::lock_guard<std::mutex> lock(stateLock_);
    Add(stats_.exchange, ex_.Counters());
    stats_.elapsedMs = clock_.SteadyMs() - startMs_;
    ex_.ResetCounters();
}

void Gateway::Run() {
    int steps = 0;
    while (true) {
        std::shared_ptr<Retagging> retag;
        {
            std::lock_guard<std::mutex> lock(jobsLock_);
            if (stopping_) break;
            retag.swap(retag_);
        }
        if (retag) ApplyRetag(retag);
        const double now = clock_.SteadyMs();
        QueueDueGroups(now);
        QueueProbes(now);
        AcceptJobs();
        StartWrite();
        Watchdog(now);
        if (!inCycle_ && planned_ > 0 && now >= nextCycle_) {
            inCycle_ = true;
            cycleStart_ = now;
            handled_ = 0;
        }
        const bool busy = activeWrite_ || !activeReads_.empty();
        double until = -1;
        if (!inCycle_ && !busy) {
            until = planned_ > 0 ? nextCycle_ : now + 1000;
            for (const SlowGroup &g : slowGroups_)
                if (g.outstanding == 0) until = std::min(until, g.due);
            for (const auto &kv : probes_)
                if (!kv.second.outstanding) until = std::min(until, kv.second.due);
        }
        if (until >= 0) {
            if (now - lastFoldMs_ >= kFoldEveryMs) Fold();
            for (const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
                 !pending_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil;) {
            }
            if (pending_.load(std::memory_order_acquire)) continue;
            std::unique_lock<std::mutex> lock(jobsLock_);
            const int64_t ms =
                std::min<int64_t>(std::max(1, static_cast<int>(until - now)), clock_.LookEveryMs());
            wake_.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return stopping_ || !submitted_.empty() || retag_; });
            continue;
        }
        const double started = link_.NowMs();
        const ExchangeStep step = ex_.Step();
        Handle(step);
        if (onStep_ && step.kind != ExchangeStep::Idle) onStep_(step, link_.NowMs() - started);
        if (++steps % 64 == 0 && clock_.SteadyMs() - lastFoldMs_ >= kFoldEveryMs) Fold();
    }
    Fold();
    // Nobody is served any more.
    std::deque<std::shared_ptr<Job>> left;
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        left.swap(submitted_);
        if (retag_) {
            retag_->why = "the gateway is stopping";
            retag_->done = true;
            retag_.reset();
        }
    }
    done_.notify_all();
    left.insert(left.end(), writes_.begin(), writes_.end());
    writes_.clear();
    if (activeWrite_) left.push_back(activeWrite_);
    activeWrite_.reset();
    for (const auto &j : activeReads_)
        left.push_back(j);
    activeReads_.clear();
    for (const auto &j : left)
        FinishJob(j, Outcome::Stopped);
}

GateStats Gateway::Stats() const {
    std::lock_guard<std::mutex> lock(stateLock_);
    return stats_;
}

} // namespace fbgate
