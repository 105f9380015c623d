#include "protocol/reply_check.h"

#include "protocol/frame.h"

namespace fatek {
namespace {

// Strict hex digit, either case; -1 for anything else.
int StrictHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

namespace {

// STX and ETX in place, the request's station digits and command code
// echoed, and two checksum digits (either letter case) that are the byte sum
// of everything before them.
bool EnvelopeIsSound(const QByteArray &request, const QByteArray &reply, int length) {
    if (length < kReplyFixedLength || reply.size() < length || request.size() < 5) return false;
    const char *r = reply.constData();
    const char *q = request.constData();
    if (r[0] != kStx || r[length - 1] != kEtx) return false;
    if (r[1] != q[1] || r[2] != q[2] || r[3] != q[3] || r[4] != q[4]) return false;
    const int hi = StrictHex(r[length - 3]);
    const int lo = StrictHex(r[length - 2]);
    if (hi < 0 || lo < 0) return false;
    const unsigned sum = ByteSum(r, static_cast<size_t>(length - 3)) & 0xFF;
    return sum == static_cast<unsigned>(hi * 16 + lo);
}

} // namespace

bool FatekReplyIsSound(const QByteArray &request, const QByteArray &reply, int length) {
    return EnvelopeIsSound(request, reply, length) && reply.at(5) == '0';
}

bool FatekReplyIsRefusal(const QByteArray &request, const QByteArray &reply, int length) {
    return length == kReplyFixedLength && EnvelopeIsSound(request, reply, length) && reply.at(5) != '0';
}

} // namespace fatek
