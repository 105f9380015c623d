/*
 * Fills one constant table of function pointers per wire format, by position; the two encoders
 * share a type, as do the two reply tests, so swapped entries would still compile.
 */
#include "protocol/frame_format.h"

#include "protocol/encoders.h"
#include "protocol/reply_check.h"

namespace fatek {
namespace {

bool NeverRefused(const QByteArray &, const QByteArray &, int) {
    return false;
}
bool AnyContent(const QByteArray &, const QByteArray &, int) {
    return true;
}

} // namespace

const FrameFormatOps kFatekAsciiFormat = {
    EncodeReadRequest, EncodeWriteRequest, FatekReplyIsRefusal, FatekReplyIsSound, false, false};

const FrameFormatOps kForwardFormat = {
    EncodeForwardRead, EncodeForwardWrite, NeverRefused, AnyContent, true, true};

} // namespace fatek
