// The record list keeps every record at its address while it is in the
// list, whatever is appended, removed or rotated around it, and destroys
// each record exactly once.
#include "lists/record_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using fatek::RecordList;

namespace {

// A record that holds a shared token: the token's use count tells how many
// records are alive.
struct Rec {
    int id;
    std::shared_ptr<int> token;
};

TEST(RecordList, AddressesHoldWhileOthersComeAndGo) {
    auto token = std::make_shared<int>(0);
    RecordList<Rec> list;
    std::vector<const Rec *> kept;
    for (int i = 0; i < 1000; ++i)
        kept.push_back(&list.append(Rec{i, token}));
    // Remove every other record from the head and append new ones, which
    // take the freed slots; the survivors keep their addresses.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1000; ++i) {
            if (list.head().id % 2 == 0)
                list.removeHead();
            else
                list.rotateHead();
        }
        for (int i = 0; i < 500; ++i)
            list.append(Rec{2 * (1000 + round * 500 + i), token});
        list.removeIf([](const Rec &r) { return r.id >= 2000; });
    }
    ASSERT_EQ(list.size(), 500);
    for (int i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list.at(i).id, 2 * i + 1);
        EXPECT_EQ(&list.at(i), kept[static_cast<size_t>(2 * i + 1)]);
    }
    EXPECT_EQ(token.use_count(), 1 + 500);
    list.clear();
    EXPECT_EQ(token.use_count(), 1);
}

TEST(RecordList, TakeHeadHandsOverTheRecordWhole) {
    auto token = std::make_shared<int>(0);
    RecordList<Rec> list;
    list.append(Rec{1, token});
    list.append(std::make_unique<Rec>(Rec{2, token}));
    std::unique_ptr<Rec> first = list.takeHead();
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(token.use_count(), 3);
    Rec *own = &list.head();
    std::unique_ptr<Rec> second = list.takeHead();
    EXPECT_EQ(second.get(), own); // a record in its own allocation is not copied
    EXPECT_TRUE(list.empty());
    // A taken record can go back in and come out again.
    list.append(std::move(second));
    EXPECT_EQ(list.takeHead().get(), own);
}

TEST(RecordList, SwapAndDestructionKeepRecordsAndReleaseThemOnce) {
    auto token = std::make_shared<int>(0);
    const Rec *moved = nullptr;
    {
        RecordList<Rec> a;
        {
            RecordList<Rec> b;
            for (int i = 0; i < 600; ++i)
                b.append(Rec{i, token});
            moved = &b.at(599);
            a.swap(b);
            b.append(Rec{-1, token});
            EXPECT_EQ(token.use_count(), 1 + 601);
        }
        EXPECT_EQ(token.use_count(), 1 + 600);
        EXPECT_EQ(&a.at(599), moved);
        RecordList<Rec> c(std::move(a));
        EXPECT_EQ(&c.at(599), moved);
        EXPECT_EQ(c.size(), 600);
    }
    EXPECT_EQ(token.use_count(), 1);
}

} // namespace
