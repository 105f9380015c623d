// How the host's QList<ReadVarItem> holds its records, which the driver
// reads by address. The records' offsets, sizes and member order are
// checked where the driver is compiled (driver/layout_checks.h): a build
// with a field off its place does not compile.
#include "fatekfb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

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
