// Frame primitives of the Fatek FB-series ASCII protocol: hex digits, the
// byte-sum checksum, and the STX/ETX envelope. Reply characters are read
// back through the decoders' table (decoders.h).
#ifndef FATEKFB_PROTOCOL_FRAME_H
#define FATEKFB_PROTOCOL_FRAME_H

#include <QByteArray>
#include <cstddef>
#include <cstdint>

namespace fatek {

// For the few steps of the exchange path that are written once for every
// case and must still compile to the code of each case: inlined wherever
// they are called, so that the case's constants fold.
#if defined(__GNUC__)
#define FATEKFB_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define FATEKFB_ALWAYS_INLINE inline
#endif

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;

// Characters around the data field of every Fatek reply: STX, two station
// digits, two command characters, the error character, then two checksum
// digits and ETX.
constexpr int kReplyHeadLength = 6;
constexpr int kReplyFixedLength = 9;

// 0..9 -> "0".."9", 10..15 -> "A".."F"; larger values follow the same rule
// (10 + k -> 'A' + k), which only an element number too large for its field
// produces in a leading digit.
inline char HexDigit(int v) {
    return static_cast<char>(v <= 9 ? 0x30 + v : v + 0x37);
}

// Plain sum of the first n bytes, each unsigned; frames keep its low 8 bits.
unsigned ByteSum(const char *bytes, size_t n);

// Builds one Fatek ASCII request: STX, station, command, data, checksum, ETX.
// The writer keeps its own position so that a frame is filled without
// reallocations once reserved, and the byte sum of what it wrote, so that
// the checksum costs no second pass.
class AsciiFrameWriter {
public:
    AsciiFrameWriter(QByteArray &out, int station, const char command[2], int dataLength);
    void Put(char c) {
        *p_++ = c;
        sum_ += static_cast<unsigned char>(c);
    }
    void PutHexByte(unsigned v) {
        Put(HexDigit((v >> 4) & 0xF));
        Put(HexDigit(v & 0xF));
    }
    // Element number in `digits` decimal places, most significant first; the
    // leading place keeps the whole quotient (HexDigit rule) when it overflows.
    void PutDecimal(int value, int digits);
    // Appends checksum and ETX; returns the frame length.
    int Finish();

private:
    QByteArray &out_;
    char *begin_;
    char *p_;
    unsigned sum_ = 0;
};

} // namespace fatek

#endif
