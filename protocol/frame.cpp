#include "protocol/frame.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace fatek {

unsigned ByteSum(const char *bytes, size_t n) {
    unsigned sum = 0;
    size_t i = 0;
#ifdef __SSE2__
    // 16 bytes a step: the sum of absolute differences from zero adds the
    // bytes of each half into a 64-bit lane.
    if (n >= 16) {
        const __m128i zero = _mm_setzero_si128();
        __m128i acc = zero;
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
            acc = _mm_add_epi64(acc, _mm_sad_epu8(v, zero));
        }
        sum = static_cast<unsigned>(_mm_cvtsi128_si32(acc)) +
              static_cast<unsigned>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
    }
#endif
    for (; i < n; ++i)
        sum += static_cast<unsigned char>(bytes[i]);
    return sum;
}

AsciiFrameWriter::AsciiFrameWriter(QByteArray &out, int station, const char command[2], int dataLength)
    : out_(out) {
    // STX + station(2) + command(2) + data + checksum(2) + ETX
    out_.resize(dataLength + 8);
    begin_ = out_.data();
    p_ = begin_;
    Put(kStx);
    PutHexByte(static_cast<unsigned>(station) & 0xFF);
    Put(command[0]);
    Put(command[1]);
}

void AsciiFrameWriter::PutDecimal(int value, int digits) {
    // Decimal places from the least significant, written in place. The
    // leading place takes the remaining quotient unreduced, so a number too
    // large for its field still goes out (its leading digit a letter by
    // the HexDigit rule) and the PLC, not the encoder, refuses it.
    if (digits <= 0) return;
    char *const first = p_;
    int v = value;
    for (char *q = first + digits - 1; q > first; --q) {
        *q = HexDigit(v % 10);
        sum_ += static_cast<unsigned char>(*q);
        v /= 10;
    }
    *first = HexDigit(v);
    sum_ += static_cast<unsigned char>(*first);
    p_ = first + digits;
}

int AsciiFrameWriter::Finish() {
    PutHexByte(sum_ & 0xFF);
    Put(kEtx);
    const int length = static_cast<int>(p_ - begin_);
    if (length != out_.size()) out_.resize(length);
    return length;
}

} // namespace fatek
