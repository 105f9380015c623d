#include "codec.h"
#include "fbsim.h"

#include <cstring>

namespace fbsim {

namespace {

constexpr int MaxFrame = 1024; // longer partial frames are dropped as noise

} // namespace

QByteArray Hex(uint32_t value, int digits) {
    QByteArray out;
    AppendHex(out, value, digits);
    return out;
}

QString HexAscii(const QByteArray &bytes) {
    QString hex = QString::fromLatin1(bytes.toHex(' ').toUpper());
    QString ascii;
    for (char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 0x02)
            ascii += QLatin1String("<STX>");
        else if (u == 0x03)
            ascii += QLatin1String("<ETX>");
        else if (u >= 0x20 && u < 0x7F)
            ascii += QLatin1Char(c);
        else
            ascii += QStringLiteral("<%1>").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    }
    return hex + QLatin1String("  |") + ascii + QLatin1Char('|');
}

QByteArray Checksum(const QByteArray &bytes) {
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<unsigned char>(c);
    return Hex(sum & 0xFF, 2);
}

QByteArray MakeFrame(int station, const QByteArray &command, const QByteArray &data) {
    QByteArray f;
    f.reserve(data.size() + 8);
    f.append(STX);
    AppendHex(f, uint32_t(station) & 0xFF, 2);
    f.append(command);
    f.append(data);
    unsigned sum = 0;
    for (char c : f)
        sum += static_cast<unsigned char>(c);
    AppendHex(f, sum & 0xFF, 2);
    f.append(ETX);
    return f;
}

std::vector<QByteArray> FrameSplitter::Push(const QByteArray &bytes) {
    std::vector<QByteArray> frames;
    Split(bytes.constData(), bytes.size(), [&](const char *frame, int n) { frames.emplace_back(frame, n); });
    return frames;
}

void FrameSplitter::Split(const char *bytes, int size, void (*each)(void *, const char *, int),
                          void *context) {
    // Byte by byte: an STX starts a frame, whatever came before it; bytes
    // outside a frame are noise; an ETX ends the frame; a partial frame that
    // grows beyond MaxFrame is dropped. Runs of plain bytes are taken at once.
    const char *p = bytes;
    const char *const end = p + size;
    while (p < end) {
        if (pending.empty()) {
            p = static_cast<const char *>(std::memchr(p, STX, size_t(end - p)));
            if (!p) break;
            // A frame starting here: while it lies in `bytes`, it is taken from there.
            const char *q = p + 1;
            while (q < end && *q != STX && *q != ETX && q - p <= MaxFrame)
                ++q;
            if (q < end && *q == ETX && q - p <= MaxFrame) {
                each(context, p, int(q + 1 - p));
                p = q + 1;
                continue;
            }
            pending.assign(1, STX);
            ++p;
            continue;
        }
        // Inside a frame: plain bytes up to the next STX or ETX.
        const char *q = p;
        while (q < end && *q != STX && *q != ETX)
            ++q;
        const int room = MaxFrame + 1 - int(pending.size()); // plain bytes that fit before the drop
        if (q - p >= room) {
            pending.clear();
            p += room;
            continue;
        }
        pending.append(p, size_t(q - p));
        p = q;
        if (p == end) break;
        if (*p == STX) {
            pending.assign(1, STX);
        } else {
            pending.push_back(ETX);
            each(context, pending.data(), int(pending.size()));
            pending.clear();
        }
        ++p;
    }
}

} // namespace fbsim
