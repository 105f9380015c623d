// The two frame formats the driver speaks, each as one table of the same
// operations: encode a read, encode a write, recognise a refusal, judge a
// reply of the expected length. The driver picks a table per frame from
// ComInfo's forwardMode and keeps it with the frame in flight.
#ifndef FATEKFB_PROTOCOL_FRAME_FORMAT_H
#define FATEKFB_PROTOCOL_FRAME_FORMAT_H

#include "fatekfb.h"

namespace fatek {

struct FrameFormatOps {
    // Fill `frame` for the entry; false when the entry gets no frame.
    bool (*encodeRead)(const VarInfo &entry, SendFrame &frame);
    bool (*encodeWrite)(const VarInfo &entry, SendFrame &frame);
    // The PLC understood the request and will not carry it out: an
    // answer, whatever length was expected, and asking again gets the same.
    bool (*isRefusal)(const QByteArray &request, const QByteArray &reply, int length);
    // A reply of the expected length that answers the request (its values
    // may be stored).
    bool (*isSound)(const QByteArray &request, const QByteArray &reply, int length);
    // A write frame leaves the host's frame counters as they are.
    bool writeKeepsFrameCounters;
    // A write's values reach the image when its frame is built even while
    // the link is down.
    bool writeStoredOnFailedLink;
};

// Fatek ASCII frames: replies are judged by their content (station,
// command, error character, checksum); a 9-byte error reply is a refusal.
extern const FrameFormatOps kFatekAsciiFormat;
// Binary forwarding frames: the layout of their replies is not defined,
// so a reply is judged by its length alone and nothing is a refusal.
extern const FrameFormatOps kForwardFormat;

inline const FrameFormatOps &FrameFormatFor(int forwardMode) {
    return forwardMode != FormatFatek ? kForwardFormat : kFatekAsciiFormat;
}

} // namespace fatek

#endif
