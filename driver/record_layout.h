// The layouts of the records shared with the host, written out once: every
// field with its offset in the host's 32-bit layout. A 32-bit build (i386,
// Win32) must match every offset and size exactly; a 64-bit build keeps the
// same member order with wider pointers. layout_checks.h asserts this table
// at compile time, the layout test at run time field by field.
#ifndef FATEKFB_DRIVER_RECORD_LAYOUT_H
#define FATEKFB_DRIVER_RECORD_LAYOUT_H

#include "fatekfb.h"

#include <cstddef>

namespace fatek::layout {

struct Field {
    const char *record;
    const char *name;
    size_t offset;   // on this build
    size_t offset32; // in the host's 32-bit layout
};

struct Size {
    const char *record;
    size_t size;   // on this build
    size_t size32; // in the host's 32-bit layout
    bool atLeast;  // the host's record may be longer
};

#define FATEKFB_FIELD(Record, member, at)                                                                    \
    Field {                                                                                                  \
#Record, #member, offsetof(Record, member), at                                                       \
    }
#define FATEKFB_REQUEST_FIELD(member, at)                                                                    \
    Field {                                                                                                  \
        "SendFrame.request", #member, offsetof(SendFrame, request) + offsetof(VarInfo, member), at           \
    }

// Fields in declaration order, one record after the other.
inline constexpr Field kFields[] = {
    FATEKFB_FIELD(ComInfo, maxUnitsPerFrame, 16),
    FATEKFB_FIELD(ComInfo, defaultStation, 24),
    FATEKFB_FIELD(ComInfo, retryLimit, 28),
    FATEKFB_FIELD(ComInfo, retryCount, 32),
    FATEKFB_FIELD(ComInfo, perVarStation, 36),
    FATEKFB_FIELD(ComInfo, resetWord1, 40),
    FATEKFB_FIELD(ComInfo, frameCount, 44),
    FATEKFB_FIELD(ComInfo, framesDone, 48),
    FATEKFB_FIELD(ComInfo, resetWord2, 52),
    FATEKFB_FIELD(ComInfo, forwardMode, 56),
    FATEKFB_FIELD(ComInfo, linkId, 60),
    FATEKFB_FIELD(ComInfo, comMode, 64),
    FATEKFB_FIELD(ComInfo, cycleDone, 68),
    FATEKFB_FIELD(ComInfo, callbackArg, 72),

    FATEKFB_FIELD(VarInfo, ownerId, 0),
    FATEKFB_FIELD(VarInfo, ownerItem, 4),
    FATEKFB_FIELD(VarInfo, requestKind, 8),
    FATEKFB_FIELD(VarInfo, forwardMode, 12),
    FATEKFB_FIELD(VarInfo, linkId, 16),
    FATEKFB_FIELD(VarInfo, resultCode, 20),
    FATEKFB_FIELD(VarInfo, varName, 24),
    FATEKFB_FIELD(VarInfo, addressText, 28),
    FATEKFB_FIELD(VarInfo, areaType, 32),
    FATEKFB_FIELD(VarInfo, startIndex, 36),
    FATEKFB_FIELD(VarInfo, station, 40),
    FATEKFB_FIELD(VarInfo, count, 44),
    FATEKFB_FIELD(VarInfo, extra1, 48),
    FATEKFB_FIELD(VarInfo, extra2, 52),
    FATEKFB_FIELD(VarInfo, payload, 56),

    FATEKFB_FIELD(SendFrame, frameBytes, 0),
    FATEKFB_FIELD(SendFrame, frameLength, 4),
    FATEKFB_FIELD(SendFrame, replyLength, 8),
    FATEKFB_FIELD(SendFrame, replyDataOffset, 12),
    FATEKFB_FIELD(SendFrame, replyDataLength, 16),
    FATEKFB_FIELD(SendFrame, request, 20),
    FATEKFB_FIELD(SendFrame, spare1, 80),
    FATEKFB_FIELD(SendFrame, spare2, 84),
    FATEKFB_FIELD(SendFrame, spare3, 88),

    // The request's fields as the host reaches them through a SendFrame.
    FATEKFB_REQUEST_FIELD(ownerId, 20),
    FATEKFB_REQUEST_FIELD(requestKind, 28),
    FATEKFB_REQUEST_FIELD(linkId, 36),
    FATEKFB_REQUEST_FIELD(areaType, 52),
    FATEKFB_REQUEST_FIELD(startIndex, 56),
    FATEKFB_REQUEST_FIELD(station, 60),
    FATEKFB_REQUEST_FIELD(count, 64),
    FATEKFB_REQUEST_FIELD(payload, 76),

    FATEKFB_FIELD(ReadVarItem, areaType, 1),
    FATEKFB_FIELD(ReadVarItem, station, 2),
    FATEKFB_FIELD(ReadVarItem, addressText, 8),
    FATEKFB_FIELD(ReadVarItem, nameText, 12),
    FATEKFB_FIELD(ReadVarItem, count, 16),
};

#undef FATEKFB_FIELD
#undef FATEKFB_REQUEST_FIELD

// ReadVarItem records are made by the host; the driver reads only the
// fields above, so their size is the host's affair.
inline constexpr Size kSizes[] = {
    {"ComInfo", sizeof(ComInfo), 76, true},
    {"VarInfo", sizeof(VarInfo), 60, false},
    {"SendFrame", sizeof(SendFrame), 92, false},
};

// Builds whose pointers are 32 bits wide share the host's layout byte for
// byte.
inline constexpr bool kHostLayoutBuild = sizeof(void *) == 4;

constexpr bool SameText(const char *a, const char *b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Index of the first field (of `record`, or of any record) whose offset
// differs from the host's, or -1.
constexpr int FirstOffsetMismatch(const char *record = nullptr) {
    int i = 0;
    for (const Field &f : kFields) {
        if ((!record || SameText(f.record, record)) && f.offset != f.offset32) return i;
        ++i;
    }
    return -1;
}

// Index of the first record size that differs from the host's, or -1.
constexpr int FirstSizeMismatch() {
    int i = 0;
    for (const Size &s : kSizes) {
        if (s.atLeast ? s.size < s.size32 : s.size != s.size32) return i;
        ++i;
    }
    return -1;
}

// Index of the first field that does not lie after the field before it in
// the same record, on this build and in the table, or -1.
constexpr int FirstOrderMismatch() {
    constexpr size_t n = sizeof kFields / sizeof kFields[0];
    for (size_t i = 1; i < n; ++i) {
        const Field &a = kFields[i - 1], &b = kFields[i];
        if (!SameText(a.record, b.record)) continue;
        if (b.offset <= a.offset || b.offset32 <= a.offset32) return static_cast<int>(i);
    }
    return -1;
}

} // namespace fatek::layout

#endif
