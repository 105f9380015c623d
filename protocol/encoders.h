// Request encoders: each turns one list entry into one request frame.
//
// They are pure functions of the entry: they fill the given SendFrame
// (bytes, reply expectations and a copy of the entry) and report whether a
// frame was built. Queueing the frame, the ComInfo frame counters and the
// image update of a write are the driver's business.
#ifndef FATEKFB_PROTOCOL_ENCODERS_H
#define FATEKFB_PROTOCOL_ENCODERS_H

#include "fatekfb.h"

namespace fatek {

// Largest `count` a frame is built for. Beyond it the reply expectation and
// the frame itself would not fit any link (a Fatek count field holds 8 bits,
// a forwarding one 16); such an entry gets no frame.
constexpr int kMaxUnitsPerRequest = 0xFFFF;

// Fatek ASCII reads: "46" on word views (areas 0-3), registers (6-10) and
// DRC counters (11); "44" on timer and counter contacts (4, 5).
bool EncodeReadRequest(const VarInfo &entry, SendFrame &frame);
bool EncodeWordViewRead(const VarInfo &entry, SendFrame &frame);
bool EncodeContactRead(const VarInfo &entry, SendFrame &frame);
bool EncodeRegisterRead(const VarInfo &entry, SendFrame &frame);
bool EncodeDoubleRegisterRead(const VarInfo &entry, SendFrame &frame);

// Fatek ASCII writes: "42" for one Y/M/S point, "47" for registers and DRC
// counters. Areas 0, 4 and 5 cannot be written and get no frame.
bool EncodeWriteRequest(const VarInfo &entry, SendFrame &frame);
bool EncodeBitWrite(const VarInfo &entry, SendFrame &frame);
bool EncodeRegisterWrite(const VarInfo &entry, SendFrame &frame);
bool EncodeDoubleRegisterWrite(const VarInfo &entry, SendFrame &frame);

// Binary forwarding format: the request's description in fixed big-endian
// fields (and the payload of a write), a length byte and a checksum byte.
// Every entry gets a frame, whatever its area type.
bool EncodeForwardRead(const VarInfo &entry, SendFrame &frame);
bool EncodeForwardWrite(const VarInfo &entry, SendFrame &frame);

// Copies every field of a request but its payload into a record that is
// reused for request after request (a frame's copy, the driver's result
// record). A polled entry comes back every cycle with the same texts: texts
// already shared are not assigned again, which spares their reference counts.
inline void CopyRequestFields(VarInfo &to, const VarInfo &from) {
    static_assert(sizeof(VarInfo) == 12 * sizeof(int32_t) + 3 * sizeof(void *), "every field is copied");
    to.ownerId = from.ownerId;
    to.ownerItem = from.ownerItem;
    to.requestKind = from.requestKind;
    to.forwardMode = from.forwardMode;
    to.linkId = from.linkId;
    to.resultCode = from.resultCode;
    if (!to.varName.isSharedWith(from.varName)) to.varName = from.varName;
    if (!to.addressText.isSharedWith(from.addressText)) to.addressText = from.addressText;
    to.areaType = from.areaType;
    to.startIndex = from.startIndex;
    to.station = from.station;
    to.count = from.count;
    to.extra1 = from.extra1;
    to.extra2 = from.extra2;
}

// Number of DRC counters a "47"/"46" DRC frame carries for `count` 16-bit
// units: one for a count of 1, else count / 2 (none for 0 or less).
inline int DoubleRegisterCount(int count) {
    return count == 1 ? 1 : (count > 0 ? count / 2 : 0);
}

} // namespace fatek

#endif
