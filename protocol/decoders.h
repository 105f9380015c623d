// Reply decoders: the values a sound reply to a read carries, worked out
// from the reply and the frame that asked for them. Pure functions; the
// image stores what they return.
#ifndef FATEKFB_PROTOCOL_DECODERS_H
#define FATEKFB_PROTOCOL_DECODERS_H

#include "fatekfb.h"
#include "protocol/areas.h"

#include <cstdint>

namespace fatek {

// The value of every reply character, taken as a signed byte: "0"-"9" and
// ":"-"?" give 0-15, "A" and up 10 and up, everything else 0. Nothing is
// rejected (the decoders combine whatever comes back), and decoding a reply
// costs one load a character.
struct HexValueTable {
    uint8_t value[256];
    constexpr HexValueTable() : value() {
        for (int b = 0; b < 256; ++b) {
            const int c = b < 128 ? b : b - 256; // the character as a signed byte
            int v = 0;
            if (c >= 0x30 && c <= 0x3F)
                v = c - 0x30;
            else if (c >= 0x41)
                v = c - 0x37;
            value[b] = static_cast<uint8_t>(v);
        }
    }
    uint32_t operator()(char c) const { return value[static_cast<uint8_t>(c)]; }
};
inline constexpr HexValueTable kHexValue;

// The byte two hex characters give (the first the high digit, each digit
// reduced to its low four bits), for every pair of characters: a register
// decodes in two loads. Only the rows of real hex digits are ever touched,
// a few cache lines of the table.
struct HexPairTable {
    uint8_t value[65536];
    constexpr HexPairTable() : value() {
        constexpr HexValueTable digit;
        for (int first = 0; first < 256; ++first)
            for (int second = 0; second < 256; ++second)
                value[first | second << 8] =
                    static_cast<uint8_t>((digit.value[first] & 0xF) << 4 | (digit.value[second] & 0xF));
    }
    uint32_t operator()(const char *p) const {
        return value[static_cast<uint8_t>(p[0]) | static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8];
    }
};
inline constexpr HexPairTable kHexPair;

// `digits` hex characters to a value, first digit most significant, each
// digit reduced to its low four bits.
inline uint32_t HexField(const char *p, int digits) {
    uint32_t v = 0;
    int i = 0;
    for (; i + 2 <= digits; i += 2)
        v = (v << 8) | kHexPair(p + i);
    if (i < digits) v = (v << 4) | (kHexValue(p[i]) & 0xF);
    return v;
}

// 16 contact characters, character k weighing 2^k; with "0"/"1" this is
// the plain bit pattern, other characters enter with their full value
// (kHexValue, not reduced).
inline uint16_t ContactWord(const char *p) {
    uint32_t sum = 0;
    for (int k = 0; k < 16; ++k)
        sum += kHexValue(p[k]) << k;
    return static_cast<uint16_t>(sum);
}

// The data field of a reply to a read, as values of the request's area:
// value i is the 16-point word of points start + 16i .. start + 16i + 15
// (bit 0 the lowest point), register start + i, or counter start + i.
struct ReadReply {
    int areaType = 0;
    int start = 0;
    int station = 0;
    int count = 0; // complete values the reply holds (0 when it holds none)
    int width = 0; // reply characters of one value
    const char *data = nullptr;

    // Value i, whatever the area.
    uint32_t Value(int i) const {
        if (width == 16) return Contacts(i);
        return width == 8 ? Counter(i) : Word(i);
    }
    // Value i of a reply known to carry words (4 digits), contacts (16) or
    // counters (8 digits): what the area table says the request's area does.
    uint16_t Word(int i) const { return static_cast<uint16_t>(HexField(data + 4 * i, 4)); }
    uint16_t Contacts(int i) const { return ContactWord(data + 16 * i); }
    uint32_t Counter(int i) const { return HexField(data + 8 * i, 8); }
};

// The values of `reply` as an answer to `frame`: as many as the frame
// expects (replyDataOffset, replyDataLength, the request's area), and only
// those complete inside the reply array. None for a frame that expects no
// data or names no area.
inline ReadReply DecodeReadReply(const SendFrame &frame, const QByteArray &reply) {
    ReadReply r;
    const int area = frame.request.areaType;
    const int offset = frame.replyDataOffset;
    const int dataLength = frame.replyDataLength;
    if (offset < 0 || dataLength <= 0 || !IsAreaType(area)) return r;
    r.areaType = area;
    r.start = frame.request.startIndex;
    r.station = frame.request.station;
    r.width = Area(area).replyChars;
    const int available = reply.size() > offset ? (reply.size() - offset) / r.width : 0;
    r.count = dataLength / r.width < available ? dataLength / r.width : available;
    r.data = reply.constData() + offset;
    return r;
}

} // namespace fatek

#endif
