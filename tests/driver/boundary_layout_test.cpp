// Layout of the records shared with the host. A 32-bit host compiles
// against fixed offsets; a 64-bit build keeps the member order with wider
// pointers. ComInfo holds only 32-bit integers and has the same offsets on
// every build.
#include "fatekfb.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

struct Field {
    const char *name;
    size_t offset;   // on this build
    size_t offset32; // the host's offset on a 32-bit build
};

#define FIELD(Record, member, at)                                                                            \
    { #member, offsetof(Record, member), at }

const Field kComInfo[] = {
    FIELD(ComInfo, maxUnitsPerFrame, 16), FIELD(ComInfo, defaultStation, 24), FIELD(ComInfo, retryLimit, 28),
    FIELD(ComInfo, retryCount, 32),       FIELD(ComInfo, perVarStation, 36),  FIELD(ComInfo, resetWord1, 40),
    FIELD(ComInfo, frameCount, 44),       FIELD(ComInfo, framesDone, 48),     FIELD(ComInfo, resetWord2, 52),
    FIELD(ComInfo, forwardMode, 56),      FIELD(ComInfo, linkId, 60),         FIELD(ComInfo, comMode, 64),
    FIELD(ComInfo, cycleDone, 68),        FIELD(ComInfo, callbackArg, 72),
};

const Field kVarInfo[] = {
    FIELD(VarInfo, ownerId, 0),      FIELD(VarInfo, ownerItem, 4),    FIELD(VarInfo, requestKind, 8),
    FIELD(VarInfo, forwardMode, 12), FIELD(VarInfo, linkId, 16),      FIELD(VarInfo, resultCode, 20),
    FIELD(VarInfo, varName, 24),     FIELD(VarInfo, addressText, 28), FIELD(VarInfo, areaType, 32),
    FIELD(VarInfo, startIndex, 36),  FIELD(VarInfo, station, 40),     FIELD(VarInfo, count, 44),
    FIELD(VarInfo, extra1, 48),      FIELD(VarInfo, extra2, 52),      FIELD(VarInfo, payload, 56),
};

const Field kSendFrame[] = {
    FIELD(SendFrame, frameBytes, 0),       FIELD(SendFrame, frameLength, 4),
    FIELD(SendFrame, replyLength, 8),      FIELD(SendFrame, replyDataOffset, 12),
    FIELD(SendFrame, replyDataLength, 16), FIELD(SendFrame, request, 20),
    FIELD(SendFrame, spare1, 80),          FIELD(SendFrame, spare2, 84),
    FIELD(SendFrame, spare3, 88),
};

// Request fields as the host reaches them through a SendFrame.
const Field kSendFrameRequest[] = {
    {"request.ownerId", offsetof(SendFrame, request) + offsetof(VarInfo, ownerId), 20},
    {"request.requestKind", offsetof(SendFrame, request) + offsetof(VarInfo, requestKind), 28},
    {"request.linkId", offsetof(SendFrame, request) + offsetof(VarInfo, linkId), 36},
    {"request.areaType", offsetof(SendFrame, request) + offsetof(VarInfo, areaType), 52},
    {"request.startIndex", offsetof(SendFrame, request) + offsetof(VarInfo, startIndex), 56},
    {"request.station", offsetof(SendFrame, request) + offsetof(VarInfo, station), 60},
    {"request.count", offsetof(SendFrame, request) + offsetof(VarInfo, count), 64},
    {"request.payload", offsetof(SendFrame, request) + offsetof(VarInfo, payload), 76},
};

const Field kReadVarItem[] = {
    FIELD(ReadVarItem, areaType, 1),  FIELD(ReadVarItem, station, 2), FIELD(ReadVarItem, addressText, 8),
    FIELD(ReadVarItem, nameText, 12), FIELD(ReadVarItem, count, 16),
};

#undef FIELD

constexpr bool kPointers32 = sizeof(void *) == 4;

template <size_t N> void ExpectLayout(const Field (&fields)[N], bool exact) {
    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(fields[i].name);
        if (exact) {
            EXPECT_EQ(fields[i].offset, fields[i].offset32);
        }
        if (i > 0) {
            EXPECT_GT(fields[i].offset, fields[i - 1].offset) << "out of order";
        }
    }
}

TEST(RecordLayout, ComInfoOffsetsHoldOnEveryBuild) {
    ExpectLayout(kComInfo, true);
    EXPECT_GE(sizeof(ComInfo), 76u);
}

TEST(RecordLayout, VarInfo) {
    ExpectLayout(kVarInfo, kPointers32);
    if (kPointers32) {
        EXPECT_EQ(sizeof(VarInfo), 60u);
    }
    EXPECT_EQ(sizeof(QString), sizeof(void *));
    EXPECT_EQ(sizeof(QByteArray), sizeof(void *));
}

TEST(RecordLayout, SendFrame) {
    ExpectLayout(kSendFrame, kPointers32);
    ExpectLayout(kSendFrameRequest, kPointers32);
    if (kPointers32) {
        EXPECT_EQ(sizeof(SendFrame), 92u);
    }
}

TEST(RecordLayout, ReadVarItem) {
    ExpectLayout(kReadVarItem, kPointers32);
}

#if defined(__i386__)
TEST(RecordLayout, I386BuildComparesExactOffsets) {
    // The host shares the 32-bit layout byte for byte; this build must check it.
    EXPECT_TRUE(kPointers32);
}
#endif

TEST(RecordLayout, QListOfReadVarItemHoldsPointersToRecordsOfTheirOwn) {
    QList<ReadVarItem> list;
    std::vector<const ReadVarItem *> addresses;
    for (int i = 0; i < 64; ++i) {
        ReadVarItem item;
        item.areaType = static_cast<uint8_t>(i % 12);
        item.count = i;
        list.append(item);
    }
    // The list object is one pointer to its shared data block, as the host
    // reads it.
    static_assert(sizeof list == sizeof(QListData::Data *), "QList is one pointer");
    QListData::Data *d = nullptr;
    std::memcpy(&d, &list, sizeof d);
    for (int i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        void *const *slot = &d->array[d->begin + i];
        // The slot holds the record's address, not the record itself.
        EXPECT_EQ(*slot, static_cast<const void *>(&list.at(i)));
        EXPECT_NE(static_cast<const void *>(slot), static_cast<const void *>(&list.at(i)));
        EXPECT_EQ(static_cast<const ReadVarItem *>(*slot)->count, i);
        addresses.push_back(&list.at(i));
    }
    // Growing the list moves slots, never records.
    for (int i = 0; i < 1000; ++i)
        list.append(ReadVarItem());
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(&list.at(i), addresses[static_cast<size_t>(i)]) << i;
}

} // namespace
