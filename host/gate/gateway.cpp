/*
 * Runs one thread that carries on the exchange with the PLCs and lets other threads read and write
 * through it. Read answers from the driver's image where polled tags cover the span; otherwise it,
 * like Write, hands a Job to Submit and waits. Each pass of Run queues due groups, accepts jobs,
 * starts a write and makes one exchange step, which Handle turns into job outcomes, tag states and
 * the link state. jobsLock_ guards the submitted jobs, the stop flag and a job's end; stateLock_
 * guards tag changes and statistics. Active jobs and cycle marks belong to the exchange thread
 * alone.
 */
#include "host/gate/gateway.h"

#include "host/core/session.h"

#include <QDateTime>
#include <QList>
#include <algorithm>
#include <chrono>
#include <set>

namespace fbgate {
namespace {

using fbhost::ExchangeStep;
using fbhost::Tag;

// Cyclic entries made by the driver's planner carry this ownerItem.
constexpr int kCyclicItem = -1;
// Back-off between attempts while the PLC does not answer.
constexpr int kFirstBackoffMs = 250;
// The wait doubles up to this limit: 250, 500, 1000, 2000, 4000, then 5000 ms.
constexpr int kMaxBackoffMs = 5000;
// Latencies kept for the statistics.
constexpr size_t kLatencySamples = 4096;

// Gives the session calls the Tag they expect for a bare span; its text is the area's name and the
// first number. The type is left at its default, as spans carry raw elements.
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

// Adds one batch of counters to the running totals. Fold clears the source right after; without
// that the same exchanges would be counted twice.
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
    // Trims only once the list has passed twice the limit, 8192 samples, and then keeps the newest
    // 4096, so old samples are not shifted out on each call.
    if (to.latencyMs.size() > 2 * kLatencySamples)
        to.latencyMs.erase(to.latencyMs.begin(), to.latencyMs.end() - kLatencySamples);
}

} // namespace

// Of the point areas only Y, M and S may be written; an area that is not a point area passes.
bool WritableArea(int area) {
    return area == AreaY || area == AreaM || area == AreaS || !fbhost::IsPointArea(area);
}

QString OutcomeText(Outcome outcome) {
    switch (outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::Refused:
        return "refused by the PLC";
    case Outcome::Abandoned:
        return "abandoned";
    case Outcome::LinkDown:
        return "link down";
    case Outcome::Invalid:
        return "not an element the driver can reach";
    case Outcome::TimedOut:
        return "no outcome in time";
    case Outcome::Stopped:
        return "gateway stopping";
    }
    return "?";
}

// One request on its way through the exchange thread. It is held by shared_ptr because a caller
// may stop waiting while the thread still works on it. outcome and finished are set together under
// jobsLock_ for a waiting caller; a job with a tagIndex has no waiter and updates its tag instead.
struct Gateway::Job {
    enum Kind { Read, Write } kind = Read;
    Span span;
    int item = 0; // ownerItem of the driver's requests
    QVector<uint32_t> values;
    int tagIndex = -1; // a slow group's tag read, nobody waiting
    int slowGroup = -1;
    // 0 until the driver calls back, then 1 for a good read and another number for a failed one.
    int status = 0;            // one-shot callback status
    std::vector<char> covered; // write: driver units ended well
    // The number of units still 0 in covered; the write is done when it reaches 0.
    int left = 0;
    bool finished = false;
    Outcome outcome = Outcome::Ok;
    QString detail;
};

// Flattens the groups' tags into tags_ in group order. Start counts through the groups in the same
// order to find each tag's index, so the two loops must stay in step. A tag with station 0 gets
// the default station.
Gateway::Gateway(const fbhost::DriverApi &api, fbhost::Transport &link, const GateSettings &settings)
    : api_(api), link_(link), settings_(settings), ex_(api, link, settings.exchange),
      session_(api, [this](int ownerItem, int status) { Callback(ownerItem, status); }) {
    for (const PollGroup &g : settings_.groups) {
        for (const Tag &t : g.tags) {
            TagState s;
            s.tag = t;
            s.station = t.station ? t.station : settings_.defaultStation;
            s.values.fill(0, t.count);
            tags_.append(s);
        }
    }
}

Gateway::~Gateway() {
    Stop();
}

// Prepares the session, splits the groups into the cyclic list and the slow groups, and launches
// the thread last, so that whatever Run uses is already set. Fails only when there are tags and
// the driver plans no request for them.
bool Gateway::Start(QString *error) {
    QVector<int> stations = settings_.stations;
    for (const TagState &t : tags_)
        if (!stations.contains(t.station)) stations.append(t.station);
    if (stations.isEmpty()) stations.append(settings_.defaultStation);
    std::sort(stations.begin(), stations.end());
    settings_.stations = stations;

    fbhost::SessionSettings session;
    session.defaultStation = settings_.defaultStation;
    session.maxUnitsPerFrame = settings_.maxUnitsPerFrame;
    session.retryLimit = settings_.retryLimit;
    session.linkId = settings_.linkId;
    session_.Configure(std::set<int>(stations.begin(), stations.end()), session);
    session_.Start();

    // The groups polled most often make the driver's cyclic list; the
    // others are read with one-shot reads whenever their interval is up.
    int fastest = -1;
    // Groups sharing the shortest interval all become cyclic: with 500, 500 and 2000 ms the first
    // two are, and the third is a slow group. Groups without tags are left out, or an empty one
    // could set the pace.
    for (const PollGroup &g : settings_.groups)
        if (!g.tags.isEmpty() && (fastest < 0 || g.intervalMs < fastest)) fastest = g.intervalMs;
    QList<ReadVarItem> items;
    int index = 0;
    for (const PollGroup &g : settings_.groups) {
        if (g.tags.isEmpty()) continue;
        if (g.intervalMs == fastest) {
            for (int i = 0; i < g.tags.size(); ++i, ++index) {
                items.append(session_.CyclicItem(tags_[index].tag, tags_[index].station));
                cyclicTags_.append(index);
            }
        } else {
            SlowGroup s;
            s.intervalMs = g.intervalMs;
            for (int i = 0; i < g.tags.size(); ++i)
                s.tags.append(index++);
            slowGroups_.append(s);
        }
    }
    // fastest is still -1 when no group has tags; the interval then becomes 0.
    cyclicGroupInterval_ = std::max(0, fastest);
    if (!items.isEmpty()) {
        planned_ = api_.ReCreatReadVarList(&items);
        if (planned_ <= 0) {
            *error = "the driver planned no request for the tags";
            return false;
        }
    }
    // Indexed by the tag's place in tags_, not in cyclicTags_, hence the size of the whole list.
    cycleFailed_.assign(tags_.size(), 0);
    startMs_ = link_.NowMs();
    nextCycle_ = startMs_;
    ex_.SetFrameLog([this](const fbhost::FrameEvent &e) {
        if (frameLog_) frameLog_(e);
    });
    ex_.SetNotice([this](const QString &text) { Notice(text); });
    ex_.SetStopFlag(&stopFlag_);
    thread_ = std::thread([this] { Run(); });
    return true;
}

// May be called again, as the destructor does: once stopped and joined it returns at once. The
// flag is set under jobsLock_ so that a waiting Run cannot miss it, while stopFlag_ reaches an
// exchange step under way. The driver's com info is cleared after the join, because Run uses the
// driver until it ends.
void Gateway::Stop() {
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    stopFlag_.store(true);
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    api_.SetComInfo(nullptr);
}

// Inside DataCom on the exchange thread: reading the image is allowed,
// queuing is not. The outcome is settled once the step has returned.
void Gateway::Callback(int ownerItem, int status) {
    for (const std::shared_ptr<Job> &job : activeReads_) {
        // A job takes its first callback only; a later one for the same item does not overwrite
        // the result.
        if (job->item != ownerItem || job->status != 0) continue;
        job->status = status;
        // Copied now, so the job keeps the values of this very read whatever is read into the
        // image before Handle picks it up.
        if (status == 1) job->values = ReadImage(job->span);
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
    // The image is current only while the PLC answers.
    if (linkState_.load() == 0) return false;
    std::lock_guard<std::mutex> lock(stateLock_);
    // Walks from the span's start to the furthest end of a good tag that contains the current
    // element. For 100 to 109 with tags 100 to 105 and 104 to 111, e goes 100, 106, 112 and the
    // span is covered. A gap leaves next at e and the answer is false, so one tag need not hold
    // the whole span.
    for (int e = span.first; e < span.first + span.count;) {
        int next = e;
        for (const TagState &t : tags_) {
            if (t.status != TagState::Ok || t.station != span.station || t.tag.area != span.area) continue;
            if (t.tag.first <= e && e < t.tag.first + t.tag.count)
                next = std::max(next, t.tag.first + t.tag.count);
        }
        if (next == e) return false;
        e = next;
    }
    return true;
}

// Tries the image first, which costs no exchange, and falls back on a one-shot read. *values is
// set only with Outcome::Ok; detail may be null, and it is not touched when the image answers.
Outcome Gateway::Read(const Span &span, QVector<uint32_t> *values, QString *detail) {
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

// Always goes through the exchange thread and waits for the PLC's answer or the timeout. Callers
// check the area and the range beforehand, as nothing here does.
Outcome Gateway::Write(const Span &span, const QVector<uint32_t> &values, QString *detail) {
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

// Queues the job, wakes Run and blocks the calling thread, so it must never be called on the
// exchange thread, which would then wait for itself. When nothing is polled, a silent link does
// not stop the request: no polling would notice the PLC's return.
Outcome Gateway::Submit(const std::shared_ptr<Job> &job) {
    // While the cyclic polling finds the PLC silent, a request would only
    // wait for its own abandonment: answer at once. The polling goes on and
    // notices when the PLC answers again.
    if (linkState_.load() == 0 && planned_ > 0) return Outcome::LinkDown;
    std::unique_lock<std::mutex> lock(jobsLock_);
    if (stopping_) return Outcome::Stopped;
    job->item = nextItem_;
    // Wraps back to 1, away from the -1 that marks the cyclic entries.
    nextItem_ = nextItem_ >= 1000000000 ? 1 : nextItem_ + 1;
    submitted_.push_back(job);
    wake_.notify_all();
    // The wait releases jobsLock_, which FinishJob needs. done_ is shared by all waiters, so each
    // one checks its own job. A timeout ends the wait only: the job is not withdrawn and may still
    // be carried out.
    const bool ended = done_.wait_for(lock, std::chrono::milliseconds(settings_.requestTimeoutMs),
                                      [&] { return job->finished; });
    return ended ? job->outcome : Outcome::TimedOut;
}

// Ends a job in one of two ways: a slow group's read updates its tag, and any other job wakes its
// caller. It takes the locks itself, so it must be called with neither held.
void Gateway::FinishJob(const std::shared_ptr<Job> &job, Outcome outcome) {
    if (job->tagIndex >= 0) {
        // A slow group's read: it updates its tag.
        QVector<TagState> changed;
        {
            std::lock_guard<std::mutex> lock(stateLock_);
            TagState &t = tags_[job->tagIndex];
            if (outcome == Outcome::Ok) {
                const bool differs = t.status != TagState::Ok || t.values != job->values;
                t.values = job->values;
                t.status = TagState::Ok;
                t.goodAtMs = QDateTime::currentMSecsSinceEpoch();
                if (differs) changed.append(t);
            } else if (outcome == Outcome::Refused) {
                // A refusal always shows, while other failures only turn Ok into Stale; a tag
                // without a good read is not made to look as if it had old good values.
                t.status = TagState::Refused;
            } else if (t.status == TagState::Ok) {
                t.status = TagState::Stale;
            }
        }
        for (SlowGroup &g : slowGroups_)
            if (g.tags.contains(job->tagIndex) && g.outstanding > 0) --g.outstanding;
        // The callback runs on copies after stateLock_ is released, so a listener may call Tags or
        // Stats without blocking itself.
        if (onTag_)
            for (const TagState &t : changed)
                onTag_(t);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        job->outcome = outcome;
        job->finished = true;
    }
    done_.notify_all();
}

// Empties the queue in one swap, because FinishJob takes jobsLock_ and the mutex cannot be locked
// twice by one thread. Reads go to the driver at once; writes wait in writes_ for their turn.
void Gateway::AcceptJobs() {
    std::deque<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        jobs.swap(submitted_);
    }
    for (const std::shared_ptr<Job> &job : jobs) {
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

// Writes go to the driver one at a time: the pieces of one write never
// replace each other in its write list, and each piece's result names the
// write it belongs to.
void Gateway::StartWrite() {
    // Goes on past writes the driver takes nothing of, so that one bad write does not hold up
    // those behind it.
    while (!activeWrite_ && !writes_.empty()) {
        std::shared_ptr<Job> job = writes_.front();
        writes_.pop_front();
        const Tag tag = TagOf(job->span);
        QVector<int64_t> values;
        for (const uint32_t v : job->values)
            values.append(v);
        const int units = fbhost::DriverUnits(tag);
        if (session_.Write(tag, job->span.station, values, job->item) == 0) {
            FinishJob(job, Outcome::Invalid);
            continue;
        }
        // A write may go out in several requests, so each driver unit is ticked off by itself and
        // Handle reports success only when none is left.
        job->covered.assign(static_cast<size_t>(units), 0);
        job->left = units;
        activeWrite_ = job;
    }
}

void Gateway::QueueDueGroups(double now) {
    for (int g = 0; g < slowGroups_.size(); ++g) {
        SlowGroup &group = slowGroups_[g];
        // A group is not queued again while reads of its last round are open, so a slow PLC does
        // not pile them up.
        if (group.outstanding > 0 || now < group.due) continue;
        // Counted from now and not from the old due time, so missed rounds are not made up for.
        group.due = now + group.intervalMs;
        for (const int index : group.tags) {
            auto job = std::make_shared<Job>();
            job->kind = Job::Read;
            job->tagIndex = index;
            job->slowGroup = g;
            job->span = Span{tags_[index].station, tags_[index].tag.area, tags_[index].tag.first,
                             tags_[index].tag.count};
            ++group.outstanding;
            {
                // Goes straight into the queue, as Submit would block this thread. AcceptJobs,
                // next in Run, picks the reads up in the same pass.
                std::lock_guard<std::mutex> lock(jobsLock_);
                job->item = nextItem_;
                nextItem_ = nextItem_ >= 1000000000 ? 1 : nextItem_ + 1;
                submitted_.push_back(job);
            }
        }
    }
}

// Called after each telling step, but reports only a change. An answer clears the back-off in any
// case, so the next silence starts again from the shortest wait.
void Gateway::SetLink(bool up, const QString &why) {
    const int was = linkState_.exchange(up ? 1 : 0);
    if (up) backoffMs_ = 0;
    if (was == (up ? 1 : 0)) return;
    Notice(up ? QString("PLC answers: %1").arg(link_.Describe())
              : QString("PLC does not answer (%1): %2").arg(why, link_.Describe()));
    if (onLink_) onLink_(up, why);
}

// After an abandonment the driver has dropped its pending writes and
// one-shot reads (of that station when variables carry their own). The
// reads are called back; the write in flight is answered here.
void Gateway::FailPending(int station) {
    // Without stations per variable the failure hits the write whatever its station. A write that
    // failed by itself has already been finished and reset by Handle, so its own reason is not
    // replaced here.
    if (activeWrite_ && (session_.Info().perVarStation == 0 || activeWrite_->span.station == station)) {
        activeWrite_->detail = "dropped with another request that failed";
        FinishJob(activeWrite_, Outcome::Abandoned);
        activeWrite_.reset();
    }
}

// Sorts out one exchange step in a fixed order: link, own write, dropped requests, one-shot reads,
// cyclic list. The link comes before EndCycle, which picks the back-off by it, and the write's own
// result comes before FailPending. A refusal counts as an answer, so it marks the link as up.
void Gateway::Handle(const ExchangeStep &step) {
    if (step.kind == ExchangeStep::Idle) return;
    const char refusal = step.outcome == fbhost::Outcome::PlcRefused ? step.plcError : 0;
    const VarInfo &req = step.request;
    if (step.kind == ExchangeStep::Completed || refusal) SetLink(true, QString());

    // The write in flight.
    if (activeWrite_ && req.requestKind == 1 && req.ownerItem == activeWrite_->item) {
        if (step.kind == ExchangeStep::Completed) {
            Job &w = *activeWrite_;
            int from = req.startIndex, count = req.count;
            // The request's start is turned into a unit within the write. DRC requests count from
            // DRC200 and two units make one value: in a write from DRC204 a request starting at 5
            // gives 2 * (5 - 4) = 2, the second value's first unit.
            if (w.span.area == AreaDRC)
                from = 2 * (req.startIndex - (w.span.first - 200));
            else
                from -= w.span.first;
            for (int u = std::max(0, from); u < from + count && u < static_cast<int>(w.covered.size()); ++u) {
                // A unit completed twice is counted once, or left would reach 0 too early.
                if (!w.covered[static_cast<size_t>(u)]) {
                    w.covered[static_cast<size_t>(u)] = 1;
                    --w.left;
                }
            }
            if (w.left <= 0) {
                FinishJob(activeWrite_, Outcome::Ok);
                activeWrite_.reset();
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
        SetLink(false, step.outcome == fbhost::Outcome::LinkDown  ? "link down"
                       : step.outcome == fbhost::Outcome::NoReply ? "no reply"
                                                                  : "no sound reply");
        FailPending(step.result.station);
    }

    // One-shot reads the driver has called back.
    for (int i = 0; i < activeReads_.size();) {
        std::shared_ptr<Job> job = activeReads_[i];
        if (job->status == 0) {
            ++i;
            continue;
        }
        // The next job moves into place i, so i is not advanced.
        activeReads_.remove(i);
        if (job->status == 1) {
            FinishJob(job, Outcome::Ok);
        } else {
            // A job can also be called back because another request failed; the refusal is its own
            // only if the step's request carries its item.
            const bool own = req.requestKind == 0 && req.ownerItem == job->item;
            if (own && refusal) job->detail = RefusalText(refusal);
            FinishJob(job, own && refusal ? Outcome::Refused : Outcome::Abandoned);
        }
    }

    // The cyclic list.
    if (req.ownerItem == kCyclicItem && req.requestKind == 0 && step.kind != ExchangeStep::Retry) {
        if (step.kind == ExchangeStep::Abandoned) {
            // One cyclic entry may cover several tags, and each of them is marked: 2 for a
            // refusal, 1 for another failure. EndCycle turns the marks into tag states.
            for (const int i : cyclicTags_) {
                if (fbhost::RequestCovers(req, session_.Info().perVarStation != 0, tags_[i].tag,
                                          tags_[i].station))
                    cycleFailed_[static_cast<size_t>(i)] = refusal ? 2 : 1;
            }
        }
        // Entries served between cycles (while other requests kept the
        // exchange going) do not count towards the next one.
        if (inCycle_ && ++handled_ >= planned_) EndCycle();
    }
}

// Closes a cycle once as many entries were handled as the driver planned: updates the cyclic tags,
// plans the next cycle and reports the changed tags. The lock is released before onTag_ is called.
void Gateway::EndCycle() {
    QVector<TagState> changed;
    const int64_t wall = QDateTime::currentMSecsSinceEpoch();
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        for (const int i : cyclicTags_) {
            TagState &t = tags_[i];
            if (cycleFailed_[static_cast<size_t>(i)] == 2) {
                t.status = TagState::Refused;
                continue;
            }
            if (cycleFailed_[static_cast<size_t>(i)]) {
                if (t.status == TagState::Ok) t.status = TagState::Stale;
                continue;
            }
            const QVector<uint32_t> v = ReadImage(Span{t.station, t.tag.area, t.tag.first, t.tag.count});
            // A tag that recovers is reported even with the same values, since its state has
            // changed.
            const bool differs = t.status != TagState::Ok || t.values != v;
            t.values = v;
            t.status = TagState::Ok;
            t.goodAtMs = wall;
            if (differs) changed.append(t);
        }
        ++stats_.cycles;
    }
    // The marks hold for one cycle; left standing, they would keep a recovered tag from being
    // updated.
    std::fill(cycleFailed_.begin(), cycleFailed_.end(), 0);
    handled_ = 0;
    inCycle_ = false;
    const double now = link_.NowMs();
    // Intervals run from start to start. A cycle begun at 1000 with 500 ms to go is followed at
    // 1500 if it ends at 1200, but at once if it ends at 1700.
    nextCycle_ = std::max(now, cycleStart_ + cyclicGroupInterval_);
    if (linkState_.load() == 0) {
        // The PLC is silent: poll it less and less often.
        backoffMs_ = backoffMs_ == 0 ? kFirstBackoffMs : std::min(2 * backoffMs_, kMaxBackoffMs);
        nextCycle_ = std::max(nextCycle_, now + backoffMs_);
    }
    if (onTag_)
        for (const TagState &t : changed)
            onTag_(t);
}

// Moves the exchange's counters into the shared statistics. Only the exchange thread calls it, as
// it alone touches those counters; other threads see the totals through Stats.
void Gateway::Fold() {
    std::lock_guard<std::mutex> lock(stateLock_);
    Add(stats_.exchange, ex_.Counters());
    stats_.elapsedMs = link_.NowMs() - startMs_;
    ex_.ResetCounters();
}

// The body of the exchange thread. It makes one step per pass, so new jobs and a stop are noticed
// between steps, and it sleeps only when no cycle, write or read is open.
void Gateway::Run() {
    int steps = 0;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(jobsLock_);
            if (stopping_) break;
        }
        const double now = link_.NowMs();
        QueueDueGroups(now);
        AcceptJobs();
        StartWrite();
        if (!inCycle_ && planned_ > 0 && now >= nextCycle_) {
            inCycle_ = true;
            cycleStart_ = now;
            handled_ = 0;
        }
        const bool busy = activeWrite_ || !activeReads_.empty();
        // -1 means there is work to do. Otherwise this becomes the earliest time something falls
        // due, or a second from now when nothing is polled.
        double until = -1;
        if (!inCycle_ && !busy) {
            until = planned_ > 0 ? nextCycle_ : now + 1000;
            for (const SlowGroup &g : slowGroups_)
                if (g.outstanding == 0) until = std::min(until, g.due);
        }
        if (until >= 0) {
            Fold();
            std::unique_lock<std::mutex> lock(jobsLock_);
            // At least 1 ms, so a due time already reached does not turn into a wait of zero or
            // less. The condition is checked before sleeping, so a job submitted since AcceptJobs
            // is not slept through.
            const int ms = std::max(1, static_cast<int>(until - now));
            wake_.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return stopping_ || !submitted_.empty(); });
            continue;
        }
        const double before = link_.NowMs();
        const ExchangeStep step = ex_.Step();
        Handle(step);
        if (onStep_ && step.kind != ExchangeStep::Idle) onStep_(step, link_.NowMs() - before);
        // A busy thread never reaches the Fold before the wait, so the counters are also moved
        // every 64 steps.
        if (++steps % 64 == 0) Fold();
    }
    Fold();
    // Nobody is served any more.
    std::deque<std::shared_ptr<Job>> left;
    {
        std::lock_guard<std::mutex> lock(jobsLock_);
        left.swap(submitted_);
    }
    // Collects jobs from each place they can be in: submitted, waiting writes, the write in flight
    // and the active reads. Each is finished as Stopped, or its caller would wait until the
    // timeout.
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

QVector<TagState> Gateway::Tags() const {
    std::lock_guard<std::mutex> lock(stateLock_);
    // A copy of its own, made under the lock: a copy sharing tags_ would
    // make the exchange thread's next change of a tag copy it, unordered
    // with the caller's reads.
    QVector<TagState> copy = tags_;
    copy.detach();
    return copy;
}

// Returns a copy; its exchange figures are as of the last Fold and may trail the traffic by some
// steps.
GateStats Gateway::Stats() const {
    std::lock_guard<std::mutex> lock(stateLock_);
    return stats_;
}

} // namespace fbgate
