// Fatek replies for the benchmarks, framed by fbsim's codec and nothing of
// the driver's own frame code: a reply the driver accepts here was checked
// against an independent checksum.
#ifndef FATEKFB_BENCH_REPLIES_H
#define FATEKFB_BENCH_REPLIES_H

#include "fbsim.h"

#include <QByteArray>
#include <cstdint>
#include <random>

namespace bench {

// A Fatek reply as the PLC sends it: STX, station, command, '0' (no
// error), data, checksum and ETX.
inline QByteArray FatekReply(int station, const char command[2], const QByteArray &data) {
    return fbsim::MakeFrame(station, QByteArray(command, 2), '0' + data);
}

// `words` register values as 4 upper-case hex digits each.
inline QByteArray HexWords(int words, uint32_t seed) {
    static const char digits[] = "0123456789ABCDEF";
    std::mt19937 rng(seed);
    QByteArray d;
    d.reserve(4 * words);
    for (int i = 0; i < words; ++i) {
        const unsigned v = rng() & 0xFFFF;
        for (int s = 12; s >= 0; s -= 4)
            d.append(digits[(v >> s) & 0xF]);
    }
    return d;
}

} // namespace bench

#endif
