// Shared pieces of the fuzz targets: a reader that turns the fuzzer's bytes
// into decisions, the invariant check, and a small PLC that answers the
// driver's frames from a memory of its own.
//
// The PLC here is deliberately independent of the driver: it parses the
// request bytes with its own code and builds replies from its own memory,
// so an encoder that writes a wrong element number or count field, or a
// decoder that stores a value in the wrong place, shows up as a value that
// differs from the PLC's.
#ifndef FATEKFB_FUZZ_SUPPORT_H
#define FATEKFB_FUZZ_SUPPORT_H

#include "fatekfb.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

// An invariant that must hold for every input: a violation is a finding.
#define FUZZ_CHECK(cond, ...)                                                                                \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "invariant violated at %s:%d: %s\n  ", __FILE__, __LINE__, #cond);          \
            std::fprintf(stderr, __VA_ARGS__);                                                               \
            std::fprintf(stderr, "\n");                                                                      \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

namespace fuzz {

// Consumes the input front to back; an exhausted input reads as zeros.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool Empty() const { return p_ >= end_; }
    size_t Left() const { return static_cast<size_t>(end_ - p_); }
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    int32_t I32() { return static_cast<int32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }
    bool Bit() { return Byte() & 1; }
    // A value in [lo, hi].
    int Range(int lo, int hi) { return lo + static_cast<int>(U16() % static_cast<unsigned>(hi - lo + 1)); }
    QByteArray Bytes(size_t n) {
        if (n > Left()) n = Left();
        QByteArray out(reinterpret_cast<const char *>(p_), static_cast<int>(n));
        p_ += n;
        return out;
    }

    // Integers as a host might pass them: mostly sensible, sometimes at or
    // beyond the edges.
    int Count(int typical) {
        switch (Byte() & 7) {
        case 0:
            return 0;
        case 1:
            return -Range(1, 3);
        case 2:
            return INT32_MAX;
        case 3:
            return INT32_MIN;
        case 4:
            return Range(typical, 4 * typical);
        default:
            return Range(1, typical);
        }
    }
    // An address text: a decimal number, or text that is not one.
    QString Address(int typical) {
        switch (Byte() & 7) {
        case 0:
            return QString::number(-Range(1, 100));
        case 1:
            return QStringLiteral("abc");
        case 2:
            return QString();
        case 3:
            return QString::number(Range(0, 30000));
        case 4:
            return QStringLiteral("2147483647");
        case 5:
            return QStringLiteral("99999999999");
        default:
            return QString::number(Range(0, typical));
        }
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

inline char Hex(unsigned v) {
    return "0123456789ABCDEF"[v & 0xF];
}

inline int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline unsigned Sum8(const QByteArray &bytes, int n) {
    unsigned s = 0;
    for (int i = 0; i < n; ++i)
        s += static_cast<uint8_t>(bytes.at(i));
    return s & 0xFF;
}

// A Fatek reply: STX, station, command, error character, data, checksum, ETX.
inline QByteArray FatekReply(const char station[2], const char command[2], char error,
                             const QByteArray &data) {
    QByteArray r;
    r.append('\x02')
        .append(station[0])
        .append(station[1])
        .append(command[0])
        .append(command[1])
        .append(error);
    r.append(data);
    const unsigned s = Sum8(r, r.size());
    r.append(Hex(s >> 4)).append(Hex(s)).append('\x03');
    return r;
}

// Area codes as the PLC names its elements.
enum PlcArea { PX, PY, PM, PS, PT, PC, PR, PD, PRT, PRC, PF, PDRC, PAreaCount };

// The PLC. Every element starts with a value made from its station, area
// and number (so neighbouring elements differ); writes override it.
class Plc {
public:
    static constexpr int kPoints = 10000;    // X0..X9999 and so on: four digits
    static constexpr int kRegisters = 10000; // D0..D9999 (five digits on the wire)
    static constexpr int kCounters = 10000;  // DRC0..DRC9999 by number

    static uint32_t Initial(int station, int area, int index) {
        uint32_t h = static_cast<uint32_t>(station) * 0x9E3779B1u ^
                     static_cast<uint32_t>(area) * 0x85EBCA77u ^ static_cast<uint32_t>(index) * 0xC2B2AE3Du;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        if (area <= PC) return h & 1;
        if (area < PDRC) return h & 0xFFFF;
        return h;
    }
    uint32_t Value(int station, int area, int index) const {
        const auto it = memory_.find(Key(station, area, index));
        return it == memory_.end() ? Initial(station, area, index) : it->second;
    }
    void Set(int station, int area, int index, uint32_t v) {
        if (area <= PC)
            v = v != 0;
        else if (area < PDRC)
            v &= 0xFFFF;
        memory_[Key(station, area, index)] = v;
    }

    int exchanges = 0;
    int writesApplied = 0;
    // The element ranges of an FBs main unit (X, Y, T, C 0-255, M 0-2001,
    // S 0-999, DRC200-DRC255; registers 0-9999): a request naming an
    // element outside them is refused with "A".
    bool fbsRanges = false;

    // Answers one Fatek ASCII request; an empty result is no reply.
    QByteArray Answer(const QByteArray &req) {
        ++exchanges;
        const int n = req.size();
        if (n < 8 || req.at(0) != '\x02' || req.at(n - 1) != '\x03') return QByteArray();
        const int hi = HexNibble(req.at(n - 3)), lo = HexNibble(req.at(n - 2));
        const char station[2] = {req.at(1), req.at(2)};
        const char command[2] = {req.at(3), req.at(4)};
        if (hi < 0 || lo < 0 || static_cast<unsigned>(hi * 16 + lo) != Sum8(req, n - 3))
            return FatekReply(station, command, '4', QByteArray());
        const int sh = HexNibble(station[0]), sl = HexNibble(station[1]);
        if (sh < 0 || sl < 0) return QByteArray();
        const int st = sh * 16 + sl;
        const QByteArray body = req.mid(5, n - 8);
        QByteArray data;
        const char error = Execute(st, QByteArray(command, 2), body, data);
        return FatekReply(station, command, error, error == '0' ? data : QByteArray());
    }

    // Answers a binary forwarding request as the device behind the link
    // would: a Fatek-shaped reply with the data of the described request.
    QByteArray AnswerForward(const QByteArray &req) {
        ++exchanges;
        if (req.size() < 22 || static_cast<uint8_t>(req.at(0)) != (req.size() & 0xFF)) return QByteArray();
        if (static_cast<unsigned>(static_cast<uint8_t>(req.at(req.size() - 1))) != Sum8(req, req.size() - 1))
            return QByteArray();
        const auto be = [&](int at, int bytes) {
            uint32_t v = 0;
            for (int i = 0; i < bytes; ++i)
                v = v << 8 | static_cast<uint8_t>(req.at(at + i));
            return v;
        };
        const int kind = static_cast<uint8_t>(req.at(2));
        const int st = static_cast<uint8_t>(req.at(4));
        const int area = static_cast<int>(be(5, 2));
        int start = static_cast<int32_t>(be(7, 4));
        const int count = static_cast<int>(be(11, 2));
        const char station[2] = {Hex(st >> 4), Hex(st)};
        const char command[2] = {'F', kind == 1 ? 'W' : 'R'};
        if (area >= PAreaCount || start < 0) return FatekReply(station, command, 'A', QByteArray());
        if (area == PDRC) start += 200; // counters are kept by their own number
        if (kind == 1) {
            const QByteArray payload = req.mid(21, req.size() - 22);
            if (area <= PC) {
                for (int i = 0; i < count && i < payload.size(); ++i)
                    if (start + i < kPoints) Set(st, area, start + i, payload.at(i) == 1);
            } else if (area < PDRC) {
                for (int i = 0; i < count && 2 * i + 1 < payload.size(); ++i)
                    if (start + i < kRegisters)
                        Set(st, area, start + i,
                            static_cast<uint8_t>(payload.at(2 * i)) |
                                static_cast<uint32_t>(static_cast<uint8_t>(payload.at(2 * i + 1))) << 8);
            } else {
                for (int i = 0; i < count / 2 && 4 * i + 3 < payload.size(); ++i) {
                    uint32_t v = 0;
                    for (int b = 3; b >= 0; --b)
                        v = v << 8 | static_cast<uint8_t>(payload.at(4 * i + b));
                    if (start + i < kCounters) Set(st, area, start + i, v);
                }
            }
            ++writesApplied;
            return FatekReply(station, command, '0', QByteArray());
        }
        QByteArray data;
        if (area == PT || area == PC) {
            for (int i = 0; i < 16 * count; ++i)
                data.append(PointValue(st, area, start + i) ? '1' : '0');
        } else if (area <= PS) {
            for (int i = 0; i < count; ++i)
                AppendWord(data, PointWord(st, area, start + 16 * i));
        } else if (area < PDRC) {
            for (int i = 0; i < count; ++i)
                AppendWord(data, start + i < kRegisters ? Value(st, area, start + i) : 0);
        } else {
            for (int i = 0; i < count / 2; ++i)
                AppendLong(data, start + i < kCounters ? Value(st, area, start + i) : 0);
            if (count & 1) data.append("0000");
        }
        return FatekReply(station, command, '0', data);
    }

private:
    static uint64_t Key(int station, int area, int index) {
        return static_cast<uint64_t>(static_cast<uint32_t>(station) & 0xFFFF) << 48 |
               static_cast<uint64_t>(area) << 40 | static_cast<uint32_t>(index);
    }
    bool PointValue(int st, int area, int p) const {
        return p >= 0 && p < kPoints && Value(st, area, p) != 0;
    }
    uint32_t PointWord(int st, int area, int first) const {
        uint32_t w = 0;
        for (int k = 0; k < 16; ++k)
            w |= static_cast<uint32_t>(PointValue(st, area, first + k)) << k;
        return w;
    }
    static void AppendWord(QByteArray &out, uint32_t v) {
        for (int s = 12; s >= 0; s -= 4)
            out.append(Hex(v >> s));
    }
    static void AppendLong(QByteArray &out, uint32_t v) {
        for (int s = 28; s >= 0; s -= 4)
            out.append(Hex(v >> s));
    }

    // Reads `digits` decimal digits at `at`; -1 unless they all are digits.
    static int Decimal(const QByteArray &b, int at, int digits) {
        if (at + digits > b.size()) return -1;
        int v = 0;
        for (int i = 0; i < digits; ++i) {
            const char c = b.at(at + i);
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
        }
        return v;
    }
    static int HexByte(const QByteArray &b, int at) {
        if (at + 2 > b.size()) return -1;
        const int h = HexNibble(b.at(at)), l = HexNibble(b.at(at + 1));
        return h < 0 || l < 0 ? -1 : h * 16 + l;
    }

    // Register element names: area, digits and name length.
    struct Name {
        int area;
        int digits;
        int length;
        bool wordView;
    };
    static bool ParseName(const QByteArray &b, int at, Name &out) {
        const QByteArray rest = b.mid(at);
        if (rest.startsWith("DRC"))
            out = {PDRC, 4, 3, false};
        else if (rest.startsWith("RT"))
            out = {PRT, 4, 2, false};
        else if (rest.startsWith("RC"))
            out = {PRC, 4, 2, false};
        else if (rest.startsWith("WX"))
            out = {PX, 4, 2, true};
        else if (rest.startsWith("WY"))
            out = {PY, 4, 2, true};
        else if (rest.startsWith("WM"))
            out = {PM, 4, 2, true};
        else if (rest.startsWith("WS"))
            out = {PS, 4, 2, true};
        else if (rest.startsWith("R"))
            out = {PR, 5, 1, false};
        else if (rest.startsWith("D"))
            out = {PD, 5, 1, false};
        else if (rest.startsWith("F"))
            out = {PF, 5, 1, false};
        else
            return false;
        return true;
    }
    static int PointArea(char letter) {
        switch (letter) {
        case 'X':
            return PX;
        case 'Y':
            return PY;
        case 'M':
            return PM;
        case 'S':
            return PS;
        case 'T':
            return PT;
        case 'C':
            return PC;
        default:
            return -1;
        }
    }

    // One past the last element of an area a request may name; DRC counters
    // by number, from FirstCounter() on.
    int Limit(int area) const {
        if (!fbsRanges) return area <= PC ? kPoints : area == PDRC ? kCounters : kRegisters;
        switch (area) {
        case PM:
            return 2002;
        case PS:
            return 1000;
        case PDRC:
            return 256;
        default:
            return area <= PC ? 256 : kRegisters;
        }
    }
    int FirstCounter() const { return fbsRanges ? 200 : 0; }

    char Execute(int st, const QByteArray &command, const QByteArray &body, QByteArray &data) {
        if (command == "44") { // count (2 hex, 00 = 256), T/C/X/Y/M/S + 4 digits
            int count = HexByte(body, 0);
            const int area = body.size() > 2 ? PointArea(body.at(2)) : -1;
            const int first = Decimal(body, 3, 4);
            if (count < 0 || area < 0 || first < 0 || body.size() != 7) return '4';
            if (count == 0) count = 256;
            if (first + count > Limit(area)) return 'A';
            for (int i = 0; i < count; ++i)
                data.append(PointValue(st, area, first + i) ? '1' : '0');
            return '0';
        }
        if (command == "46") { // count (2 hex), register name
            const int count = HexByte(body, 0);
            Name name;
            if (count <= 0 || !ParseName(body, 2, name)) return '4';
            const int first = Decimal(body, 2 + name.length, name.digits);
            if (first < 0 || body.size() != 2 + name.length + name.digits) return '4';
            if (name.wordView) {
                if (first + 16 * count > Limit(name.area)) return 'A';
                for (int i = 0; i < count; ++i)
                    AppendWord(data, PointWord(st, name.area, first + 16 * i));
            } else if (name.area == PDRC) {
                if (first < FirstCounter() || first + count > Limit(PDRC)) return 'A';
                for (int i = 0; i < count; ++i)
                    AppendLong(data, Value(st, PDRC, first + i));
            } else {
                if (first + count > Limit(name.area)) return 'A';
                for (int i = 0; i < count; ++i)
                    AppendWord(data, Value(st, name.area, first + i));
            }
            return '0';
        }
        if (command == "47") { // count, register name, values
            const int count = HexByte(body, 0);
            Name name;
            if (count <= 0 || !ParseName(body, 2, name) || name.wordView) return '4';
            const int at = 2 + name.length;
            const int first = Decimal(body, at, name.digits);
            const int width = name.area == PDRC ? 8 : 4;
            if (first < 0 || body.size() != at + name.digits + width * count) return '4';
            if (first + count > Limit(name.area) || (name.area == PDRC && first < FirstCounter())) return 'A';
            uint32_t values[256];
            for (int i = 0; i < count; ++i) {
                uint32_t v = 0;
                for (int d = 0; d < width; ++d) {
                    const int h = HexNibble(body.at(at + name.digits + width * i + d));
                    if (h < 0) return '4';
                    v = v << 4 | static_cast<uint32_t>(h);
                }
                values[i] = v;
            }
            for (int i = 0; i < count; ++i)
                Set(st, name.area, first + i, values[i]);
            ++writesApplied;
            return '0';
        }
        if (command == "42") { // action, point letter, 4 digits
            if (body.size() != 6) return '4';
            const char action = body.at(0);
            const int area = PointArea(body.at(1));
            const int point = Decimal(body, 2, 4);
            if (area < 0 || point < 0 || (action != '3' && action != '4')) return '4';
            if (area == PX || area == PT || area == PC) return '4';
            if (point >= Limit(area)) return 'A';
            Set(st, area, point, action == '3');
            ++writesApplied;
            return '0';
        }
        return '4';
    }

    std::unordered_map<uint64_t, uint32_t> memory_;
};

} // namespace fuzz

#endif
