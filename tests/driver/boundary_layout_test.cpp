// Layout of the records shared with the host, checked field by field
// against the one table of the host's offsets (driver/record_layout.h). A
// 32-bit host compiles against fixed offsets; a 64-bit build keeps the
// member order with wider pointers. ComInfo holds only 32-bit integers and
// has the same offsets on every build.
#include "driver/record_layout.h"
#include "fatekfb.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

using fatek::layout::kFields;
using fatek::layout::kHostLayoutBuild;
using fatek::layout::kSizes;

std::string Where(const fatek::layout::Field &f) {
    return std::string(f.record) + "." + f.name;
}

// The records this build must lay out byte for byte as the host does: the
// i386 and Win32 builds, which the host's 32-bit code is compiled against.
#if defined(__i386__) || defined(_M_IX86)
constexpr bool kBindingBuild = true;
#else
constexpr bool kBindingBuild = false;
#endif

TEST(RecordLayout, EveryOffsetAndSizeIsTheHostsOnThe32BitBuilds) {
    // The i386 and Win32 builds are the 32-bit ones; a build that stopped
    // being 32-bit would skip the exact comparison without a word.
    ASSERT_EQ(kBindingBuild, kHostLayoutBuild) << "pointer width of this build: " << sizeof(void *);
    if (!kBindingBuild) GTEST_SKIP() << "64-bit build: member order only";
    int compared = 0;
    for (const auto &f : kFields) {
        SCOPED_TRACE(Where(f));
        EXPECT_EQ(f.offset, f.offset32);
        ++compared;
    }
    for (const auto &s : kSizes) {
        SCOPED_TRACE(s.record);
        if (s.atLeast)
            EXPECT_GE(s.size, s.size32);
        else
            EXPECT_EQ(s.size, s.size32);
        ++compared;
    }
    EXPECT_EQ(compared, 51 + 3);
}

TEST(RecordLayout, ComInfoOffsetsHoldOnEveryBuild) {
    int compared = 0;
    for (const auto &f : kFields) {
        if (std::strcmp(f.record, "ComInfo") != 0) continue;
        SCOPED_TRACE(Where(f));
        EXPECT_EQ(f.offset, f.offset32);
        ++compared;
    }
    EXPECT_EQ(compared, 14);
    EXPECT_GE(sizeof(ComInfo), 76u);
}

TEST(RecordLayout, MembersKeepTheirOrderOnEveryBuild) {
    for (size_t i = 1; i < std::size(kFields); ++i) {
        const auto &a = kFields[i - 1], &b = kFields[i];
        if (std::strcmp(a.record, b.record) != 0) continue;
        SCOPED_TRACE(Where(b));
        EXPECT_GT(b.offset, a.offset) << "out of order on this build";
        EXPECT_GT(b.offset32, a.offset32) << "out of order in the table";
    }
}

TEST(RecordLayout, TextsAndByteArraysAreOnePointerWide) {
    EXPECT_EQ(sizeof(QString), sizeof(void *));
    EXPECT_EQ(sizeof(QByteArray), sizeof(void *));
}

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
