/*
 * Models a serial line shared by both directions, on a clock the caller supplies as milliseconds.
 * Arrive stamps host bytes with the time they finish crossing, NextReceived hands them to the
 * station, Reply queues the answer, and TakeDue releases what has reached the host. Both
 * directions push freeAt_ forward, so characters never overlap on the line.
 */
#include "line.h"

#include <algorithm>

namespace fbsim {

namespace {

constexpr char kStx = 0x02;

} // namespace

// 7E1 at 9600 baud is 10 bits a character, about 1.04 ms.
LineModel::LineModel(const LineSettings &settings)
    : settings_(settings), charMs_(settings.baud > 0 ? 1000.0 * settings.BitsPerChar() / settings.baud : 0.0),
      rng_(settings.seed) {}

int LineModel::DrawLost(int size) {
    // Requests and replies share this count, so when each request is answered, `every` = 2 hits
    // only replies.
    ++frames_;
    const FaultRule &r = settings_.loseByte;
    if (!r.Active() || size < 2) return -1;
    bool hit = false;
    if (r.probability > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < r.probability)
        hit = true;
    if (r.every > 0 && frames_ % uint64_t(r.every) == 0) hit = true;
    if (r.count > 0 && frames_ > uint64_t(r.after) && frames_ <= uint64_t(r.after) + uint64_t(r.count))
        hit = true;
    if (!hit) return -1;
    // Never the STX, so that the frame still shows where it began.
    return int(std::uniform_int_distribution<int>(1, size - 1)(rng_));
}

void LineModel::Arrive(const char *bytes, int size, double nowMs) {
    for (int i = 0; i < size; ++i) {
        // The loss is settled at the STX, before the frame's length is known. Index and position
        // are members, so a frame may arrive over several calls.
        if (bytes[i] == kStx) {
            // A request is at least nine characters: the lost one lies inside it.
            hostLostAt_ = DrawLost(9);
            hostIndex_ = 0;
        }
        const bool lost = hostIndex_ == hostLostAt_;
        ++hostIndex_;
        // A character starts when the line is free or now, whichever is later. A lost one takes up
        // its time as well.
        freeAt_ = std::max(freeAt_, nowMs) + charMs_;
        toStation_.push_back(Timed{freeAt_, bytes[i], lost});
        // The host's transceiver hears its own character as it goes out.
        if (settings_.echo) toHost_.push_back(Timed{freeAt_, bytes[i], false});
    }
}

bool LineModel::NextReceived(double nowMs, char *byte, double *atMs) {
    while (!toStation_.empty() && toStation_.front().at <= nowMs) {
        const Timed t = toStation_.front();
        toStation_.pop_front();
        if (t.lost) {
            ++lost_;
            continue;
        }
        *byte = t.byte;
        *atMs = t.at;
        return true;
    }
    return false;
}

void LineModel::Reply(const QByteArray &bytes, double requestEndMs, double extraDelayMs, double gapMs) {
    // An empty reply is not counted as a frame and leaves the line free.
    if (bytes.isEmpty()) return;
    const int lostAt = DrawLost(bytes.size());
    // The station waits its turnaround, and for the line to be quiet.
    double t = std::max(requestEndMs + settings_.turnaroundMs + std::max(0.0, extraDelayMs), freeAt_);
    for (int i = 0; i < bytes.size(); ++i) {
        // The gap falls between characters, not before the first.
        t += charMs_ + (i > 0 ? std::max(0.0, gapMs) : 0.0);
        toHost_.push_back(Timed{t, bytes[i], i == lostAt});
    }
    freeAt_ = t;
    // Echoed host bytes and reply bytes leave in the order of their times.
    std::stable_sort(toHost_.begin(), toHost_.end(),
                     [](const Timed &a, const Timed &b) { return a.at < b.at; });
}

void LineModel::TakeDue(double nowMs, QByteArray *out) {
    while (!toHost_.empty() && toHost_.front().at <= nowMs) {
        if (toHost_.front().lost)
            ++lost_;
        else
            out->append(toHost_.front().byte);
        toHost_.pop_front();
    }
}

// Both queues are in time order, so their fronts suffice; -1 means nothing is under way.
double LineModel::NextDueMs() const {
    double next = -1;
    if (!toStation_.empty()) next = toStation_.front().at;
    if (!toHost_.empty()) next = next < 0 ? toHost_.front().at : std::min(next, toHost_.front().at);
    return next;
}

// Takes forms such as "7E1" in either case; on failure the settings stay untouched.
bool ParseLineFormat(const QString &text, LineSettings *settings) {
    const QString t = text.toUpper();
    if (t.size() != 3) return false;
    const QChar d = t[0], p = t[1], s = t[2];
    if ((d != QLatin1Char('7') && d != QLatin1Char('8')) ||
        (p != QLatin1Char('N') && p != QLatin1Char('E') && p != QLatin1Char('O')) ||
        (s != QLatin1Char('1') && s != QLatin1Char('2')))
        return false;
    settings->dataBits = d.digitValue();
    settings->parity = p.toLatin1();
    settings->stopBits = s.digitValue();
    return true;
}

} // namespace fbsim
