#include "host/core/exchange.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fbhost {
namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;

// A settle never listens longer than this in total.
constexpr int kSettleLimitMs = 5000;

} // namespace

Exchanger::Exchanger(const DriverApi &api, Transport &link, const ExchangeSettings &settings)
    : api_(api), link_(link), settings_(settings) {}

int Exchanger::ReplyTimeoutMs(int requestLength, int replyLength) const {
    if (settings_.timeoutMs > 0) return settings_.timeoutMs;
    const double line = 2.0 * (std::max(0, requestLength) + std::max(0, replyLength)) * link_.CharMs();
    return settings_.timeoutFloorMs + static_cast<int>(std::ceil(line));
}

namespace {

// Where c occurs in b from `from` on, or -1.
int Find(const QByteArray &b, char c, int from) {
    if (from >= b.size()) return -1;
    const char *p = b.constData();
    const void *hit = std::memchr(p + from, c, static_cast<size_t>(b.size() - from));
    return hit ? static_cast<int>(static_cast<const char *>(hit) - p) : -1;
}

// Where the reply lies in what was collected: *start (-1 without an STX)
// and *length.
void ReplySpan(const QByteArray &collected, int expected, int *start, int *length) {
    *start = Find(collected, kStx, 0);
    *length = 0;
    if (*start < 0) return;
    *length = collected.size() - *start;
    if (expected > 0) *length = std::min(*length, expected);
    const int etx = Find(collected, kEtx, *start);
    if (etx >= 0) *length = std::min(*length, etx - *start + 1);
}

// ReplyIsComplete on what came after the first `from` bytes.
bool CompleteFrom(const QByteArray &collected, int from, int expected) {
    const int start = Find(collected, kStx, from);
    if (start < 0) return false;
    if (expected > 0 && collected.size() - start >= expected) return true;
    return Find(collected, kEtx, start) >= 0;
}

} // namespace

bool Exchanger::ReplyIsComplete(const QByteArray &collected, int expected) {
    return CompleteFrom(collected, 0, expected);
}

int Exchanger::EchoLength(const QByteArray &collected, const QByteArray &request, bool expectEcho) {
    const int n = request.size(), m = collected.size();
    const char *c = collected.constData(), *r = request.constData();
    int same = 0;
    while (same < n && same < m && c[same] == r[same])
        ++same;
    if (n > 0 && same == n) return n;     // a copy of the request
    if (same == m) return n > 0 ? -1 : 0; // so far the start of one
    if (!expectEcho) return 0;
    // An echo that lost one byte on the line: the byte where the two part
    // is missing, and the rest of the request follows.
    const int rest = std::min(m - same, n - same - 1);
    if (rest < 0 || std::memcmp(c + same, r + same + 1, static_cast<size_t>(rest)) != 0) return 0;
    return m - same >= n - same - 1 ? n - 1 : -1;
}

QByteArray Exchanger::CutReply(const QByteArray &collected, int expected) {
    int start, length;
    ReplySpan(collected, expected, &start, &length);
    return start < 0 ? QByteArray() : collected.mid(start, length);
}

void Exchanger::Log(FrameDirection d, double t, const QByteArray &bytes, const QString &note) {
    if (frameLog_) frameLog_(FrameEvent{d, t, bytes, note});
}

void Exchanger::BackOff() {
    const int first = std::max(1, settings_.link.firstDelayMs);
    const int ceiling = std::max(first, settings_.link.maxDelayMs);
    if (delayMs_ <= 0) delayMs_ = first;
    reopenAt_ = link_.NowMs() + delayMs_;
    delayMs_ = std::min(ceiling, delayMs_ * 2);
}

void Exchanger::LinkLost(const QString &why) {
    ++counters_.linkLosses;
    link_.Close();
    BackOff();
    if (notice_)
        notice_(QString("link lost (%1): %2; reopening in %3 ms")
                    .arg(why, link_.Describe())
                    .arg(static_cast<int>(std::ceil(reopenAt_ - link_.NowMs()))));
}

void Exchanger::MaybeReopen() {
    if (link_.IsOpen() || link_.NowMs() < reopenAt_) return;
    QString error;
    if (link_.Open(&error)) {
        ++counters_.reopens;
        if (notice_) notice_(QString("link reopened: %1").arg(link_.Describe()));
        return;
    }
    BackOff();
    if (notice_)
        notice_(QString("%1; next attempt in %2 ms")
                    .arg(error)
                    .arg(static_cast<int>(std::ceil(reopenAt_ - link_.NowMs()))));
}

bool Exchanger::WaitDown(int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (stop_ && stop_->load()) return false;
        link_.Pause(std::min(50, ms - waited));
    }
    return !(stop_ && stop_->load());
}

void Exchanger::Settle(int quietMs) {
    const double until = link_.NowMs() + kSettleLimitMs;
    for (;;) {
        QByteArray junk;
        const CollectResult r = link_.Collect(
            &junk, [](const QByteArray &b) { return !b.isEmpty(); }, quietMs);
        counters_.discardedBytes += static_cast<uint64_t>(junk.size());
        if (r != CollectResult::Complete || link_.NowMs() >= until) return;
    }
}

ExchangeStep Exchanger::Step() {
    ExchangeStep step;
    SendFrame *frame = api_.ComCommunication();
    if (!frame) return step;

    step.request = frame->request;
    // The frame as it stands, unless it holds more than its length.
    const QByteArray &request = frame->frameLength >= frame->frameBytes.size()
                                    ? frame->frameBytes
                                    : (cutRequest_ = frame->frameBytes.left(std::max(0, frame->frameLength)));
    const int expected = frame->replyLength;
    const int timeout = ReplyTimeoutMs(request.size(), expected);
    const bool settle = !settleCheck_ || settleCheck_(frame->request);

    MaybeReopen();
    if (link_.IsOpen()) {
        if (settleMs_ > 0) Settle(settleMs_);
        counters_.discardedBytes += static_cast<uint64_t>(link_.Discard());
        // Listening and dropping input are where a connection closed by
        // the other side shows.
        if (!link_.IsOpen()) LinkLost("closed by the other side");
    }
    settleMs_ = 0;

    // The reply lands in a buffer kept from exchange to exchange, with room
    // for it from the start.
    QByteArray &collected = collected_;
    collected.resize(0);
    if (collected.capacity() < expected) collected.reserve(std::max(expected, 64));
    CollectResult got = CollectResult::LinkLost;
    double collectFrom = 0, doneAt = 0;
    QString note;
    if (!link_.IsOpen()) {
        // Nothing can go out: the request fails as it would on a silent
        // line, after its timeout.
        collectFrom = link_.NowMs();
        if (!WaitDown(timeout)) return ExchangeStep();
        ++counters_.notSent;
        doneAt = link_.NowMs();
        note = "link down, not sent";
    } else {
        if (frameLog_) Log(FrameDirection::Out, link_.NowMs(), request, QString());
        const bool sent = link_.Send(request);
        ++counters_.framesSent;
        collectFrom = link_.NowMs();
        if (!sent) {
            ++counters_.lostInFlight;
            LinkLost("send failed");
            doneAt = link_.NowMs();
            note = "send failed";
        } else {
            // The echo of the request, when the line gives one, is not
            // the reply: the reply is complete after it.
            const bool expectEcho = settings_.echo;
            got = link_.Collect(
                &collected,
                [expected, &request, expectEcho](const QByteArray &b) {
                    const int echo = EchoLength(b, request, expectEcho);
                    return echo >= 0 && CompleteFrom(b, echo, expected);
                },
                timeout);
            doneAt = link_.NowMs();
            // A partial echo and nothing after it: only the echo came.
            const int echo = EchoLength(collected, request, expectEcho);
            const int drop = echo < 0 ? collected.size() : echo;
            if (drop > 0) {
                counters_.echoBytes += static_cast<uint64_t>(drop);
                collected.remove(0, drop);
            }
            if (got == CollectResult::Complete && !link_.IsOpen()) {
                LinkLost("closed after the reply");
            } else if (got == CollectResult::LinkLost) {
                ++counters_.lostInFlight;
                note = "link lost";
                LinkLost("while waiting for the reply");
            }
        }
    }

    // The reply is the buffer itself when nothing came around it.
    int start, length;
    ReplySpan(collected, expected, &start, &length);
    if (start < 0)
        cutReply_.resize(0);
    else if (start > 0 || length < collected.size())
        cutReply_ = collected.mid(start, length);
    QByteArray &reply = start == 0 && length == collected.size() ? collected : cutReply_;
    const int noise = start < 0 ? collected.size() : start;
    counters_.noiseBytes += static_cast<uint64_t>(noise);
    counters_.discardedBytes += static_cast<uint64_t>(collected.size() - noise - reply.size());

    if (got == CollectResult::Complete) {
        step.outcome = Outcome::Reply;
        step.latencyMs = doneAt - collectFrom;
        // STX, station, command, then the error character.
        if (reply.size() >= 9 && reply.endsWith(kEtx) && reply[5] != '0') {
            step.outcome = Outcome::PlcRefused;
            step.plcError = reply[5];
        }
        // The link has answered: the next loss starts the back-off afresh.
        delayMs_ = 0;
    } else if (got == CollectResult::Timeout) {
        if (reply.isEmpty()) {
            ++counters_.noReply;
            step.outcome = Outcome::NoReply;
            note = QString("no reply in %1 ms").arg(timeout);
        } else {
            ++counters_.incomplete;
            step.outcome = Outcome::Incomplete;
            note = QString("incomplete after %1 ms").arg(timeout);
        }
        // The missing reply may still come; keep it from the next request.
        settleMs_ = settle ? timeout : 0;
    } else {
        step.outcome = Outcome::LinkDown;
    }

    // Whatever came, possibly nothing, is the driver's to judge.
    VarInfo *result = api_.DataCom(&reply, reply.size());
    const int code = result ? result->resultCode : ResultDone;
    if (result) step.result = *result;
    step.resultCode = code;
    step.tries = ++tries_;
    ++counters_.exchanges;
    // The same code and outcome as last time, as in a healthy loop, is
    // counted without a lookup (the maps' nodes stay where they are).
    const auto key =
        std::make_tuple(code, step.outcome, step.outcome == Outcome::PlcRefused ? step.plcError : '0');
    if (!lastResult_ || key != lastKey_) {
        lastKey_ = key;
        lastResult_ = &counters_.results[key];
        lastCode_ = &counters_.resultCodes[code];
    }
    ++*lastResult_;
    ++*lastCode_;
    if (code == ResultDone || code == ResultForeignDone) {
        step.kind = ExchangeStep::Completed;
        ++counters_.good;
        RecordLatency(counters_, doneAt - collectFrom);
        tries_ = 0;
    } else if (code == ResultRetry) {
        step.kind = ExchangeStep::Retry;
        ++counters_.retried;
    } else {
        step.kind = ExchangeStep::Abandoned;
        ++counters_.abandoned;
        tries_ = 0;
    }
    if (frameLog_) {
        const QString judged = QString("code %1").arg(code);
        Log(FrameDirection::In, doneAt, collected, note.isEmpty() ? judged : note + ", " + judged);
    }
    return step;
}

void RecordLatency(ExchangeCounters &c, double ms) {
    ++c.latencyCount;
    c.latencySumMs += ms;
    if (c.latencyMs.size() < kLatencySamplesKept) {
        c.latencyMs.push_back(ms);
        return;
    }
    // xorshift64: keep this sample with probability kept / count.
    uint64_t x = c.latencyDraw;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c.latencyDraw = x;
    const uint64_t slot = x % c.latencyCount;
    if (slot < c.latencyMs.size()) c.latencyMs[static_cast<size_t>(slot)] = ms;
}

double LatencyMeanMs(const ExchangeCounters &c) {
    if (c.latencyCount > 0) return c.latencySumMs / static_cast<double>(c.latencyCount);
    if (c.latencyMs.empty()) return 0.0;
    double sum = 0;
    for (double v : c.latencyMs)
        sum += v;
    return sum / static_cast<double>(c.latencyMs.size());
}

uint64_t LatencyReplies(const ExchangeCounters &c) {
    return c.latencyCount > 0 ? c.latencyCount : c.latencyMs.size();
}

} // namespace fbhost
