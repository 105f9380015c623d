// Fault injection: which faults strike a request (by rule, drawn from the
// seeded generator, or queued for the next replies) and what they do to its
// reply.
#pragma once

#include "fbsim.h"

#include <QByteArray>
#include <deque>
#include <functional>
#include <map>
#include <random>

namespace fbsim {

// The kinds a FaultConfig rule can strike with, in the order they are drawn.
enum FaultKind {
    Drop,
    Corrupt,
    Truncate,
    WrongStation,
    ErrorCode,
    Delay,
    ByteByByte,
    GarbageBefore,
    GarbageAfter,
    FaultKinds
};

// What strikes one request: the rules' draw, or the queued fault taking
// its place.
struct FaultHits {
    bool any = false; // a rule struck, or a fault was queued
    bool hit[FaultKinds] = {};
    bool queued = false;
    Fault fault = Fault::ReplyLost; // when queued
    char errorChar = '4';           // of a queued fault
    bool Any() const { return any; }
    // The request is not carried out: it never arrived, or it is refused.
    bool Refused() const {
        if (!any) return false;
        if (queued)
            return fault == Fault::RequestLost || fault == Fault::ErrorReply || fault == Fault::ErrorInPlace;
        return hit[ErrorCode];
    }
};

class FaultInjector {
public:
    using Note = std::function<void(const QString &kind, const QString &detail)>;

    void Seed(uint64_t seed) { rng.seed(seed); }
    void SetRules(const FaultConfig &f);
    void Queue(Fault fault, int times, char errorChar);
    int Queued() const { return int(queue.size()); }

    // Decides which faults strike request number `n`, before it is carried
    // out (a PLC that answers with an error code has not done the work).
    FaultHits Draw(uint64_t n);
    // Applies the faults of `hits` to the reply of the request.
    Response Apply(QByteArray reply, int station, const char *command, const FaultHits &hits,
                   const Note &note);

    std::map<QString, uint64_t> counts;

private:
    FaultConfig rules;
    bool rulesOn = false; // rules.Any(), kept up to date with rules
    std::mt19937_64 rng;
    struct Entry {
        Fault fault;
        char errorChar;
    };
    std::deque<Entry> queue;
};

} // namespace fbsim
