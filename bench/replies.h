// Fatek replies made by hand for the benchmarks, with nothing of the
// driver's own frame code: a reply the driver accepts here was checked
// against an independent checksum.
#ifndef FATEKFB_BENCH_REPLIES_H
#define FATEKFB_BENCH_REPLIES_H

#include <QByteArray>
#include <cstdint>
#include <random>

namespace bench {

inline char HexChar(unsigned v) {
    return "0123456789ABCDEF"[v & 0xF];
}

// A Fatek reply as the PLC sends it: STX, station, command, '0' (no
// error), data, checksum (byte sum of everything before it, two upper-case
// hex digits) and ETX.
inline QByteArray FatekReply(int station, const char command[2], const QByteArray &data) {
    QByteArray r;
    r.reserve(data.size() + 9);
    r.append('\x02');
    r.append(HexChar(static_cast<unsigned>(station) >> 4));
    r.append(HexChar(static_cast<unsigned>(station)));
    r.append(command[0]);
    r.append(command[1]);
    r.append('0');
    r.append(data);
    unsigned sum = 0;
    for (char c : r)
        sum += static_cast<unsigned char>(c);
    r.append(HexChar(sum >> 4));
    r.append(HexChar(sum));
    r.append('\x03');
    return r;
}

// `words` register values as 4 upper-case hex digits each.
inline QByteArray HexWords(int words, uint32_t seed) {
    std::mt19937 rng(seed);
    QByteArray d;
    d.reserve(4 * words);
    for (int i = 0; i < words; ++i) {
        const unsigned v = rng() & 0xFFFF;
        for (int s = 12; s >= 0; s -= 4)
            d.append(HexChar(v >> s));
    }
    return d;
}

} // namespace bench

#endif
