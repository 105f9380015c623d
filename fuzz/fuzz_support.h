// Shared pieces of the fuzz targets: a reader that turns the fuzzer's bytes
// into decisions, the invariant check, and the PLC that answers the
// driver's frames: fbsim's model, with every element starting from a value
// of its own.
//
// The model is independent of the driver: it parses the request bytes with
// its own code and builds replies from its own memory, so an encoder that
// writes a wrong element number or count field, or a decoder that stores a
// value in the wrong place, shows up as a value that differs from the
// PLC's.
#ifndef FATEKFB_FUZZ_SUPPORT_H
#define FATEKFB_FUZZ_SUPPORT_H

#include "fatekfb.h"
#include "fbsim.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    const int st = HexNibble(station[0]) * 16 + HexNibble(station[1]);
    return fbsim::MakeFrame(st, QByteArray(command, 2), error + data);
}

// Area codes as the PLC names its elements.
enum PlcArea { PX, PY, PM, PS, PT, PC, PR, PD, PRT, PRC, PF, PDRC, PAreaCount };

// The PLC: fbsim's model with every station 1-254 present. Every element
// starts with a value made from its station, area and number (so
// neighbouring elements differ); writes override it.
class Plc {
public:
    static constexpr int kPoints = 10000;    // X0..X9999 and so on: four digits
    static constexpr int kRegisters = 10000; // D0..D9999 (five digits on the wire)
    static constexpr int kCounters = 10000;  // DRC200..DRC9999 by number

    // fbsRanges: fbsim's "fbs-flat" profile, the points and counters of an
    // FBs main unit and registers 0-9999: a request naming an element
    // outside them is refused with "A".
    explicit Plc(bool fbsRanges = false) {
        fbsim::Config config;
        config.stations.clear();
        config.anyStation = true;
        config.profile = QString::fromLatin1(fbsRanges ? "fbs-flat" : "flat");
        config.initialValue = [](int station, const char *kind, int number) {
            return Initial(station, AreaOf(kind), number);
        };
        model_.reset(new fbsim::Simulator(config));
    }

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
    // The value of an element; what it started with where the model has no
    // such element (another station number, beyond the ranges).
    uint32_t Value(int station, int area, int index) const {
        uint32_t v = 0;
        return model_->Read(station, Name(area, index), v) ? v : Initial(station, area, index);
    }
    void Set(int station, int area, int index, uint32_t v) {
        if (area <= PC)
            v = v != 0;
        else if (area < PDRC)
            v &= 0xFFFF;
        model_->Write(station, Name(area, index), v);
    }

    // Answers one Fatek ASCII request; an empty result is no reply.
    QByteArray Answer(const QByteArray &req) { return model_->Handle(req).bytes; }

    // Answers a binary forwarding request as the station behind the link
    // would: a Fatek-shaped reply with the data of the described request.
    // Stations 1 to 254 answer; another number gets no reply.
    QByteArray AnswerForward(const QByteArray &req) {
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
        if (st < 1 || st > 254) return QByteArray();
        const QByteArray command(kind == 1 ? "FW" : "FR");
        if (area >= PAreaCount || start < 0) return fbsim::MakeFrame(st, command, "A");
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
            return fbsim::MakeFrame(st, command, "0");
        }
        QByteArray data("0");
        if (area == PT || area == PC) {
            for (int i = 0; i < 16 * count; ++i)
                data.append(PointValue(st, area, start + i) ? '1' : '0');
        } else if (area <= PS) {
            for (int i = 0; i < count; ++i)
                AppendHex(data, PointWord(st, area, start + 16 * i), 4);
        } else if (area < PDRC) {
            for (int i = 0; i < count; ++i)
                AppendHex(data, start + i < kRegisters ? Value(st, area, start + i) : 0, 4);
        } else {
            for (int i = 0; i < count / 2; ++i)
                AppendHex(data, start + i < kCounters ? Value(st, area, start + i) : 0, 8);
            if (count & 1) data.append("0000");
        }
        return fbsim::MakeFrame(st, command, data);
    }

private:
    static const char *Kind(int area) {
        static const char *const kinds[PAreaCount] = {"X", "Y", "M",  "S",  "T", "C",
                                                      "R", "D", "RT", "RC", "F", "DRC"};
        return area >= 0 && area < PAreaCount ? kinds[area] : "?";
    }
    static int AreaOf(const char *kind) {
        for (int a = 0; a < PAreaCount; ++a)
            if (std::strcmp(Kind(a), kind) == 0) return a;
        return -1;
    }
    static QString Name(int area, int index) {
        return QString::fromLatin1(Kind(area)) + QString::number(index);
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
    static void AppendHex(QByteArray &out, uint32_t v, int digits) {
        for (int s = 4 * (digits - 1); s >= 0; s -= 4)
            out.append(Hex(v >> s));
    }

    std::unique_ptr<fbsim::Simulator> model_;
};

} // namespace fuzz

#endif
