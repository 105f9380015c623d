// The list exports on a driver object: station defaults,
// ComInfo settings, the rebuild of the cyclic list and its cycle reset, and
// one-shot reads whose replies land on the points asked for.
//
// Every test lends the exports a fresh driver object of its own and
// registers its own ComInfo record.
#include "driver/exports.h"
#include "fatekfb.h"
#include "support/driver_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using testplc::Answer;
using testplc::Body;

// Kept at namespace scope because the exports take a plain function, which can't carry a pointer
// to the running test. SetUp empties it so that calls recorded by one test don't count in the
// next.
std::vector<std::vector<int>> Callbacks;

int RecordCallback(int32_t arg, int32_t owner, int32_t item, int32_t status) {
    Callbacks.push_back({arg, owner, item, status});
    return 0;
}

// Area and station are narrowed to eight bits, so a value above 255 would wrap without notice. The
// address stays text, for the planner to parse.
ReadVarItem Item(int area, const char *address, int count, int station = 0, const char *name = "") {
    ReadVarItem it;
    it.areaType = static_cast<uint8_t>(area);
    it.station = static_cast<uint8_t>(station);
    it.addressText = QString::fromLatin1(address);
    it.nameText = QString::fromLatin1(name);
    it.count = count;
    return it;
}

class DriverLists : public testplc::ExportsTest {
protected:
    void SetUp() override {
        ExportsTest::SetUp();
        Callbacks.clear();
    }

    // Builds a request whose fields show what an export did with it. The owner pair 4 and 5 should
    // come back in the callback, while 8 and 9 in the extra fields are markers: zero afterwards
    // means the export cleared them, the old values mean it left them alone. Station 9 differs
    // from the default station 1, so a replaced station shows too. startIndex is left unset
    // because the export derives it from the address text.
    VarInfo OnceRead(int area, const char *address, int count, int station = 9) {
        VarInfo v;
        v.ownerId = 4;
        v.ownerItem = 5;
        v.requestKind = RequestRead;
        v.linkId = info.linkId;
        v.addressText = QString::fromLatin1(address);
        v.areaType = area;
        v.station = station;
        v.count = count;
        v.extra1 = 8;
        v.extra2 = 9;
        return v;
    }
};

// ---------------------------------------------------------------------------
// One-shot reads

TEST_F(DriverLists, DefaultStationBitReadLandsOnThePointsAsked) {
    RegistCallBackFuncIntf(RecordCallback, 0);
    // With the points preset to on, a zero read back later can only come from the reply. That
    // includes M12, which was not asked for but lies in the same word and is overwritten with it.
    EXPECT_EQ(SetImage(AreaM, "0", QByteArray(16, '\x01'), 16), 1); // M0..M15 on beforehand

    VarInfo entry = OnceRead(AreaM, "13", 3);
    EXPECT_EQ(AddListOnceReadVar(&entry, 0), 1);
    // The caller's entry is rewritten in place. Points 13 to 15 all fall in the word that starts
    // at 0, so the start becomes 0 and the count changes from three points to one word.
    EXPECT_EQ(entry.station, 1); // the default station
    EXPECT_EQ(entry.startIndex, 0);
    EXPECT_EQ(entry.count, 1);
    EXPECT_EQ(entry.extra1, 0);
    EXPECT_EQ(entry.extra2, 0);

    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Body(*f), QByteArray("014601WM0000")); // one 16-point word from M0
    // Four data digits plus nine characters of framing: start, two for the station, two for the
    // command, one error code, two for the checksum, end.
    EXPECT_EQ(f->replyLength, 13);
    const VarInfo *r = Answer(*f, "A000"); // M13 and M15 on, M14 off
    EXPECT_EQ(r->resultCode, ResultDone);

    EXPECT_EQ(Get(AreaM, "12", 4), QByteArray("\x00\x01\x00\x01", 4));
    ASSERT_EQ(Callbacks.size(), 1u);
    EXPECT_EQ(Callbacks[0], (std::vector<int>{77, 4, 5, CallbackDone}));
    // An answered one-shot read leaves the queue, and no cyclic list was built here, so nothing is
    // left to send.
    EXPECT_EQ(ComCommunication(), nullptr);
}

// Four points from X13 end at X16, one past the first word, so two words are read. In the reply
// A000 sets bits 13 and 15 of the first word, and 0001 sets bit 0 of the second, which is X16.
TEST_F(DriverLists, DefaultStationBitReadAcrossTwoWords) {
    VarInfo entry = OnceRead(AreaX, "13", 4);
    EXPECT_EQ(AddListOnceReadVar(&entry, 0), 1);
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Body(*f), QByteArray("014602WX0000"));
    Answer(*f, "A0000001"); // X13, X15 and X16 on
    EXPECT_EQ(Get(AreaX, "13", 4), QByteArray("\x01\x00\x01\x01", 4));
}

// Contacts are read one digit per point instead of packed in words. The start is still rounded
// down to a multiple of 16, here from 21 to 16, and the count 10 in the frame is hexadecimal for
// 16. T21 is therefore the sixth digit of the reply.
TEST_F(DriverLists, DefaultStationContactReadStartsAtTheWord) {
    VarInfo entry = OnceRead(AreaT, "21", 2);
    EXPECT_EQ(AddListOnceReadVar(&entry, 0), 1);
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Body(*f), QByteArray("014410T0016")); // 16 contacts from T16
    Answer(*f, "0000010000000000");                 // T21 on
    EXPECT_EQ(Get(AreaT, "20", 3), QByteArray("\x00\x01\x00", 3));
}

// With perVarStation set, the entry keeps its own station and the start is rounded down to a
// multiple of 8 instead of 16, so 13 becomes 8. The count is still in 16-point words, hence M39 as
// the last point of the second word. The final check shows that the image is kept apart by
// station.
TEST_F(DriverLists, PerStationBitReadUsesGroupsOfTheOwnStation) {
    info.perVarStation = 1;
    VarInfo entry = OnceRead(AreaM, "13", 3, 9);
    EXPECT_EQ(AddListOnceReadVar(&entry, 0), 1);
    EXPECT_EQ(entry.station, 9);
    EXPECT_EQ(entry.startIndex, 8);
    EXPECT_EQ(entry.count, 2);

    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Body(*f), QByteArray("094602WM0008"));
    // Word 0 holds M8..M23: bits 5, 6 and 7 are M13..M15; word 1 M24..M39.
    Answer(*f, "00E08000");
    EXPECT_EQ(Get(AreaM, "12", 5, 9), QByteArray("\x00\x01\x01\x01\x00", 5));
    EXPECT_EQ(Get(AreaM, "39", 1, 9), QByteArray("\x01", 1));
    EXPECT_EQ(Get(AreaM, "13", 3, 8), QByteArray(3, '\0')); // another station
}

// The count is in 16-bit registers, but each of these counters holds 32 bits, so three registers
// round up to two counters, 201 and 202. The image stores the low byte first: 0001E240 reads back
// as 40 E2 01 00.
TEST_F(DriverLists, DrcReadInWholeCounters) {
    info.maxUnitsPerFrame = 4;
    VarInfo entry = OnceRead(AreaDRC, "201", 3);
    EXPECT_EQ(AddListOnceReadVar(&entry, 0), 1);
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Body(*f), QByteArray("014602DRC0201"));
    Answer(*f, "0001E240FFFFFFFE");
    EXPECT_EQ(Get(AreaDRC, "201", 4), QByteArray("\x40\xE2\x01\x00\xFE\xFF\xFF\xFF", 8));
}

// Both 0 and -4 give frames of one unit. The return value is the length of the queue, not the
// number of entries added: three single registers give 3, then four DRC registers add two whole
// counters and give 5. A counter is not split even though it is wider than the limit of one
// register.
TEST_F(DriverLists, MaxUnitsBelowOneIsUsedAsOne) {
    info.maxUnitsPerFrame = 0;
    VarInfo entry = OnceRead(AreaD, "100", 3);
    EXPECT_EQ(AddListOnceReadVar(&entry, 0), 3);
    info.maxUnitsPerFrame = -4;
    VarInfo drc = OnceRead(AreaDRC, "200", 4);
    EXPECT_EQ(AddListOnceReadVar(&drc, 0), 5);
    const char *expected[] = {"014601D00100", "014601D00101", "014601D00102", "014601DRC0200",
                              "014601DRC0201"};
    for (const char *body : expected) {
        SendFrame *f = ComCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Body(*f), QByteArray(body));
        Answer(*f, QByteArray(f->replyDataLength, '0'));
    }
}

TEST_F(DriverLists, InvalidDrcAddressQueuesNothing) {
    VarInfo entry = OnceRead(AreaDRC, "150", 2);
    // A marker value: together with the station and extra1 it shows that a refused address leaves
    // the caller's entry as it was, with no field half rewritten.
    entry.startIndex = 12;
    EXPECT_EQ(AddListOnceReadVar(&entry, 0), 0);
    EXPECT_EQ(entry.station, 9);
    EXPECT_EQ(entry.extra1, 8);
    EXPECT_EQ(entry.startIndex, 12);
    EXPECT_EQ(ComCommunication(), nullptr);
}

// A second argument of 1 skips the planning. The start of 77 deliberately disagrees with the
// address text 13, and the frame's request carries 77, so the text is not parsed. Station and
// extra fields also survive, unlike in a planned read.
TEST_F(DriverLists, DirectOnceReadIsQueuedUnchanged) {
    VarInfo entry = OnceRead(AreaM, "13", 3, 9);
    entry.startIndex = 77;
    EXPECT_EQ(AddListOnceReadVar(&entry, 1), 1);
    EXPECT_EQ(AddListOnceReadVar(&entry, 1), 2); // no duplicate test either
    EXPECT_EQ(entry.station, 9);
    EXPECT_EQ(entry.extra1, 8);
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->request.startIndex, 77);
    EXPECT_EQ(f->request.count, 3);
    EXPECT_EQ(f->request.station, 9);
    EXPECT_EQ(f->request.extra1, 8);
    EXPECT_EQ(f->request.extra2, 9);
}

// Limit and station are fixed when a read is queued, not when it is sent. The first four registers
// stay split into two frames for station 6 although both settings have changed by the time they go
// out; the second call makes one frame of four for station 7.
TEST_F(DriverLists, SettingsAreReadAtEachCall) {
    info.maxUnitsPerFrame = 2;
    info.defaultStation = 6;
    VarInfo a = OnceRead(AreaR, "0", 4);
    EXPECT_EQ(AddListOnceReadVar(&a, 0), 2);
    info.maxUnitsPerFrame = 4;
    info.defaultStation = 7;
    VarInfo b = OnceRead(AreaR, "0", 4);
    EXPECT_EQ(AddListOnceReadVar(&b, 0), 3);
    const char *expected[] = {"064602R00000", "064602R00002", "074604R00000"};
    for (const char *body : expected) {
        SendFrame *f = ComCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Body(*f), QByteArray(body));
        Answer(*f, QByteArray(f->replyDataLength, '0'));
    }
}

// ---------------------------------------------------------------------------
// The cyclic list

TEST_F(DriverLists, RebuildPlansTheHostsVariables) {
    // Station 3 must replace the station 8 carried by every item, because perVarStation is not
    // set.
    info.defaultStation = 3;
    info.linkId = 5;
    // D0 and D5 to D6 are close enough to share one block of seven registers, D0 to D6, which
    // takes the name of its first variable. D40 gets a block of its own, which makes three entries
    // with the M word.
    QList<ReadVarItem> items{Item(AreaD, "0", 1, 8, "d0"), Item(AreaD, "5", 2, 8, "d5"),
                             Item(AreaD, "40", 1, 8, "d40"), Item(AreaM, "3", 1, 8, "m3")};
    EXPECT_EQ(ReCreatReadVarList(&items), 3);

    // The M block goes out first although its item comes last in the list. The fourth row repeats
    // the first because the list starts over after its last entry.
    struct Expected {
        const char *body;
        const char *name;
    } expected[] = {
        {"034601WM0000", "m3"}, {"034607D00000", "d0"}, {"034601D00040", "d40"}, {"034601WM0000", "m3"}};
    for (const Expected &e : expected) {
        SendFrame *f = ComCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Body(*f), QByteArray(e.body));
        EXPECT_EQ(f->request.varName, QString::fromLatin1(e.name));
        EXPECT_EQ(f->request.ownerId, 0);
        EXPECT_EQ(f->request.ownerItem, -1);
        EXPECT_EQ(f->request.requestKind, RequestRead);
        EXPECT_EQ(f->request.linkId, 5);
        EXPECT_EQ(f->request.station, 3);
        const VarInfo *r = Answer(*f, QByteArray(f->replyDataLength, '0'));
        EXPECT_EQ(r->resultCode, ResultDone);
    }
}

TEST_F(DriverLists, RebuildPerStationUsesTheItemsStations) {
    info.perVarStation = 1;
    // Four items give two entries: the third repeats the first for the same station and adds
    // nothing, and the item with area 12 is left out. Equal addresses on stations 4 and 6 stay
    // separate.
    QList<ReadVarItem> items{Item(AreaD, "10", 2, 4), Item(AreaD, "10", 2, 6), Item(AreaD, "10", 2, 4),
                             Item(12, "0", 2, 4)};
    EXPECT_EQ(ReCreatReadVarList(&items), 2);
    for (const char *body : {"044602D00010", "064602D00010"}) {
        SendFrame *f = ComCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Body(*f), QByteArray(body));
        Answer(*f, QByteArray(f->replyDataLength, '0'));
    }
}

TEST_F(DriverLists, RebuildReplacesEntriesAddedBefore) {
    VarInfo own;
    own.areaType = AreaR;
    own.startIndex = 9;
    own.count = 1;
    own.station = 1;
    own.linkId = 5;
    EXPECT_EQ(AddListReadVar(&own), 1);
    EXPECT_EQ(AddListReadVar(&own), 2); // no duplicate test

    QList<ReadVarItem> items{Item(AreaD, "7", 1)};
    EXPECT_EQ(ReCreatReadVarList(&items), 1);
    // Two rounds are needed: a leftover R9 entry would show up in the second, whereas a list of
    // one entry yields D7 again.
    for (int i = 0; i < 2; ++i) {
        SendFrame *f = ComCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Body(*f), QByteArray("014601D00007"));
        Answer(*f, "0000");
    }
}

// An entry added directly is sent from its startIndex, with the address text left empty. Owner,
// name and extra1 reach the request as given, unlike planned entries, which carry owner 0 and item
// -1.
TEST_F(DriverLists, AddedReadEntryIsAnUnchangedCopy) {
    VarInfo own;
    own.ownerId = 3;
    own.ownerItem = 4;
    own.areaType = AreaF;
    own.startIndex = 12;
    own.count = 2;
    own.station = 2;
    own.linkId = 5;
    own.extra1 = 6;
    own.varName = QStringLiteral("f12");
    EXPECT_EQ(AddListReadVar(&own), 1);
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Body(*f), QByteArray("024602F00012"));
    EXPECT_EQ(f->request.ownerId, 3);
    EXPECT_EQ(f->request.ownerItem, 4);
    EXPECT_EQ(f->request.extra1, 6);
    EXPECT_EQ(f->request.varName, QStringLiteral("f12"));
}

TEST_F(DriverLists, EmptyListEmptiesTheCycleWithoutResettingIt) {
    QList<ReadVarItem> items{Item(AreaD, "7", 1)};
    EXPECT_EQ(ReCreatReadVarList(&items), 1);
    // Set by hand so that a reset would be visible. A rebuild with items clears this flag; one
    // with an empty list must leave it alone.
    info.cycleDone = 1;
    QList<ReadVarItem> none;
    EXPECT_EQ(ReCreatReadVarList(&none), 0);
    EXPECT_EQ(info.cycleDone, 1);
    EXPECT_EQ(ComCommunication(), nullptr);
}

TEST_F(DriverLists, RebuildStartsANewCycle) {
    QList<ReadVarItem> items{Item(AreaD, "0", 1), Item(AreaD, "100", 1), Item(AreaD, "200", 1)};
    ASSERT_EQ(ReCreatReadVarList(&items), 3);
    info.cycleDone = 0;
    // Two reads complete: the cycle counter stands at 2.
    for (int i = 0; i < 2; ++i) {
        SendFrame *f = ComCommunication();
        ASSERT_NE(f, nullptr);
        Answer(*f, "0000");
    }
    EXPECT_EQ(info.cycleDone, 0);

    // Raised by hand so that the 0 after the rebuild can only come from the rebuild. The counter
    // must restart as well: carried over from 2, it would reach 4 on the second completion below
    // and end the cycle too early.
    info.cycleDone = 1;
    ASSERT_EQ(ReCreatReadVarList(&items), 3);
    EXPECT_EQ(info.cycleDone, 0);
    // From a counter of 0: three more completions stay within the cycle of
    // three entries, the fourth completes it.
    for (int i = 0; i < 3; ++i) {
        SendFrame *f = ComCommunication();
        ASSERT_NE(f, nullptr);
        Answer(*f, "0000");
        EXPECT_EQ(info.cycleDone, 0) << "completion " << i + 1;
    }
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    Answer(*f, "0000");
    EXPECT_EQ(info.cycleDone, 1);
}

// Every DRC variable of the cyclic list comes back: the planner reads whole
// counters, and a block of neighbouring variables covers each of them.
TEST_F(DriverLists, EveryDrcVariableComesBack) {
    // Counts are in registers, two to a counter, so the item at 205 covers 205 and 206, and the
    // single register at 203 is widened to the whole counter. The block runs from 200 to 206 and
    // includes 202 and 204, which no item asked for.
    QList<ReadVarItem> items{Item(AreaDRC, "200", 2), Item(AreaDRC, "201", 2), Item(AreaDRC, "205", 4),
                             Item(AreaDRC, "203", 1)};
    ASSERT_EQ(ReCreatReadVarList(&items), 1);
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Body(*f), QByteArray("014607DRC0200")); // DRC200..DRC206
    Answer(*f, "00000001"
               "00000002"
               "00000000"
               "00000003"
               "00000000"
               "00000005"
               "80000006");
    EXPECT_EQ(Get(AreaDRC, "200", 2), QByteArray("\x01\x00\x00\x00", 4));
    EXPECT_EQ(Get(AreaDRC, "201", 2), QByteArray("\x02\x00\x00\x00", 4));
    EXPECT_EQ(Get(AreaDRC, "203", 2), QByteArray("\x03\x00\x00\x00", 4));
    EXPECT_EQ(Get(AreaDRC, "205", 4), QByteArray("\x05\x00\x00\x00\x06\x00\x00\x80", 8));
}

// The export locks the lists; the planner's own appends must not, or the
// rebuild would block on its own lock.
TEST_F(DriverLists, HostAppendsAndRebuildsMayRunOnTwoThreads) {
    QList<ReadVarItem> items{Item(AreaD, "0", 1), Item(AreaR, "0", 1)};
    // Holds the appender back until the main thread is about to start rebuilding, so that the two
    // loops are likely to overlap.
    std::atomic<bool> go{false};
    std::thread appender([&] {
        VarInfo own;
        own.areaType = AreaD;
        own.count = 1;
        own.station = 1;
        own.linkId = 5;
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 3000; ++i)
            AddListReadVar(&own);
    });
    go = true;
    // The result must be 2 even while the other thread appends, so the count has to be taken under
    // the same lock as the rebuild. Read after unlocking, it could already include a foreign
    // entry.
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(ReCreatReadVarList(&items), 2);
    appender.join();
    // With the appender finished, one more rebuild must drop whatever it added after the last one.
    EXPECT_EQ(ReCreatReadVarList(&items), 2);
}

TEST_F(DriverLists, HostAppendsFromTwoThreadsAreAllKept) {
    constexpr int kPerThread = 20000;
    // Each thread counts itself in and spins until both have arrived, so neither can finish its
    // appends before the other has started.
    std::atomic<int> ready{0};
    const auto append = [&](int station) {
        VarInfo own;
        own.areaType = AreaD;
        own.count = 1;
        own.station = station;
        own.linkId = 5;
        ++ready;
        while (ready < 2)
            std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i)
            AddListReadVar(&own);
    };
    std::thread a(append, 1);
    std::thread b(append, 2);
    a.join();
    b.join();
    // One more append reports the length of the list: 2 * 20000 + 1 = 40001. An append lost to a
    // race would make the number smaller.
    VarInfo last;
    last.areaType = AreaD;
    EXPECT_EQ(AddListReadVar(&last), 2 * kPerThread + 1);
}

} // namespace
