#include "protocol/decoders.h"

#include <algorithm>

namespace fatek {

ReadReply DecodeReadReply(const SendFrame &frame, const QByteArray &reply) {
    ReadReply r;
    const int area = frame.request.areaType;
    const int offset = frame.replyDataOffset;
    const int dataLength = frame.replyDataLength;
    if (offset < 0 || dataLength <= 0 || !IsAreaType(area)) return r;
    r.areaType = area;
    r.start = frame.request.startIndex;
    r.station = frame.request.station;
    r.width = Area(area).replyChars;
    const int available = reply.size() > offset ? (reply.size() - offset) / r.width : 0;
    r.count = std::min(dataLength / r.width, available);
    r.data = reply.constData() + offset;
    return r;
}

} // namespace fatek
