// A serial line between the host and the simulated stations: the time
// every character takes at the line's speed, the stations' turnaround,
// and what real adapters do (the host's own bytes echoed, a byte lost).
//
// The model is pure timing: it is told when bytes reached fbsim and asks
// for nothing but the times it is given, so that tests move its clock.
// One line is one RS-485 pair: host bytes and replies share one timeline,
// one talks at a time, and a station answers only once its request's last
// character has arrived and its turnaround has passed.
#pragma once

#include "fbsim.h"

#include <QByteArray>
#include <deque>
#include <random>

namespace fbsim {

class LineModel {
public:
    explicit LineModel(const LineSettings &settings);

    const LineSettings &Settings() const { return settings_; }
    // Time one character takes on the line, in ms.
    double CharMs() const { return charMs_; }

    // `size` host bytes reached fbsim at `nowMs`: they go on the line one
    // character after another, after what is on it already.
    void Arrive(const char *bytes, int size, double nowMs);
    // The next host byte whose last bit has arrived by `nowMs`, with that
    // time; false when none has. A lost byte takes its time but is not
    // handed out.
    bool NextReceived(double nowMs, char *byte, double *atMs);
    // A reply: its first character starts `turnaround + extraDelayMs` after
    // `requestEndMs` (or once the line is free), each character one
    // character time (plus `gapMs`) after the one before.
    void Reply(const QByteArray &bytes, double requestEndMs, double extraDelayMs = 0, double gapMs = 0);
    // Bytes for the host whose last bit is on the line by `nowMs` (replies
    // and the echo), appended to *out.
    void TakeDue(double nowMs, QByteArray *out);
    // When the next byte is due either way; -1 when nothing is on the line.
    double NextDueMs() const;
    // When the line is quiet again.
    double FreeAtMs() const { return freeAt_; }
    // Bytes lost so far.
    uint64_t LostBytes() const { return lost_; }

private:
    struct Timed {
        double at;
        char byte;
        bool lost;
    };
    // Whether the next frame on the line loses a byte, and which.
    int DrawLost(int size);

    LineSettings settings_;
    double charMs_;
    double freeAt_ = 0;
    std::deque<Timed> toStation_;
    std::deque<Timed> toHost_;
    std::mt19937_64 rng_;
    uint64_t frames_ = 0;
    uint64_t lost_ = 0;
    // Host bytes counted into the frame being sent, for the lost-byte draw.
    int hostLostAt_ = -1;
    int hostIndex_ = 0;
};

// "7E1", "8N1", "8E2", ...: data bits 7 or 8, parity N, E or O, stop bits
// 1 or 2. False for anything else.
bool ParseLineFormat(const QString &text, LineSettings *settings);

} // namespace fbsim
