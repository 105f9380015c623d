/*
 * Picks the faults that strike a request and reshapes its reply to match. Draw runs before the
 * request is carried out, and the FaultHits it returns go to Apply once the reply bytes exist. A
 * queued fault is used up first and bypasses the rules. Draw and Apply take numbers from the same
 * seeded generator, so a run repeats only if rules and calls come in the same order.
 */
#include "faults.h"
#include "codec.h"

#include <algorithm>

namespace fbsim {

namespace {

// Indexed by FaultKind, so the order has to follow that enum, as does the list in RuleAt.
const char *const FaultNames[] = {"drop",  "corrupt",    "truncate",      "wrongStation", "errorCode",
                                  "delay", "byteByByte", "garbageBefore", "garbageAfter"};

// Names of the queued faults in the counts and the log.
const char *QueuedName(Fault f) {
    // A fault that a rule can inject too has the same name here as in FaultNames, so both sources
    // add to one counter.
    switch (f) {
    case Fault::ReplyLost:
        return "drop";
    case Fault::RequestLost:
        return "requestLost";
    case Fault::BadChecksum:
        return "corrupt";
    case Fault::Truncated:
        return "truncate";
    case Fault::WrongStation:
        return "wrongStation";
    case Fault::WrongCommand:
        return "wrongCommand";
    case Fault::ErrorReply:
        return "errorCode";
    case Fault::ErrorInPlace:
        return "errorInPlace";
    }
    return "";
}

const FaultRule &RuleAt(const FaultConfig &f, int i) {
    const FaultRule *rules[FaultKinds] = {&f.drop,         &f.corrupt,       &f.truncate,
                                          &f.wrongStation, &f.errorCode,     &f.delay,
                                          &f.byteByByte,   &f.garbageBefore, &f.garbageAfter};
    return *rules[i];
}

// `bytes` with a new checksum over all but its last three bytes.
QByteArray Resum(const QByteArray &bytes) {
    const QByteArray body = bytes.left(bytes.size() - 3);
    return body + Checksum(body) + QByteArray(1, ETX);
}

} // namespace

bool FaultConfig::Any() const {
    for (int i = 0; i < FaultKinds; ++i)
        if (RuleAt(*this, i).Active()) return true;
    return false;
}

void FaultInjector::SetRules(const FaultConfig &f) {
    rules = f;
    rulesOn = f.Any();
}

void FaultInjector::Queue(Fault fault, int times, char errorChar) {
    for (int i = 0; i < times; ++i)
        queue.push_back({fault, errorChar});
}

FaultHits FaultInjector::Draw(uint64_t n) {
    FaultHits hits;
    // The rules are not looked at and no random number is drawn, so an `every` rule due on this
    // request is passed over, not postponed.
    if (!queue.empty()) {
        hits.any = true;
        hits.queued = true;
        hits.fault = queue.front().fault;
        hits.errorChar = queue.front().errorChar;
        queue.pop_front();
        return hits;
    }
    if (!rulesOn) return hits;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < FaultKinds; ++i) {
        const FaultRule &rule = RuleAt(rules, i);
        bool h = false;
        if (rule.probability > 0.0 && unit(rng) < rule.probability) h = true;
        if (rule.every > 0 && n % uint64_t(rule.every) == 0) h = true;
        // With after = 10 and count = 3 this strikes requests 11, 12 and 13; a negative `after`
        // counts as 0.
        if (rule.count > 0 && n > uint64_t(std::max(rule.after, 0)) &&
            n <= uint64_t(std::max(rule.after, 0)) + uint64_t(rule.count))
            h = true;
        hits.hit[i] = h;
        hits.any = hits.any || h;
    }
    return hits;
}

Response FaultInjector::Apply(QByteArray reply, int station, const char *commandChars, const FaultHits &hits,
                              const Note &note) {
    Response r;
    r.bytes = std::move(reply);
    if (!hits.Any()) return r;
    const QByteArray command(commandChars, 2);
    auto count = [&](const char *kind, const QString &detail) {
        const QString name = QString::fromLatin1(kind);
        ++counts[name];
        if (note) note(name, detail);
    };
    if (hits.queued) {
        // Queued faults take one fixed form each, so that a test can state
        // the reply byte for byte.
        switch (hits.fault) {
        case Fault::ReplyLost:
        case Fault::RequestLost:
            r.bytes.clear();
            break;
        case Fault::BadChecksum: {
            const QByteArray body = r.bytes.left(r.bytes.size() - 3);
            unsigned sum = 0;
            for (char c : body)
                sum += static_cast<unsigned char>(c);
            // The mask wraps the sum: a byte sum of 0x1FF gives the digits 00.
            r.bytes = body + Hex((sum + 1) & 0xFF, 2) + QByteArray(1, ETX);
            break;
        }
        case Fault::Truncated:
            r.bytes.chop(1);
            break;
        case Fault::WrongStation:
            // Bytes 1 and 2 hold the station digits. Stations 1 to 253 become the next number and
            // 254 becomes 1, so the result stays in range and differs from the real one.
            r.bytes.replace(1, 2, Hex(uint32_t(station % 254 + 1), 2));
            r.bytes = Resum(r.bytes);
            break;
        case Fault::WrongCommand:
            // Byte 4 is the second command character; flipping its lowest bit turns '6' into '7',
            // for example.
            r.bytes[4] = char(r.bytes[4] ^ 1);
            r.bytes = Resum(r.bytes);
            break;
        case Fault::ErrorReply:
            r.bytes = MakeFrame(station, command, QByteArray(1, hits.errorChar));
            break;
        case Fault::ErrorInPlace:
            break; // the reply was built with the error character
        }
        count(QueuedName(hits.fault), QString());
        return r;
    }
    const bool *hit = hits.hit;
    // With no reply left to change, the other faults that struck are neither applied nor counted.
    if (hit[Drop]) {
        count(FaultNames[Drop], QString());
        r.bytes.clear();
        return r;
    }
    // The order of the steps matters from here on. The error reply replaces the whole frame, so it
    // comes first; the station change recomputes the checksum and would undo a corrupted digit;
    // truncation and noise move the offsets the earlier steps rely on.
    if (hit[ErrorCode]) {
        r.bytes = MakeFrame(station, command, QByteArray(1, rules.errorChar));
        count(FaultNames[ErrorCode], QStringLiteral("error %1").arg(QLatin1Char(rules.errorChar)));
    }
    if (hit[WrongStation]) {
        const int other = station % 254 + 1;
        r.bytes.replace(1, 2, Hex(uint32_t(other), 2));
        r.bytes = Resum(r.bytes);
        count(FaultNames[WrongStation], QStringLiteral("answered as station %1").arg(other));
    }
    if (hit[Corrupt]) {
        // Picks one of the two checksum digits. Adding 1 to 15 modulo 16 cannot give the old digit
        // back: 9 plus 15 is 24, which becomes 8.
        const int pos = r.bytes.size() - 3 + int(rng() % 2);
        const int old = HexValue(r.bytes[pos]);
        r.bytes[pos] = HexDigits[(old + 1 + int(rng() % 15)) % 16];
        count(FaultNames[Corrupt], QStringLiteral("checksum digit %1 -> %2")
                                       .arg(QLatin1Char(HexDigits[old]))
                                       .arg(QLatin1Char(r.bytes[pos])));
    }
    if (hit[Truncate]) {
        // Keeps 1 to size - 1 bytes, so a nine-byte reply keeps 1 to 8: the first byte stays and
        // the last is lost.
        const int keep = 1 + int(rng() % uint64_t(r.bytes.size() - 1));
        r.bytes.truncate(keep);
        count(FaultNames[Truncate], QStringLiteral("%1 bytes kept").arg(keep));
    }
    auto garbage = [&]() {
        QByteArray g;
        // Values run from 0x20 to 0x7E, so the noise holds no control character that could pass
        // for STX or ETX.
        for (int i = 0; i < rules.garbageLength; ++i)
            g.append(char(0x20 + rng() % 0x5F));
        return g;
    };
    if (hit[GarbageBefore]) {
        const QByteArray g = garbage();
        r.bytes.prepend(g);
        count(FaultNames[GarbageBefore], QString::fromLatin1(g.toHex().toUpper()));
    }
    if (hit[GarbageAfter]) {
        const QByteArray g = garbage();
        r.bytes.append(g);
        count(FaultNames[GarbageAfter], QString::fromLatin1(g.toHex().toUpper()));
    }
    if (hit[Delay]) {
        int d = rules.delayMs;
        // The offset is spread evenly over both sides: delayMs 100 with jitterMs 20 gives 80 to
        // 120. A negative result is raised to 0 below.
        if (rules.jitterMs > 0) d += int(rng() % uint64_t(2 * rules.jitterMs + 1)) - rules.jitterMs;
        r.delayMs = std::max(d, 0);
        count(FaultNames[Delay], QStringLiteral("%1 ms").arg(r.delayMs));
    }
    if (hit[ByteByByte]) {
        r.byteByByte = true;
        r.byteGapMs = std::max(rules.byteGapMs, 0);
        count(FaultNames[ByteByByte], QStringLiteral("%1 ms between bytes").arg(r.byteGapMs));
    }
    return r;
}

} // namespace fbsim
