/*
 * Answers Fatek request frames out of register and point arrays in memory, and can spoil its
 * answers on demand. Answer logs the request, takes the next queued fault, checks the framing and
 * checksum, and passes command and body to Execute. Execute reads or changes the memory of one
 * station and returns an error character with the data, which Frame wraps into the reply. Faults
 * act at different stages: some stop the command from taking effect, others only damage a reply to
 * a command already carried out.
 */
#include "support/fake_plc.h"

namespace testplc {
namespace {

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bounds are checked first, so a short text gives false and is never read past its end. "1F"
// gives 1 * 16 + 15 = 31. After a bad digit `out` holds a partial value and must not be used.
bool ParseHex(const QByteArray &s, int pos, int digits, uint32_t &out) {
    if (pos < 0 || pos + digits > s.size()) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = Nibble(s.at(pos + i));
        if (v < 0) return false;
        out = out * 16 + static_cast<uint32_t>(v);
    }
    return true;
}

// Signs and blanks are refused. Callers ask for at most five digits, so the int cannot overflow.
bool ParseDecimal(const QByteArray &s, int pos, int digits, int &out) {
    if (pos < 0 || pos + digits > s.size()) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = s.at(pos + i);
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// Fills from the right and drops what does not fit: 0x1A5 in two digits is "A5".
QByteArray Hex(uint32_t v, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    QByteArray out(digits, '0');
    for (int i = digits - 1; i >= 0; --i, v >>= 4)
        out[i] = kDigits[v & 0xF];
    return out;
}

// The element field of a "46" or "47" request: 16-bit registers, DRC
// counters, or 16-point word views.
struct RegisterElement {
    // ParseRegisterElement sets exactly one of the three pointers, and the methods below choose
    // the value width and storage by it.
    std::vector<uint16_t> *registers = nullptr;
    std::vector<uint32_t> *counters = nullptr;
    std::vector<uint8_t> *points = nullptr; // word view
    int index = 0;
    int length = 0; // characters of the field
    int first = 0;  // lowest element a request may name
    int limit = 0;  // one past the highest element a request may name

    // Whether `count` values from `index` lie inside the area.
    bool Fits(int count) const {
        // A word view takes 16 points per value. With a limit of 2002, one word from point 1984
        // ends at 2000 and fits, while two would end at 2016 and do not.
        if (index < first) return false;
        if (points) return index + 16 * count <= limit;
        return index + count <= limit;
    }
    int DigitsPerValue() const { return counters ? 8 : 4; }
    uint32_t Get(int i) const {
        if (registers) return (*registers)[static_cast<size_t>(index + i)];
        if (counters) return (*counters)[static_cast<size_t>(index + i)];
        // The lowest-numbered point is bit 0. From index 16, value 1 covers points 32 to 47.
        uint32_t word = 0;
        for (int b = 0; b < 16; ++b)
            if ((*points)[static_cast<size_t>(index + 16 * i + b)]) word |= 1u << b;
        return word;
    }
    // Neither Get nor Set checks bounds, so Fits must have passed for the whole count first.
    void Set(int i, uint32_t v) {
        if (registers)
            (*registers)[static_cast<size_t>(index + i)] = static_cast<uint16_t>(v);
        else if (counters)
            (*counters)[static_cast<size_t>(index + i)] = v;
        else
            for (int b = 0; b < 16; ++b)
                (*points)[static_cast<size_t>(index + 16 * i + b)] = (v >> b) & 1;
    }
};

// Parses the element at `pos`; false for an unknown name or bad digits.
bool ParseRegisterElement(PlcMemory &m, const QByteArray &body, int pos, RegisterElement &e) {
    // Longer names are tried before shorter ones. Otherwise "DRC" would be taken for register D,
    // and "RT" or "RC" for R, and the letters left over would fail as digits.
    const QByteArray three = body.mid(pos, 3), two = body.mid(pos, 2);
    int digits;
    if (three == "DRC") {
        e.counters = &m.DRC;
        e.length = 3;
        digits = 4;
    } else if (two.size() == 2 && two.at(0) == 'W' && m.Points(two.at(1))) {
        e.points = m.Points(two.at(1));
        e.length = 2;
        digits = 4;
    } else if (two == "RT" || two == "RC") {
        e.registers = m.Registers(two);
        e.length = 2;
        digits = 4;
    } else if (two.size() >= 1 && m.Registers(body.mid(pos, 1))) {
        e.registers = m.Registers(body.mid(pos, 1));
        e.length = 1;
        digits = 5;
    } else {
        return false;
    }
    if (!ParseDecimal(body, pos + e.length, digits, e.index)) return false;
    e.length += digits;
    // The limit starts as the whole array; Execute narrows it when fbsRanges is set.
    if (e.registers) e.limit = static_cast<int>(e.registers->size());
    if (e.counters) e.limit = static_cast<int>(e.counters->size());
    if (e.points) e.limit = static_cast<int>(e.points->size());
    return true;
}

} // namespace

// The vectors start zeroed, so a new memory reads as 0 and all points off.
PlcMemory::PlcMemory()
    : R(kElements), D(kElements), RT(kElements), RC(kElements), F(kElements), DRC(kElements), X(kElements),
      Y(kElements), M(kElements), S(kElements), T(kElements), C(kElements) {}

std::vector<uint16_t> *PlcMemory::Registers(const QByteArray &name) {
    if (name == "R") return &R;
    if (name == "D") return &D;
    if (name == "F") return &F;
    if (name == "RT") return &RT;
    if (name == "RC") return &RC;
    return nullptr;
}

// Null marks an unknown letter, and the parsers rely on that to refuse a request.
std::vector<uint8_t> *PlcMemory::Points(char letter) {
    switch (letter) {
    case 'X':
        return &X;
    case 'Y':
        return &Y;
    case 'M':
        return &M;
    case 'S':
        return &S;
    case 'T':
        return &T;
    case 'C':
        return &C;
    default:
        return nullptr;
    }
}

// The cast keeps bytes above 0x7F from being added as negative numbers where char is signed.
int FakePlc::Checksum(const QByteArray &bytes) {
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<uint8_t>(c);
    return static_cast<int>(sum & 0xFF);
}

// The checksum covers STX up to the end of the body. `lowerCase` changes only the checksum digits,
// so the caller must convert the body itself, before the sum is taken.
QByteArray FakePlc::Frame(int station, const QByteArray &command, const QByteArray &body, bool lowerCase) {
    QByteArray f;
    f.append(kStx);
    f.append(Hex(static_cast<uint32_t>(station) & 0xFF, 2));
    f.append(command);
    f.append(body);
    QByteArray sum = Hex(static_cast<uint32_t>(Checksum(f)), 2);
    f.append(lowerCase ? sum.toLower() : sum);
    f.append(kEtx);
    return f;
}

// Each request passed to Answer uses up one queued fault, in the order they were injected.
void FakePlc::Inject(Fault fault, int times) {
    for (int i = 0; i < times; ++i)
        faults_.push_back(fault);
}

// Malformed requests give '4' and ranges outside the area give 'A'. With `apply` false the checks
// and reads run as usual but nothing is stored.
FakePlc::Outcome FakePlc::Execute(PlcMemory &m, const QByteArray &command, const QByteArray &body,
                                  bool apply) {
    Outcome out;
    const auto fail = [&](char error) {
        out.error = error;
        out.data.clear();
        return out;
    };
    uint32_t count = 0;
    if (command == "46" || command == "47") {
        RegisterElement e;
        if (!ParseHex(body, 0, 2, count) || !ParseRegisterElement(m, body, 2, e)) return fail('4');
        // Counters are then limited to 200 to 255: from 200, a count of 56 just fits and 57 does
        // not.
        if (fbsRanges && e.counters) {
            e.first = 200;
            e.limit = 256;
        }
        // The body starts with two count digits and the W, so the area letter is at position 3.
        if (e.points) e.limit = PointLimit(body.at(3), *e.points);
        const int n = static_cast<int>(count);
        const int valuesAt = 2 + e.length;
        const int w = e.DigitsPerValue();
        if (command == "46") {
            if (body.size() != valuesAt) return fail('4');
            if (!e.Fits(n)) return fail('A');
            for (int i = 0; i < n; ++i)
                out.data.append(Hex(e.Get(i), w));
            return out;
        }
        // Two values for an R register need 2 + 6 + 2 * 4 = 16 characters, no more and no fewer.
        if (body.size() != valuesAt + n * w) return fail('4');
        if (!e.Fits(n)) return fail('A');
        // All values are parsed before the first is stored, so a bad digit in the last one leaves
        // the memory unchanged.
        std::vector<uint32_t> values(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            if (!ParseHex(body, valuesAt + i * w, w, values[static_cast<size_t>(i)])) return fail('4');
        if (apply)
            for (int i = 0; i < n; ++i)
                e.Set(i, values[static_cast<size_t>(i)]);
        return out;
    }
    if (command == "44") {
        int index = 0;
        // Two count digits, the letter and four address digits make 7. The size is tested before
        // the letter is read, so a short body ends in '4'.
        std::vector<uint8_t> *points = body.size() == 7 ? m.Points(body.at(2)) : nullptr;
        if (!ParseHex(body, 0, 2, count) || !points || !ParseDecimal(body, 3, 4, index)) return fail('4');
        // Two hex digits reach only 255, so a count of 00 stands for 256 points.
        const int n = count == 0 ? 256 : static_cast<int>(count);
        if (index + n > PointLimit(body.at(2), *points)) return fail('A');
        for (int i = 0; i < n; ++i)
            out.data.append((*points)[static_cast<size_t>(index + i)] ? '1' : '0');
        return out;
    }
    if (command == "42") {
        int index = 0;
        std::vector<uint8_t> *points = body.size() == 6 ? m.Points(body.at(1)) : nullptr;
        // An empty body gives action 0, which the range test below refuses.
        const char action = body.isEmpty() ? 0 : body.at(0);
        if (action < '1' || action > '4' || !points || !ParseDecimal(body, 2, 4, index)) return fail('4');
        if (index >= PointLimit(body.at(1), *points)) return fail('A');
        // 1 and 2 (disable, enable) are accepted and change nothing here.
        if (apply && (action == '3' || action == '4')) (*points)[static_cast<size_t>(index)] = action == '3';
        return out;
    }
    return fail('4');
}

// The limit is one past the last point, so with fbsRanges M2001 is the highest M that can be
// named.
int FakePlc::PointLimit(char letter, const std::vector<uint8_t> &points) const {
    if (!fbsRanges) return static_cast<int>(points.size());
    switch (letter) {
    case 'M':
        return 2002;
    case 'S':
        return 1000;
    default: // X, Y, T, C
        return 256;
    }
}

QByteArray FakePlc::Answer(const QByteArray &request) {
    // Logged before any check, so malformed and dropped requests are recorded too.
    requests_.append(request);
    const bool faulty = !faults_.empty();
    // Drop is only a filler when the queue is empty; `is` also tests `faulty`, so it has no effect
    // then. The fault is used up even if the request turns out to be malformed.
    const Fault fault = faulty ? faults_.front() : Fault::Drop;
    if (faulty) faults_.pop_front();
    const auto is = [&](Fault f) { return faulty && fault == f; };

    const int n = request.size();
    uint32_t station = 0, sum = 0;
    // Eight bytes is the shortest frame: STX, two digits each for station, command and checksum,
    // and ETX. Anything without this outline gets silence, not an error reply.
    if (n < 8 || request.at(0) != kStx || request.at(n - 1) != kEtx || !ParseHex(request, 1, 2, station))
        return QByteArray();
    // Returns before Execute, so a dropped write does not reach the memory.
    if (is(Fault::Drop)) return QByteArray();
    const QByteArray command = request.mid(3, 2);
    const QByteArray body = request.mid(5, n - 8);
    const bool sound =
        ParseHex(request, n - 3, 2, sum) && static_cast<int>(sum) == Checksum(request.left(n - 3));
    // Both faults stand for a PLC that rejects the command, so writes are checked but not applied.
    const bool refused = is(Fault::ErrorCode) || is(Fault::ErrorReply);

    if (station == 0) { // broadcast: every station carries it out, none answers
        // A broadcast with a bad checksum is ignored without a trace except in the request log.
        if (sound && !refused)
            for (auto &s : stations_)
                Execute(s.second, command, body, true);
        return QByteArray();
    }

    Outcome out;
    if (!sound)
        out.error = '4';
    else
        out = Execute(At(static_cast<int>(station)), command, body, !refused);

    // ErrorReply sends the error character alone and overrides a real error. ErrorCode keeps the
    // data behind its character, and gives way to a real error.
    QByteArray replyBody;
    if (is(Fault::ErrorReply))
        replyBody = QByteArray(1, errorChar);
    else if (out.error != '0')
        replyBody = QByteArray(1, out.error);
    else
        replyBody = QByteArray(1, is(Fault::ErrorCode) ? errorChar : '0') +
                    (lowerCaseHex ? out.data.toLower() : out.data);

    // From here on only the reply is altered; a write has already taken effect.
    int replyStation = static_cast<int>(station);
    QByteArray replyCommand = command;
    if (is(Fault::WrongStation)) replyStation = (replyStation + 1) & 0xFF;
    // Flipping the lowest bit turns "46" into "47", which is still a well-formed command.
    if (is(Fault::WrongCommand) && replyCommand.size() == 2)
        replyCommand[1] = static_cast<char>(replyCommand[1] ^ 1);
    // Framed after the changes above, so a wrong station or command arrives with a matching
    // checksum.
    QByteArray reply = Frame(replyStation, replyCommand, replyBody, lowerCaseHex);
    // One more than the right sum, wrapping from FF to 00, so it can never match.
    if (is(Fault::BadChecksum)) {
        const QByteArray wrong =
            Hex(static_cast<uint32_t>(Checksum(reply.left(reply.size() - 3)) + 1) & 0xFF, 2);
        reply.replace(reply.size() - 3, 2, wrong);
    }
    // Cuts off the ETX, leaving the reply one byte short.
    if (is(Fault::Truncate)) reply.chop(1);
    return reply;
}

} // namespace testplc
