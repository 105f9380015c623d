#include "protocol/encoders.h"

#include "protocol/areas.h"
#include "protocol/frame.h"

#include <cstring>

namespace fatek {
namespace {

// One Fatek ASCII request as its fields: every encoder describes its
// command, and BuildFatekFrame alone writes frames, reply expectations and
// the copy of the request.
struct FatekCommand {
    const char *code; // "46", "44", "42", "47"
    enum { CountByte, ContactCount, PointAction } countField;
    unsigned countValue; // units named by the count field
    const char *name;    // element name ("WM", "D", "DRC")
    int digits;          // decimal places of the element number
    int number;          // element number
    int payloadUnits;    // values that follow the element field
    int payloadBytes;    // host bytes of one value (2 or 4), sent most significant first
    bool read;           // the reply carries a data field
    int replyDataChars;  // characters of the reply's data field
};

int NonNegative(int v) {
    return v > 0 ? v : 0;
}

// The frame's copy of its request, payload included.
void CopyRequest(VarInfo &to, const VarInfo &from) {
    CopyRequestFields(to, from);
    if (!to.payload.isSharedWith(from.payload)) to.payload = from.payload;
}

uint8_t PayloadByte(const QByteArray &payload, int i) {
    return i < payload.size() ? static_cast<uint8_t>(payload.at(i)) : 0;
}

FATEKFB_ALWAYS_INLINE bool BuildFatekFrame(const VarInfo &entry, const FatekCommand &c, SendFrame &frame) {
    // Element names have one to three letters.
    const int nameLength = c.name[1] == '\0' ? 1 : c.name[2] == '\0' ? 2 : 3;
    const int countLength = c.countField == FatekCommand::PointAction ? 1 : 2;
    const int dataLength = countLength + nameLength + c.digits + 2 * c.payloadBytes * c.payloadUnits;
    AsciiFrameWriter w(frame.frameBytes, entry.station, c.code, dataLength);
    switch (c.countField) {
    case FatekCommand::CountByte:
        w.PutHexByte(c.countValue & 0xFF);
        break;
    case FatekCommand::ContactCount:
        // 16 contacts per unit: the unit count's low hex digit and a zero
        // digit ("20" = 32 contacts, "00" = 256).
        w.Put(HexDigit(static_cast<int>(c.countValue & 0xF)));
        w.Put('0');
        break;
    case FatekCommand::PointAction:
        // "3" sets the point ON, "4" resets it; a missing state byte counts as 0.
        w.Put(PayloadByte(entry.payload, 0) == 1 ? '3' : '4');
        break;
    }
    for (int i = 0; i < nameLength; ++i)
        w.Put(c.name[i]);
    w.PutDecimal(c.number, c.digits);
    // Each value low byte first in the payload, most significant digit first
    // on the wire; values the payload lacks go out as zero.
    for (int j = 0; j < c.payloadUnits; ++j)
        for (int b = c.payloadBytes - 1; b >= 0; --b)
            w.PutHexByte(PayloadByte(entry.payload, c.payloadBytes * j + b));
    frame.frameLength = w.Finish();
    frame.replyLength = kReplyFixedLength + c.replyDataChars;
    frame.replyDataOffset = c.read ? kReplyHeadLength : 0;
    frame.replyDataLength = c.replyDataChars;
    CopyRequest(frame.request, entry);
    return true;
}

// Register element field: "R"/"D"/"F" and five digits, or "RT"/"RC" and
// four; an area type of no register area is named as RC.
const AreaRow &RegisterArea(int areaType) {
    return Area(IsWordArea(areaType) ? areaType : AreaRC);
}

// The number a DRC frame names a counter by: its index plus 200. An index
// no counter has (only a host's own entry carries one) wraps instead of
// overflowing; its frame is as meaningless as the index.
int CounterNumber(int startIndex) {
    return static_cast<int>(static_cast<unsigned>(startIndex) +
                            static_cast<unsigned>(Area(AreaDRC).firstNumber));
}

constexpr int kForwardDescriptionLength = 21;

void PutBigEndian(char *&p, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        *p++ = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// GCC 12 cannot see that the frame was resized before it is written and
// takes data() for Qt's shared empty array, warning of a write past its end
// on 32-bit builds; the frame always holds its fixed fields here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

// A forwarding frame: the length byte, the request's description in fixed
// big-endian fields, the payload (writes only), the checksum byte.
FATEKFB_ALWAYS_INLINE bool BuildForwardFrame(const VarInfo &entry, bool write, int replyDataChars,
                                             SendFrame &frame) {
    const int p = write ? entry.payload.size() : 0;
    const int n = kForwardDescriptionLength + p;
    frame.frameBytes.resize(n + 1);
    char *d = frame.frameBytes.data();
    char *q = d + 1;
    *q++ = static_cast<char>(entry.ownerId & 0xFF);
    *q++ = static_cast<char>(entry.requestKind & 0xFF);
    *q++ = static_cast<char>(entry.linkId & 0xFF);
    *q++ = static_cast<char>(entry.station & 0xFF);
    PutBigEndian(q, static_cast<uint32_t>(entry.areaType), 2);
    PutBigEndian(q, static_cast<uint32_t>(entry.startIndex), 4);
    PutBigEndian(q, static_cast<uint32_t>(entry.count), 2);
    PutBigEndian(q, static_cast<uint32_t>(entry.extra1), 4);
    PutBigEndian(q, static_cast<uint32_t>(entry.extra2), 4);
    if (p > 0) std::memcpy(q, entry.payload.constData(), static_cast<size_t>(p));
    d[0] = static_cast<char>((n + 1) & 0xFF);
    d[n] = static_cast<char>(ByteSum(d, static_cast<size_t>(n)) & 0xFF);
    frame.frameLength = n + 1;
    frame.replyLength = kReplyFixedLength + replyDataChars;
    frame.replyDataOffset = write ? 0 : kReplyHeadLength;
    frame.replyDataLength = replyDataChars;
    CopyRequest(frame.request, entry);
    return true;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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
    return BuildFatekFrame(entry,
                           {"46", FatekCommand::CountByte, static_cast<unsigned>(count),
                            Area(entry.areaType & 3).wordView, 4, entry.startIndex, 0, 0, true,
                            Area(AreaX).replyChars * count},
                           frame);
}

bool EncodeContactRead(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int count = NonNegative(entry.count);
    const AreaRow &a = Area(entry.areaType == AreaT ? AreaT : AreaC);
    return BuildFatekFrame(entry,
                           {"44", FatekCommand::ContactCount, static_cast<unsigned>(count), a.name, a.digits,
                            entry.startIndex, 0, 0, true, a.replyChars * count},
                           frame);
}

bool EncodeRegisterRead(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int count = NonNegative(entry.count);
    const AreaRow &a = RegisterArea(entry.areaType);
    return BuildFatekFrame(entry,
                           {"46", FatekCommand::CountByte, static_cast<unsigned>(count), a.name, a.digits,
                            entry.startIndex, 0, 0, true, a.replyChars * count},
                           frame);
}

bool EncodeDoubleRegisterRead(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int n = DoubleRegisterCount(entry.count);
    const AreaRow &a = Area(AreaDRC);
    return BuildFatekFrame(entry,
                           {"46", FatekCommand::CountByte, static_cast<unsigned>(n), a.name, a.digits,
                            CounterNumber(entry.startIndex), 0, 0, true, a.replyChars * n},
                           frame);
}

bool EncodeWriteRequest(const VarInfo &entry, SendFrame &frame) {
    if (!IsAreaType(entry.areaType) || !Area(entry.areaType).writable) return false;
    if (IsBitArea(entry.areaType)) return EncodeBitWrite(entry, frame);
    if (IsWordArea(entry.areaType)) return EncodeRegisterWrite(entry, frame);
    return EncodeDoubleRegisterWrite(entry, frame);
}

bool EncodeBitWrite(const VarInfo &entry, SendFrame &frame) {
    const AreaRow &a = Area(entry.areaType & 3);
    return BuildFatekFrame(
        entry, {"42", FatekCommand::PointAction, 1, a.name, a.digits, entry.startIndex, 0, 0, false, 0},
        frame);
}

bool EncodeRegisterWrite(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int k = NonNegative(entry.count);
    const AreaRow &a = RegisterArea(entry.areaType);
    return BuildFatekFrame(entry,
                           {"47", FatekCommand::CountByte, static_cast<unsigned>(k), a.name, a.digits,
                            entry.startIndex, k, 2, false, 0},
                           frame);
}

bool EncodeDoubleRegisterWrite(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int n = DoubleRegisterCount(entry.count);
    const AreaRow &a = Area(AreaDRC);
    return BuildFatekFrame(entry,
                           {"47", FatekCommand::CountByte, static_cast<unsigned>(n), a.name, a.digits,
                            CounterNumber(entry.startIndex), n, 4, false, 0},
                           frame);
}

bool EncodeForwardRead(const VarInfo &entry, SendFrame &frame) {
    if (entry.count > kMaxUnitsPerRequest) return false;
    const int count = NonNegative(entry.count);
    const bool contacts = entry.areaType == AreaT || entry.areaType == AreaC;
    return BuildForwardFrame(entry, false, Area(contacts ? AreaT : AreaD).replyChars * count, frame);
}

bool EncodeForwardWrite(const VarInfo &entry, SendFrame &frame) {
    return BuildForwardFrame(entry, true, 0, frame);
}

} // namespace fatek
