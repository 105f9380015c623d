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
    // fbsRanges: the element ranges of an FBs main unit (X, Y, T, C 0-255,
    // M 0-2001, S 0-999, DRC200-DRC255; registers 0-9999): a request
    // naming an element outside them is refused with "A".
    explicit Plc(bool fbsRanges = false) : Plc(fbsRanges ? "fbs-flat" : "flat") {}
    // Any of fbsim's profiles by name; "default" is a whole FBs main unit,
    // its registers included (R0-R4167 and R5000-R8071, D0-D4095, RT0-RT255,
    // RC0-RC199, F0-F8191).
    explicit Plc(const char *profile) {
        fbsim::Config config;
        config.stations.clear();
        config.anyStation = true;
        config.profile = QString::fromLatin1(profile);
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
    // Whether the station has the element (the profile's ranges).
    bool Has(int station, int area, int index) const {
        uint32_t v = 0;
        return model_->Read(station, Name(area, index), v);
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

    // Answers a binary forwarding request: fbsim's model of the station
    // behind the link (no reply for a broken frame or another station).
    QByteArray AnswerForward(const QByteArray &req) { return model_->HandleForward(req).bytes; }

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
    std::unique_ptr<fbsim::Simulator> model_;
};

} // namespace fuzz

#endif
