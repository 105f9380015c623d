// Fuzz target: replies handed to DataCom.
//
// One request (cyclic read, one-shot read or write; any area type; one
// station or per-variable stations; Fatek ASCII or binary forwarding frame)
// is queued and then answered with replies taken from the input. A reply is
// either raw bytes of any length, or, when its repair bit is set, the input
// bytes wrapped into a reply with the right length, station, command and
// checksum (optionally spoiled in one field), so that mutated data reaches
// the decoders.
//
// Checked for every reply: the send queue never holds more than one frame;
// the result code is the one the reply deserves (judged here independently:
// length, station, command, error character and checksum for Fatek frames,
// length only for forwarding frames), including retries and abandonment;
// a refusal (9 bytes, framed, an error character) ends the request at once
// with no retry, retryCount 0 and the link healthy;
// the register image around the request holds exactly what it held before,
// except that an accepted own read reply stores the values its data field
// carries; a write's reply stores nothing, and a refused write leaves the
// image as it was before its frame was built; a one-shot read is called back
// exactly once, with the status its last reply earned.
#include "driver/internals.h"
#include "fuzz_support.h"
#include "image/areas.h"
#include "protocol/areas.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using fuzz::Input;

struct Callback {
    int calls = 0;
    int arg = 0, ownerId = 0, ownerItem = 0, status = 0;
};
Callback gCallback;

int RecordCallback(int32_t arg, int32_t ownerId, int32_t ownerItem, int32_t status) {
    ++gCallback.calls;
    gCallback.arg = arg;
    gCallback.ownerId = ownerId;
    gCallback.ownerItem = ownerItem;
    gCallback.status = status;
    return 0;
}

// Value of a reply character as the decoders take it (a signed byte).
int DigitValue(char ch) {
    const int c = static_cast<signed char>(ch);
    if (c < 0x30 || c == 0x40) return 0;
    if (c <= 0x3F) return c - 0x30;
    return c - 0x37;
}

int NonNegative(int v) {
    return v > 0 ? v : 0;
}
int Counters(int count) {
    return count == 1 ? 1 : (count > 0 ? count / 2 : 0);
}
bool IsBits(int a) {
    return a >= 0 && a <= 5;
}
bool IsRegs(int a) {
    return a >= 6 && a <= 10;
}

// Data characters the reply to a read carries, by the protocol.
int DataChars(int area, int count, bool forward) {
    if (count > 0xFFFF) return 0; // no frame is built for it
    const int n = NonNegative(count);
    if (forward) return (area == 4 || area == 5) ? 16 * n : 4 * n;
    if (area <= 3) return 4 * n;
    if (area <= 5) return 16 * n;
    if (area <= 10) return 4 * n;
    return 8 * Counters(count);
}

bool FrameExpected(int area, int count, bool forward, bool write) {
    const bool pointWrite = write && !forward && area >= 1 && area <= 3; // one point: count is not read
    if (count > 0xFFFF && !(forward && write) && !pointWrite) return false;
    if (forward) return true;
    if (write) return (area >= 1 && area <= 3) || (area >= 6 && area <= 11);
    return area >= 0 && area <= 11;
}

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A reply of `length` bytes is sound for a Fatek request when it is framed,
// names the request's station and command, reports no error and carries a
// right checksum (either letter case).
// STX, the request's station and command, checksum and ETX in place.
bool Framed(const QByteArray &request, const QByteArray &reply, int length) {
    if (length < 9 || reply.size() < length) return false;
    if (reply.at(0) != '\x02' || reply.at(length - 1) != '\x03') return false;
    for (int i = 1; i <= 4; ++i)
        if (reply.at(i) != request.at(i)) return false;
    const int hi = Nibble(reply.at(length - 3)), lo = Nibble(reply.at(length - 2));
    return hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == fuzz::Sum8(reply, length - 3);
}

bool Sound(const QByteArray &request, const QByteArray &reply, int length) {
    return Framed(request, reply, length) && reply.at(5) == '0';
}

// The unit refuses the request: 9 bytes, framed, an error character.
bool Refusal(const QByteArray &request, const QByteArray &reply, int length) {
    return length == 9 && Framed(request, reply, length) && reply.at(5) != '0';
}

// The elements around the request, and what the image must hold there.
struct Window {
    int area = -1;
    int first = 0; // point, register or counter index
    int size = 0;
    std::vector<uint32_t> expect;
};

int Capacity(int area) {
    return fatek::IsAreaType(area) ? fatek::Area(area).imageElements : 0;
}

std::vector<uint32_t> ReadWindow(Fatek_FB_Series &d, const Window &w, int station) {
    std::vector<uint32_t> out;
    if (w.size == 0) return out;
    const int text = w.area == AreaDRC ? w.first + fatek::Area(AreaDRC).firstNumber : w.first;
    const int units = w.area == AreaDRC ? 2 * w.size : w.size;
    QByteArray bytes;
    const int ok = d.GetRegisterData(w.area, QString::number(text), station, bytes, units);
    FUZZ_CHECK(ok == 1, "window read refused: area %d first %d", w.area, w.first);
    const int width = IsBits(w.area) ? 1 : IsRegs(w.area) ? 2 : 4;
    FUZZ_CHECK(bytes.size() == width * w.size, "window read gave %d bytes for %d elements", bytes.size(),
               w.size);
    for (int i = 0; i < w.size; ++i) {
        uint32_t v = 0;
        for (int b = width - 1; b >= 0; --b)
            v = v << 8 | static_cast<uint8_t>(bytes.at(width * i + b));
        out.push_back(v);
    }
    return out;
}

// Fills the window with a pattern of its own, so that a value stored in
// the wrong place or not at all shows.
void Prefill(Fatek_FB_Series &d, Window &w, int station) {
    if (w.size == 0) return;
    VarInfo v;
    v.areaType = w.area;
    v.station = station;
    v.startIndex = w.first;
    const int width = IsBits(w.area) ? 1 : IsRegs(w.area) ? 2 : 4;
    v.count = w.area == AreaDRC ? 2 * w.size : w.size;
    w.expect.resize(static_cast<size_t>(w.size));
    for (int i = 0; i < w.size; ++i) {
        uint32_t p = 0xA5C3F00Fu ^ static_cast<uint32_t>(i) * 0x01000193u;
        if (width == 1) p = (i % 3) == 1;
        if (width == 2) p &= 0xFFFF;
        w.expect[static_cast<size_t>(i)] = p;
        for (int b = 0; b < width; ++b)
            v.payload.append(static_cast<char>(p >> (8 * b)));
    }
    fatek::Inside(d).WriteLocalRegister(v);
}

// Stores into the window what an accepted reply carries for the request.
void ApplyReply(Window &w, int start, int dataChars, const QByteArray &reply) {
    const int area = w.area;
    const int width = (area == 4 || area == 5) ? 16 : area == AreaDRC ? 8 : 4;
    const int elements = dataChars / width;
    for (int i = 0; i < elements; ++i) {
        const int last = 6 + i * width + width - 1;
        if (last >= reply.size()) break;
        const char *p = reply.constData() + 6 + i * width;
        uint32_t v = 0;
        if (width == 16) {
            for (int k = 0; k < 16; ++k)
                v += static_cast<uint32_t>(DigitValue(p[k])) << k;
            v &= 0xFFFF;
        } else {
            for (int k = 0; k < width; ++k)
                v = v << 4 | (static_cast<uint32_t>(DigitValue(p[k])) & 0xF);
        }
        if (IsBits(area)) {
            for (int k = 0; k < 16; ++k) {
                const long long point = static_cast<long long>(start) + 16LL * i + k;
                if (point >= w.first && point < w.first + w.size)
                    w.expect[static_cast<size_t>(point - w.first)] = (v >> k) & 1;
            }
        } else {
            if (area == AreaDRC && start < 0) break;
            const long long e = static_cast<long long>(start) + i;
            if (e >= w.first && e < w.first + w.size) w.expect[static_cast<size_t>(e - w.first)] = v;
        }
    }
}

void CheckWindow(Fatek_FB_Series &d, const Window &w, int station, const char *when) {
    const std::vector<uint32_t> got = ReadWindow(d, w, station);
    for (int i = 0; i < w.size; ++i) {
        FUZZ_CHECK(got[static_cast<size_t>(i)] == w.expect[static_cast<size_t>(i)],
                   "%s: area %d element %d holds %u, expected %u", when, w.area, w.first + i,
                   got[static_cast<size_t>(i)], w.expect[static_cast<size_t>(i)]);
    }
}

int StartFor(Input &in, int area) {
    const int cap = std::max(Capacity(area), 100);
    switch (in.Byte() & 7) {
    case 0:
        return -in.Range(1, 40);
    case 1:
        return cap - in.Range(0, 40);
    case 2:
        return in.Range(cap, cap + 40);
    case 3:
        return in.I32();
    default:
        return in.Range(0, area == AreaDRC ? 57 : 300);
    }
}

int CountFor(Input &in) {
    switch (in.Byte() & 7) {
    case 0:
        return 0;
    case 1:
        return -in.Range(1, 3);
    case 2:
        return in.Range(17, 300);
    case 3:
        return in.Byte() & 1 ? 0x10000 : INT32_MAX;
    default:
        return in.Range(1, 16);
    }
}

// A reply for the frame in flight, shaped by the input.
struct Reply {
    QByteArray bytes;
    int received = 0;
};

Reply MakeReply(Input &in, const SendFrame &frame, bool forward, int expectedLength) {
    Reply r;
    const uint8_t mode = in.Byte();
    if (mode & 1) {
        // Repaired: the input supplies the data field, the rest is made right.
        QByteArray data = in.Bytes(static_cast<size_t>(std::max(0, expectedLength - 9)));
        while (data.size() < expectedLength - 9)
            data.append('0');
        char station[2] = {'0', '0'}, command[2] = {'4', '6'};
        if (!forward) {
            station[0] = frame.frameBytes.at(1);
            station[1] = frame.frameBytes.at(2);
            command[0] = frame.frameBytes.at(3);
            command[1] = frame.frameBytes.at(4);
        }
        r.bytes = fuzz::FatekReply(station, command, '0', data);
        const int n = r.bytes.size();
        switch ((mode >> 1) & 7) {
        case 1: // checksum digits in lower case
            r.bytes[n - 3] = static_cast<char>(QChar::fromLatin1(r.bytes.at(n - 3)).toLower().toLatin1());
            r.bytes[n - 2] = static_cast<char>(QChar::fromLatin1(r.bytes.at(n - 2)).toLower().toLatin1());
            break;
        case 2:
            r.bytes[2] = static_cast<char>(r.bytes.at(2) ^ 0x01);
            break; // another station
        case 3:
            r.bytes[4] = static_cast<char>(r.bytes.at(4) ^ 0x03);
            break; // another command
        case 4:    // the PLC reports an error: with the data, or as a refusal without it
            if (mode & 0x10) {
                const char errors[] = {'A', '4', '2', '9'};
                r.bytes = fuzz::FatekReply(station, command, errors[(mode >> 5) & 3], QByteArray());
            } else {
                r.bytes[5] = '4';
            }
            break;
        case 5:
            r.bytes[n - 2] = r.bytes.at(n - 2) == '0' ? '1' : '0';
            break; // checksum off
        case 6:
            r.bytes.chop(1);
            break; // ETX missing
        case 7:
            r.bytes.append('\x03');
            break; // one byte too many
        default:
            break;
        }
        r.received = r.bytes.size();
    } else {
        r.bytes = in.Bytes(in.Range(0, 600));
        switch ((mode >> 1) & 3) {
        case 0:
            r.received = r.bytes.size();
            break;
        case 1:
            r.received = expectedLength;
            break;
        case 2:
            r.received = 0;
            break;
        default:
            r.received = in.Range(-2, 700);
            break;
        }
    }
    return r;
}

int ExpectedFailureCode(int kind, bool own, int ownerId) {
    const int k = (ownerId >= 0 && ownerId <= 11) ? ownerId : 0;
    return (own ? 0 : 100) + kind + k;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.Byte();
    const bool perVarStation = flags & 1;
    const bool forward = flags & 2;
    const int list = (flags >> 2) & 3; // 0 cyclic, 1 one-shot, 2 write, 3 one-shot
    const bool once = list == 1 || list == 3;
    const bool write = list == 2;
    const bool foreign = flags & 0x10;
    const bool oddKind = flags & 0x20;
    const bool callbackRegistered = !(flags & 0x40);

    const uint8_t a = in.Byte();
    const int area = a < 0xF0 ? a % 12 : (a == 0xFF ? -1 : 12 + (a - 0xF0));
    const int station = in.Byte();
    const int start = StartFor(in, area);
    const int count = CountFor(in);
    const int retryLimit = in.Byte() & 3;
    const int ownerId = in.Range(-2, 14);

    ComInfo info{};
    info.maxUnitsPerFrame = 32;
    info.defaultStation = 1;
    info.retryLimit = retryLimit;
    info.perVarStation = perVarStation ? 1 : 0;
    info.forwardMode = forward ? FormatForward : FormatFatek;
    info.linkId = 7;
    info.comMode = ComModeToPlc;
    info.callbackArg = 4242;

    auto driver = std::make_unique<Fatek_FB_Series>();
    Fatek_FB_Series &d = *driver;
    d.HostComInfo = &info;
    gCallback = Callback();
    if (callbackRegistered) d.CallBack = RecordCallback;

    VarInfo entry;
    entry.ownerId = ownerId;
    entry.ownerItem = 9;
    entry.requestKind = oddKind ? 2 + (in.Byte() & 3) : (write ? 1 : 0);
    entry.linkId = foreign ? 8 : 7;
    entry.areaType = area;
    entry.startIndex = start;
    entry.station = station;
    entry.count = count;
    if (write) entry.payload = in.Bytes(in.Range(0, 40));

    // The image around the request, filled with a pattern first.
    Window w;
    w.area = area;
    if (Capacity(area) > 0 && count <= 0xFFFF) {
        const int chars = DataChars(area, count, forward);
        const int width = (area == 4 || area == 5) ? 16 : area == AreaDRC ? 8 : 4;
        const long long reach = IsBits(area) ? 16LL * (chars / width) : chars / width;
        const int margin = IsBits(area) ? 8 : 2;
        const long long lo = std::max(0LL, static_cast<long long>(start) - margin);
        const long long hi =
            std::min<long long>(Capacity(area), static_cast<long long>(start) + reach + margin);
        if (lo < hi) {
            w.first = static_cast<int>(lo);
            w.size = static_cast<int>(std::min(hi - lo, 5000LL));
        }
    }
    const int imageStation = perVarStation ? station : 0;
    Prefill(d, w, imageStation);

    if (write)
        fatek::Inside(d).WriteVarList.append(entry);
    else if (once)
        fatek::Inside(d).OnceReadVarList.append(entry);
    else
        fatek::Inside(d).ReadVarList.append(entry);

    const bool own = !foreign;
    const bool frameExpected = FrameExpected(area, count, forward, write);
    const int expectedLength = 9 + (write ? 0 : DataChars(area, count, forward));
    int failures = 0;
    bool finished = false; // the one-shot or write entry has left its list
    int expectedStatus = 0;

    std::vector<uint32_t> beforeBuild; // the window just before the write's frame was built
    for (int exchange = 0; exchange < 12 && !finished; ++exchange) {
        const bool wasEmpty = fatek::Inside(d).SendFrameList.empty();
        if (write && wasEmpty && w.size > 0) beforeBuild = ReadWindow(d, w, imageStation);
        SendFrame *f = d.ComCommunication();
        FUZZ_CHECK(fatek::Inside(d).SendFrameList.size() <= 1, "send queue holds %d frames",
                   fatek::Inside(d).SendFrameList.size());
        if (!frameExpected) {
            FUZZ_CHECK(f == nullptr, "a frame was built for area %d count %d", area, count);
            // The entry gets no frame: it must not stall its list.
            FUZZ_CHECK(list == 0 ? fatek::Inside(d).ReadVarList.empty()
                       : write   ? fatek::Inside(d).WriteVarList.empty()
                                 : fatek::Inside(d).OnceReadVarList.empty(),
                       "an entry without a frame stays in its list");
            if (once && own) expectedStatus = 2;
            finished = true;
            break;
        }
        FUZZ_CHECK(f != nullptr, "no frame for area %d count %d", area, count);
        FUZZ_CHECK(wasEmpty || f == &fatek::Inside(d).SendFrameList.head(),
                   "another frame while one is in flight");
        FUZZ_CHECK(f->replyLength == expectedLength, "replyLength %d, expected %d", f->replyLength,
                   expectedLength);
        FUZZ_CHECK(f->frameLength == f->frameBytes.size(), "frameLength %d for %d bytes", f->frameLength,
                   f->frameBytes.size());
        if (!forward) {
            const QByteArray &b = f->frameBytes;
            FUZZ_CHECK(b.size() >= 8 && b.at(0) == '\x02' && b.at(b.size() - 1) == '\x03',
                       "frame not framed");
            FUZZ_CHECK(b.at(1) == fuzz::Hex(station >> 4) && b.at(2) == fuzz::Hex(station), "frame station");
            const unsigned sum = fuzz::Sum8(b, b.size() - 3);
            FUZZ_CHECK(b.at(b.size() - 3) == fuzz::Hex(sum >> 4) && b.at(b.size() - 2) == fuzz::Hex(sum),
                       "frame checksum");
        }
        // A written value may reach the image as its frame is built; what
        // the image holds now is what the reply must leave alone.
        if (write && w.size > 0) w.expect = ReadWindow(d, w, imageStation);

        const Reply r = MakeReply(in, *f, forward, expectedLength);
        const QByteArray request = f->frameBytes;

        bool accept;
        int failureKind = 0;
        const bool refused = !forward && Refusal(request, r.bytes, r.received);
        if (refused) {
            accept = false;
            failureKind = 71;
        } else if (r.received == 0 && expectedLength != 0) {
            accept = false;
            failureKind = 41;
        } else if (r.received != expectedLength) {
            accept = false;
            failureKind = 71;
        } else if (!forward && r.received > 0 && !Sound(request, r.bytes, r.received)) {
            accept = false;
            failureKind = 71;
        } else if (entry.requestKind != RequestRead && entry.requestKind != RequestWrite) {
            accept = false;
            failureKind = 11;
        } else {
            accept = true;
        }

        const int callsBefore = gCallback.calls;
        VarInfo *result = d.DataCom(r.bytes, r.received);
        FUZZ_CHECK(result == &fatek::Inside(d).ResultVarInfo, "DataCom returned another record");
        FUZZ_CHECK(result->payload.isEmpty(), "the result carries a payload");
        FUZZ_CHECK(fatek::Inside(d).SendFrameList.size() <= 1, "send queue holds %d frames",
                   fatek::Inside(d).SendFrameList.size());

        int expectedCode;
        bool leaves = false;
        if (accept) {
            failures = 0;
            expectedCode = own ? 1 : 100;
            if (own && entry.requestKind == RequestRead) ApplyReply(w, start, expectedLength - 9, r.bytes);
            leaves = list != 0;
            if (once && own) expectedStatus = 1;
        } else if (refused) {
            // An answer: the request ends at once, whatever the retries. A
            // refused write is taken back: nothing else stored in between.
            failures = 0;
            if (write && w.size > 0) w.expect = beforeBuild;
            expectedCode = ExpectedFailureCode(failureKind, own, ownerId);
            leaves = list != 0;
            if (once && own) expectedStatus = 2;
        } else {
            ++failures;
            if (failures <= retryLimit) {
                expectedCode = 0;
            } else {
                expectedCode = ExpectedFailureCode(failureKind, own, ownerId);
                failures = 0;
                leaves = list != 0;
                if (once && own) expectedStatus = 2;
            }
        }
        FUZZ_CHECK(result->resultCode == expectedCode, "result code %d, expected %d (received %d of %d)",
                   result->resultCode, expectedCode, r.received, expectedLength);
        if (refused)
            FUZZ_CHECK(info.retryCount == 0 && fatek::Inside(d).CommFailed.load() == 0,
                       "a refusal left retryCount %d, CommFailed %d", info.retryCount,
                       fatek::Inside(d).CommFailed.load());
        FUZZ_CHECK(fatek::Inside(d).SendFrameList.empty() == (expectedCode != 0),
                   "the frame %s after code %d", fatek::Inside(d).SendFrameList.empty() ? "left" : "stayed",
                   expectedCode);
        CheckWindow(d, w, imageStation, accept ? "after an accepted reply" : "after a failed reply");

        if (expectedCode != 0) {
            FUZZ_CHECK(result->startIndex == start && result->station == station &&
                           result->areaType == area && result->count == count && result->ownerId == ownerId,
                       "the result does not describe the request");
        }
        if (leaves) {
            finished = true;
            FUZZ_CHECK(write ? fatek::Inside(d).WriteVarList.empty()
                             : fatek::Inside(d).OnceReadVarList.empty(),
                       "the entry stays in its list");
        } else if (list == 0) {
            FUZZ_CHECK(fatek::Inside(d).ReadVarList.size() == 1, "the cyclic entry left its list");
        }
        if (!leaves) FUZZ_CHECK(gCallback.calls == callsBefore, "callback before the request finished");
        if (in.Empty()) break;
    }

    // A one-shot read is answered exactly once, once it has left its list.
    if (once && finished) {
        const int expectedCalls = (own && callbackRegistered) ? 1 : 0;
        FUZZ_CHECK(gCallback.calls == expectedCalls, "%d callbacks, expected %d", gCallback.calls,
                   expectedCalls);
        if (expectedCalls == 1) {
            FUZZ_CHECK(gCallback.arg == 4242 && gCallback.ownerId == ownerId && gCallback.ownerItem == 9,
                       "callback arguments");
            FUZZ_CHECK(gCallback.status == expectedStatus, "callback status %d, expected %d",
                       gCallback.status, expectedStatus);
        }
    } else {
        FUZZ_CHECK(gCallback.calls == 0, "%d callbacks for a request still pending", gCallback.calls);
    }
    return 0;
}
