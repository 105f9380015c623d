#include "protocol/encoders.h"

#include "protocol/frame.h"

#include <cstring>

namespace fatek {
namespace {

const char kWordViewNames[4][2] = {{'W', 'X'}, {'W', 'Y'}, {'W', 'M'}, {'W', 'S'}};

int NonNegative(int v) { return v > 0 ? v : 0; }

void SetReadExpectation(SendFrame &frame, int dataChars) {
    frame.replyLength = kReplyFixedLength + dataChars;
    frame.replyDataOffset = kReplyHeadLength;
    frame.replyDataLength = dataChars;
}

void SetWriteExpectation(SendFrame &frame) {
    frame.replyLength = kReplyFixedLength;
    frame.replyDataOffset = 0;
    frame.replyDataLength = 0;
}

// Register element field: "R"/"D"/"F" and five digits, or "RT"/"RC" and four.
void PutRegisterName(AsciiFrameWriter &w, int areaType, int index) {
    switch (areaType) {
    case AreaR: w.Put('R'); w.PutDecimal(index, 5); break;
    case AreaD: w.Put('D'); w.PutDecimal(index, 5); break;
    case AreaF: w.Put('F'); w.PutDecimal(index, 5); break;
    case AreaRT: w.Put('R'); w.Put('T'); w.PutDecimal(index, 4); break;
    default: w.Put('R'); w.Put('C'); w.PutDecimal(index, 4); break; // AreaRC
    }
}

uint8_t PayloadByte(const QByteArray &payload, int i) {
    return i < payload.size() ? static_cast<uint8_t>(payload.at(i)) : 0;
}

void PutBigEndian(char *&p, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Positions 0..20 of a forwarding frame; position 0 is the caller's.
void PutForwardDescription(char *p, const VarInfo &e) {
    p += 1;
    *p++ = static_cast<char>(e.ownerId & 0xFF);
    *p++ = static_cast<char>(e.requestKind & 0xFF);
    *p++ = static_cast<char>(e.linkId & 0xFF);
    *p++ = static_cast<char>(e.station & 0xFF);
    PutBigEndian(p, static_cast<uint32_t>(e.areaType), 2);
    PutBigEndian(p, static_cast<uint32_t>(e.startIndex), 4);
    PutBigEndian(p, static_cast<uint32_t>(e.count), 2);
    PutBigEndian(p, static_cast<uint32_t>(e.extra1), 4);
    PutBigEndian(p, static_cast<uint32_t>(e.extra2), 4);
}

constexpr int kForwardDescriptionLength = 21;

// The number a DRC frame names a counter by: its index from DRC200, plus
// 200. An index no counter has (only a host's own entry carries one) wraps
// instead of overflowing; its frame is as meaningless as the index.
int CounterNumber(int startIndex) {
    return static_cast<int>(static_cast<unsigned>(startIndex) + 200u);
}

} // namespace

bool EncodeReadRequest(const VarInfo &entry, SendFrame &frame) {
    const unsigned area = static_cast<unsigned>(entry.areaType);
    if (area <= AreaS) return EncodeWordViewRead(entry, frame);
    if (area <= AreaC) return EncodeContactRead(entry, frame);
    if (area <= AreaF) return EncodeRegisterRead(entry, frame);
    if (area == AreaDRC) return EncodeDoubleRegisterRead(entry, frame);
    return false;
}

bool EncodeWordViewRead(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int count = NonNegative(entry.count);
    AsciiFrameWriter w(frame.frameBytes, entry.station, "46", 8);
    w.PutHexByte(static_cast<unsigned>(count) & 0xFF);
    w.Put(kWordViewNames[entry.areaType & 3][0]);
    w.Put(kWordViewNames[entry.areaType & 3][1]);
    w.PutDecimal(entry.startIndex, 4);
    frame.frameLength = w.Finish();
    SetReadExpectation(frame, 4 * count);
    frame.request = entry;
    return true;
}

bool EncodeContactRead(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    // The count field carries 16 contacts per unit: the unit count's low hex
    // digit followed by a zero digit ("20" = 32 contacts, "00" = 256).
    const int count = NonNegative(entry.count);
    AsciiFrameWriter w(frame.frameBytes, entry.station, "44", 7);
    w.Put(HexDigit(count & 0xF));
    w.Put('0');
    w.Put(entry.areaType == AreaT ? 'T' : 'C');
    w.PutDecimal(entry.startIndex, 4);
    frame.frameLength = w.Finish();
    SetReadExpectation(frame, 16 * count);
    frame.request = entry;
    return true;
}

bool EncodeRegisterRead(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int count = NonNegative(entry.count);
    AsciiFrameWriter w(frame.frameBytes, entry.station, "46", 8);
    w.PutHexByte(static_cast<unsigned>(count) & 0xFF);
    PutRegisterName(w, entry.areaType, entry.startIndex);
    frame.frameLength = w.Finish();
    SetReadExpectation(frame, 4 * count);
    frame.request = entry;
    return true;
}

bool EncodeDoubleRegisterRead(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int n = DoubleRegisterCount(entry.count);
    AsciiFrameWriter w(frame.frameBytes, entry.station, "46", 9);
    w.PutHexByte(static_cast<unsigned>(n) & 0xFF);
    w.Put('D');
    w.Put('R');
    w.Put('C');
    w.PutDecimal(CounterNumber(entry.startIndex), 4);
    frame.frameLength = w.Finish();
    SetReadExpectation(frame, 8 * n);
    frame.request = entry;
    return true;
}

bool EncodeWriteRequest(const VarInfo &entry, SendFrame &frame) {
    switch (entry.areaType) {
    case AreaY:
    case AreaM:
    case AreaS:
        return EncodeBitWrite(entry, frame);
    case AreaR:
    case AreaD:
    case AreaRT:
    case AreaRC:
    case AreaF:
        return EncodeRegisterWrite(entry, frame);
    case AreaDRC:
        return EncodeDoubleRegisterWrite(entry, frame);
    default:
        return false;
    }
}

bool EncodeBitWrite(const VarInfo &entry, SendFrame &frame) {
    static const char kLetters[4] = {'X', 'Y', 'M', 'S'};
    AsciiFrameWriter w(frame.frameBytes, entry.station, "42", 6);
    // "3" sets the point ON, "4" resets it; a missing state byte counts as 0.
    w.Put(PayloadByte(entry.payload, 0) == 1 ? '3' : '4');
    w.Put(kLetters[entry.areaType & 3]);
    w.PutDecimal(entry.startIndex, 4);
    frame.frameLength = w.Finish();
    SetWriteExpectation(frame);
    frame.request = entry;
    return true;
}

bool EncodeRegisterWrite(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int k = NonNegative(entry.count);
    // count field (2) + register name (always 6) + 4 digits per word
    AsciiFrameWriter w(frame.frameBytes, entry.station, "47", 8 + 4 * k);
    w.PutHexByte(static_cast<unsigned>(k) & 0xFF);
    PutRegisterName(w, entry.areaType, entry.startIndex);
    // Each word low byte first in the payload, most significant digit first
    // on the wire; words the payload lacks go out as zero.
    for (int j = 0; j < k; ++j) {
        w.PutHexByte(PayloadByte(entry.payload, 2 * j + 1));
        w.PutHexByte(PayloadByte(entry.payload, 2 * j));
    }
    frame.frameLength = w.Finish();
    SetWriteExpectation(frame);
    frame.request = entry;
    return true;
}

bool EncodeDoubleRegisterWrite(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int n = DoubleRegisterCount(entry.count);
    AsciiFrameWriter w(frame.frameBytes, entry.station, "47", 9 + 8 * n);
    w.PutHexByte(static_cast<unsigned>(n) & 0xFF);
    w.Put('D');
    w.Put('R');
    w.Put('C');
    w.PutDecimal(CounterNumber(entry.startIndex), 4);
    for (int j = 0; j < n; ++j) {
        for (int b = 3; b >= 0; --b) w.PutHexByte(PayloadByte(entry.payload, 4 * j + b));
    }
    frame.frameLength = w.Finish();
    SetWriteExpectation(frame);
    frame.request = entry;
    return true;
}

bool EncodeForwardRead(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    constexpr int kLength = kForwardDescriptionLength + 1;
    char p[kLength];
    p[0] = static_cast<char>(kLength);
    PutForwardDescription(p, entry);
    p[kForwardDescriptionLength] = static_cast<char>(FrameChecksum(p, kForwardDescriptionLength) & 0xFF);
    frame.frameBytes.resize(kLength);
    memcpy(frame.frameBytes.data(), p, kLength);
    frame.frameLength = kLength;
    const int count = NonNegative(entry.count);
    const bool contacts = entry.areaType == AreaT || entry.areaType == AreaC;
    SetReadExpectation(frame, (contacts ? 16 : 4) * count);
    frame.request = entry;
    return true;
}

bool EncodeForwardWrite(const VarInfo &entry, SendFrame &frame) {
    const int p = entry.payload.size();
    const int n = kForwardDescriptionLength + p;
    frame.frameBytes.resize(n + 1);
    char *d = frame.frameBytes.data();
    PutForwardDescription(d, entry);
    if (p > 0) memcpy(d + kForwardDescriptionLength, entry.payload.constData(), static_cast<size_t>(p));
    d[0] = static_cast<char>((n + 1) & 0xFF);
    d[n] = static_cast<char>(ByteSum(d, static_cast<size_t>(n)) & 0xFF);
    frame.frameLength = n + 1;
    SetWriteExpectation(frame);
    frame.request = entry;
    return true;
}

} // namespace fatek
