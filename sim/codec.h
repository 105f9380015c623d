// The simulator's frame codec: hex digits, checksums and the frame envelope
// (STX, station, command, data, checksum, ETX), written for the simulator
// alone.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <string>

namespace fbsim {

constexpr char STX = 0x02;
constexpr char ETX = 0x03;

constexpr char HexDigits[] = "0123456789ABCDEF";

// The two hex digits of every byte value, high digit first.
struct HexPairTable {
    char digits[256][2];
    constexpr HexPairTable() : digits() {
        for (int i = 0; i < 256; ++i) {
            digits[i][0] = "0123456789ABCDEF"[i >> 4];
            digits[i][1] = "0123456789ABCDEF"[i & 0xF];
        }
    }
};
constexpr HexPairTable HexPairs;

// The value of an upper-case hex digit; -1 for anything else.
inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of a request's data field (or of a whole request), not copied.
struct Bytes {
    const char *p;
    int n;
    int size() const { return n; }
    bool isEmpty() const { return n == 0; }
    char operator[](int i) const { return p[i]; }
};

// Reads `digits` upper-case hex digits at `pos`; false when any is not one.
inline bool ReadHex(Bytes data, int pos, int digits, uint32_t &value) {
    if (pos < 0 || pos + digits > data.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = HexValue(data[pos + i]);
        if (d < 0) return false;
        v = (v << 4) | uint32_t(d);
    }
    value = v;
    return true;
}

// Appends `digits` upper-case hex digits of value, most significant first.
inline void AppendHex(QByteArray &out, uint32_t value, int digits) {
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = HexDigits[value & 0xF];
        value >>= 4;
    }
    out.append(buf, digits);
}

// The same on the reply being built.
inline void PutHex(std::string &out, uint32_t value, int digits) {
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = HexDigits[value & 0xF];
        value >>= 4;
    }
    out.append(buf, size_t(digits));
}
QByteArray Hex(uint32_t value, int digits);
// A frame for the log: hex bytes, then the printable text with <STX>, <ETX>.
QString HexAscii(const QByteArray &bytes);

} // namespace fbsim
