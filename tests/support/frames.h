// Frames written by hand for expected values, and frames shown readably in
// failure messages. Header only, and built from bytes alone: nothing here
// uses the driver's code or fbsim's, so the driver's tests and fbsim's
// tests can both take their expected frames from it.
#ifndef FATEKFB_TESTS_SUPPORT_FRAMES_H
#define FATEKFB_TESTS_SUPPORT_FRAMES_H

#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testframes {

// A Fatek ASCII frame from the characters between STX and ETX: station,
// command, data and the two checksum digits, all written out by hand.
inline QByteArray Fatek(const char *body) {
    QByteArray f;
    f.append('\x02');
    f.append(body);
    f.append('\x03');
    return f;
}

// Low 8 bits of the sum of the first n bytes.
inline unsigned SumOf(const QByteArray &bytes, int n) {
    unsigned sum = 0;
    for (int i = 0; i < n; ++i)
        sum += static_cast<unsigned char>(bytes.at(i));
    return sum & 0xFF;
}

// Two upper-case hex digits of the low byte of v.
inline std::string HexByte(unsigned v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

// A Fatek ASCII frame too long to write out with its checksum: STX, the
// body (station, command, data), the byte sum of STX and the body as two
// hex digits, ETX.
inline QByteArray WithSum(const QByteArray &body) {
    const QByteArray head = QByteArray(1, '\x02') + body;
    return head + QByteArray::fromStdString(HexByte(SumOf(head, head.size()))) + QByteArray(1, '\x03');
}

// An ASCII frame with its control bytes named, e.g. "<STX>0146...<ETX>".
inline std::string Printable(const QByteArray &bytes) {
    std::string s;
    for (char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 0x02)
            s += "<STX>";
        else if (u == 0x03)
            s += "<ETX>";
        else if (u >= 0x20 && u < 0x7F)
            s += c;
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            s += buf;
        }
    }
    return s;
}

// Binary bytes as space-separated upper-case hex pairs, "16 00 0A".
inline std::string Hex(const QByteArray &bytes) {
    std::string s;
    for (int i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += HexByte(static_cast<unsigned char>(bytes.at(i)));
    }
    return s;
}

// The inverse of Hex, for payloads written as "34 12".
inline QByteArray FromHex(const char *text) {
    QByteArray out;
    const std::string t(text);
    for (size_t i = 0; i < t.size();) {
        while (i < t.size() && t[i] == ' ')
            ++i;
        if (i >= t.size()) break;
        out.append(static_cast<char>(std::strtoul(t.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    return out;
}

} // namespace testframes

#endif
