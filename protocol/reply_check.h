// Content check of a Fatek ASCII reply against the request it answers.
#ifndef FATEKFB_PROTOCOL_REPLY_CHECK_H
#define FATEKFB_PROTOCOL_REPLY_CHECK_H

#include "fatekfb.h"

namespace fatek {

// A reply of `length` bytes (taken from the front of `reply`) is sound when
// it starts with STX and ends with ETX, echoes the request's station digits
// and command code, carries the error character "0", and its two checksum
// digits (either letter case) are the byte sum of everything before them.
bool FatekReplyIsSound(const QByteArray &request, const QByteArray &reply, int length);

// A refusal: a reply of the 9 bytes that carry no data, with a sound
// envelope (STX, the request's station and command, checksum, ETX) and an
// error character other than "0". The PLC has understood the request and
// will not carry it out; asking again gets the same answer.
bool FatekReplyIsRefusal(const QByteArray &request, const QByteArray &reply, int length);

} // namespace fatek

#endif
