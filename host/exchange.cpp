#include "host/exchange.h"

#include <algorithm>
#include <cmath>

namespace fbpoll {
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

bool Exchanger::ReplyIsComplete(const QByteArray &collected, int expected) {
    const int start = collected.indexOf(kStx);
    if (start < 0) return false;
    if (expected > 0 && collected.size() - start >= expected) return true;
    return collected.indexOf(kEtx, start) >= 0;
}

QByteArray Exchanger::CutReply(const QByteArray &collected, int expected) {
    const int start = collected.indexOf(kStx);
    if (start < 0) return QByteArray();
    int length = collected.size() - start;
    if (expected > 0) length = std::min(length, expected);
    const int etx = collected.indexOf(kEtx, start);
    if (etx >= 0) length = std::min(length, etx - start + 1);
    return collected.mid(start, length);
}

void Exchanger::Log(FrameDirection d, double t, const QByteArray &bytes, const QString &note) {
    if (frameLog_) frameLog_(FrameEvent{d, t, bytes, note});
}

void Exchanger::LinkLost(const QString &why) {
    ++counters_.linkLosses;
    link_.Close();
    if (notice_) notice_(QString("link lost (%1): %2").arg(why, link_.Describe()));
}

bool Exchanger::Reopen() {
    int delay = std::max(1, settings_.link.firstDelayMs);
    for (int attempt = 1;; ++attempt) {
        if (stop_ && stop_->load()) return false;
        QString error;
        if (link_.Open(&error)) {
            ++counters_.reopens;
            if (notice_) notice_(QString("link reopened: %1").arg(link_.Describe()));
            return true;
        }
        if (settings_.link.maxAttempts > 0 && attempt >= settings_.link.maxAttempts) {
            gaveUp_ = true;
            if (notice_) notice_(QString("giving up after %1 attempts: %2").arg(attempt).arg(error));
            return false;
        }
        if (notice_) notice_(QString("%1; next attempt in %2 ms").arg(error).arg(delay));
        // Wait in short slices so that a stop request is seen quickly.
        for (int waited = 0; waited < delay; waited += 50) {
            if (stop_ && stop_->load()) return false;
            link_.Pause(std::min(50, delay - waited));
        }
        delay = std::min(delay * 2, std::max(settings_.link.firstDelayMs, settings_.link.maxDelayMs));
    }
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
    const QByteArray request = frame->frameBytes.left(std::max(0, frame->frameLength));
    const int expected = frame->replyLength;

    if (!link_.IsOpen()) {
        gaveUp_ = false;
        if (!Reopen()) {
            step.kind = ExchangeStep::LinkDown;
            return step;
        }
    }

    if (settleMs_ > 0) {
        Settle(settleMs_);
        settleMs_ = 0;
    }
    counters_.discardedBytes += static_cast<uint64_t>(link_.Discard());

    const double sentAt = link_.NowMs();
    Log(FrameDirection::Out, sentAt, request, QString());
    const bool sent = link_.Send(request);
    ++counters_.framesSent;
    if (!sent) {
        ++counters_.lostInFlight;
        LinkLost("send failed");
        step.kind = ExchangeStep::LinkDown;
        return step;
    }

    const int timeout = ReplyTimeoutMs(request.size(), expected);
    const double collectFrom = link_.NowMs();
    QByteArray collected;
    collected.reserve(expected > 0 ? expected : 64); // the reply lands without regrowing
    const CollectResult got = link_.Collect(
        &collected, [expected](const QByteArray &b) { return ReplyIsComplete(b, expected); }, timeout);
    const double doneAt = link_.NowMs();

    if (got == CollectResult::LinkLost) {
        ++counters_.lostInFlight;
        Log(FrameDirection::In, doneAt, collected, "link lost");
        LinkLost("while waiting for the reply");
        step.kind = ExchangeStep::LinkDown;
        return step;
    }

    QByteArray reply = CutReply(collected, expected);
    const int start = collected.indexOf(kStx);
    const int noise = start < 0 ? collected.size() : start;
    counters_.noiseBytes += static_cast<uint64_t>(noise);
    counters_.discardedBytes += static_cast<uint64_t>(collected.size() - noise - reply.size());

    QString note;
    if (got == CollectResult::Timeout) {
        if (reply.isEmpty()) {
            ++counters_.noReply;
            note = QString("no reply in %1 ms").arg(timeout);
        } else {
            ++counters_.incomplete;
            note = QString("incomplete after %1 ms").arg(timeout);
        }
        // The missing reply may still come; keep it from the next request.
        settleMs_ = timeout;
    }

    VarInfo *result = api_.DataCom(&reply, reply.size());
    const int code = result ? result->resultCode : 1;
    if (result) step.result = *result;
    step.resultCode = code;
    ++counters_.resultCodes[code];
    if (code == 1 || code == 100) {
        step.kind = ExchangeStep::Completed;
        ++counters_.good;
        counters_.latencyMs.push_back(doneAt - collectFrom);
    } else if (code == 0) {
        step.kind = ExchangeStep::Retry;
        ++counters_.retried;
    } else {
        step.kind = ExchangeStep::Abandoned;
        ++counters_.abandoned;
    }
    if (frameLog_) {
        const QString judged = QString("code %1").arg(code);
        Log(FrameDirection::In, doneAt, collected, note.isEmpty() ? judged : note + ", " + judged);
    }
    return step;
}

} // namespace fbpoll
