// Helpers for writing frames by hand in the simulator tests.
#pragma once

#include <QByteArray>

namespace simtest {

// STX + text + ETX; `text` carries the station, command, data and checksum
// digits exactly as they go on the wire.
inline QByteArray F(const char *text) {
    return QByteArray("\x02") + QByteArray(text) + QByteArray("\x03");
}

// The checksum digits a long frame must end with, for replies too long to
// write out: the byte sum of everything before the checksum, modulo 256.
inline QByteArray SumDigits(const QByteArray &withoutChecksum) {
    unsigned sum = 0;
    for (char c : withoutChecksum)
        sum += static_cast<unsigned char>(c);
    return QByteArray::number(sum & 0xFF, 16).toUpper().rightJustified(2, '0');
}

// A frame whose checksum the test cannot write out: STX + body + sum + ETX.
inline QByteArray Long(const QByteArray &body) {
    const QByteArray head = QByteArray("\x02") + body;
    return head + SumDigits(head) + QByteArray("\x03");
}

} // namespace simtest
