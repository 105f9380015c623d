// The host's reads and writes of values through the exports: image-only
// writes, writes cut into queued pieces, when a queued piece reaches the
// image, and the ends of the areas.
//
// Every test lends the exports a fresh driver object of its own and
// registers its own ComInfo record.
#include "driver/exports.h"
#include "fatekfb.h"
#include "support/driver_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testplc::Answer;
using testplc::Body;
using testplc::Reply;

QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

QByteArray Sequence(int n) {
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(static_cast<char>(i + 1));
    return out;
}

class DriverValues : public testplc::ExportsTest {
protected:
    int Set(int area, const char *address, const QByteArray &bytes, int count, int station = 0, int owner = 7,
            int item = 8) {
        QString name = QStringLiteral("var");
        QString text = QString::fromLatin1(address);
        QByteArray data = bytes;
        const int result = SetRegisterData(name, area, text, station, data, count, owner, item);
        EXPECT_EQ(data, bytes); // the host's array is not changed
        return result;
    }
    // The queued writes, in the order they go out, each answered with a
    // good reply.
    std::vector<VarInfo> TakeWrites(std::vector<QByteArray> *bodies = nullptr) {
        std::vector<VarInfo> out;
        for (;;) {
            SendFrame *f = ComCommunication();
            if (!f) break;
            EXPECT_EQ(f->request.requestKind, RequestWrite);
            out.push_back(f->request);
            if (bodies) bodies->push_back(Body(*f));
            EXPECT_EQ(Answer(*f)->resultCode, ResultDone);
        }
        return out;
    }

    // Every queued write, over as many bursts as it takes.
    std::vector<VarInfo> TakeAllWrites() {
        std::vector<VarInfo> all;
        for (std::vector<VarInfo> w = TakeWrites(); !w.empty(); w = TakeWrites())
            all.insert(all.end(), w.begin(), w.end());
        return all;
    }

    // One exchange that is abandoned: the link counts as failed afterwards,
    // and pending writes and one-shot reads are purged (per-variable
    // stations: only those of `station`).
    void FailLink(int station = 1) {
        const int32_t limit = info.retryLimit;
        info.retryLimit = 0;
        VarInfo probe;
        probe.areaType = AreaR;
        probe.count = 1;
        probe.station = station;
        probe.linkId = info.linkId;
        AddListOnceReadVar(&probe, 1);
        SendFrame *f = ComCommunication();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->request.areaType, AreaR);
        QByteArray nothing;
        EXPECT_EQ(DataCom(&nothing, 0)->resultCode, ResultNoReply);
        info.retryLimit = limit;
    }
};

// ---------------------------------------------------------------------------
// Image-only writes

TEST_F(DriverValues, ImageOnlyWriteStoresAndQueuesNothing) {
    EXPECT_EQ(Set(AreaD, "100", Bytes({0x34, 0x12, 0xFE, 0xFF}), 2), 1);
    EXPECT_EQ(Get(AreaD, "100", 2), Bytes({0x34, 0x12, 0xFE, 0xFF}));
    EXPECT_EQ(ComCommunication(), nullptr);
}

TEST_F(DriverValues, ImageOnlyWriteTakesEveryAreaType) {
    info.comMode = 1;
    EXPECT_EQ(Set(AreaX, "0", Bytes({1, 0, 1}), 3), 1);
    EXPECT_EQ(Set(AreaT, "4", Bytes({1}), 1), 1);
    EXPECT_EQ(Set(AreaC, "9", Bytes({1, 1}), 2), 1);
    EXPECT_EQ(Set(12, "0", Bytes({1, 1}), 1), 1);
    EXPECT_EQ(Get(AreaX, "0", 3), Bytes({1, 0, 1}));
    EXPECT_EQ(Get(AreaT, "4", 1), Bytes({1}));
    EXPECT_EQ(Get(AreaC, "9", 2), Bytes({1, 1}));
    EXPECT_EQ(ComCommunication(), nullptr);
}

TEST_F(DriverValues, ReadOfAnUnknownAreaLeavesTheArray) {
    EXPECT_EQ(Get(12, "0", 4, 0, QByteArray("keep")), QByteArray("keep"));
    EXPECT_EQ(Get(AreaDRC, "200", 1, 0, QByteArray("keep")), QByteArray("keep"));
}

TEST_F(DriverValues, ReadKeepsTheBytesBeyond) {
    SetImage(AreaD, "100", Bytes({0x34, 0x12, 0xFE, 0xFF}), 2);
    EXPECT_EQ(Get(AreaD, "100", 2, 0, QByteArray("0123456789")), QByteArray("\x34\x12\xFE\xFF"
                                                                            "456789"));
}

TEST_F(DriverValues, OneStationIgnoresTheStationArgument) {
    SetImage(AreaR, "3", Bytes({0x11, 0x22}), 1, 5);
    EXPECT_EQ(Get(AreaR, "3", 1, 1), Bytes({0x11, 0x22}));
    EXPECT_EQ(Get(AreaR, "3", 1, 2), Bytes({0x11, 0x22}));
}

TEST_F(DriverValues, PerStationValuesLiveApart) {
    info.perVarStation = 1;
    SetImage(AreaD, "100", Bytes({0x55, 0x66}), 1, 23);
    SetImage(AreaM, "13", Bytes({0}), 1, 23);
    info.perVarStation = 0;
    SetImage(AreaD, "100", Bytes({0x01, 0x02}), 1);
    SetImage(AreaM, "13", Bytes({1}), 1);

    info.perVarStation = 1;
    EXPECT_EQ(Get(AreaD, "100", 1, 23), Bytes({0x55, 0x66})); // the one-station value is not seen
    EXPECT_EQ(Get(AreaM, "12", 3, 23), Bytes({0, 0, 0}));
    EXPECT_EQ(SetImage(AreaD, "100", Bytes({0x34, 0x12}), 1, 23), 1);
    EXPECT_EQ(SetImage(AreaM, "13", Bytes({1}), 1, 23), 1);
    EXPECT_EQ(SetImage(AreaDRC, "210", Bytes({0x70, 0x11, 0x01, 0x00}), 2, 23), 1);
    EXPECT_EQ(Get(AreaD, "100", 1, 23), Bytes({0x34, 0x12}));
    EXPECT_EQ(Get(AreaD, "100", 1, 24), Bytes({0, 0}));
    EXPECT_EQ(Get(AreaM, "12", 3, 23), Bytes({0, 1, 0}));
    EXPECT_EQ(Get(AreaDRC, "210", 2, 23), Bytes({0x70, 0x11, 0x01, 0x00}));
    EXPECT_EQ(Get(AreaDRC, "211", 2, 23), Bytes({0, 0, 0, 0}));

    info.perVarStation = 0;
    EXPECT_EQ(Get(AreaD, "100", 1, 23), Bytes({0x01, 0x02})); // back unchanged
    EXPECT_EQ(Get(AreaM, "13", 1), Bytes({1}));
}

// ---------------------------------------------------------------------------
// Writes to the PLC

TEST_F(DriverValues, PointWriteIsOnePiecePerPoint) {
    SetImage(AreaM, "10", Bytes({0, 1, 0}), 3);
    info.comMode = ComModeToPlc;
    EXPECT_EQ(Set(AreaM, "10", Bytes({1, 0, 1}), 3, 5), 3);
    EXPECT_EQ(Get(AreaM, "10", 3), Bytes({0, 1, 0})); // healthy link: not yet

    const char *bodies[] = {"01423M0010", "01424M0011", "01423M0012"};
    const QByteArray images[] = {Bytes({1, 1, 0}), Bytes({1, 0, 0}), Bytes({1, 0, 1})};
    for (int i = 0; i < 3; ++i) {
        SendFrame *f = ComCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Body(*f), QByteArray(bodies[i]));
        const VarInfo &r = f->request;
        EXPECT_EQ(r.startIndex, 10 + i);
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(r.payload, Bytes({i == 1 ? 0 : 1}));
        EXPECT_EQ(r.station, 1); // the default station, not the argument
        EXPECT_EQ(r.ownerId, 7);
        EXPECT_EQ(r.ownerItem, 8);
        EXPECT_EQ(r.requestKind, RequestWrite);
        EXPECT_EQ(r.linkId, 5);
        EXPECT_EQ(r.varName, QStringLiteral("var"));
        EXPECT_EQ(r.addressText, QStringLiteral("10"));
        EXPECT_EQ(r.extra1, 0);
        EXPECT_EQ(r.extra2, 0);
        // The image takes the piece when its frame is built.
        EXPECT_EQ(Get(AreaM, "10", 3), images[i]);
        Answer(*f);
    }
    EXPECT_EQ(ComCommunication(), nullptr);
}

TEST_F(DriverValues, MissingPointBytesTurnThePointsOff) {
    info.comMode = ComModeToPlc;
    EXPECT_EQ(Set(AreaY, "0", Bytes({1, 1}), 3), 3);
    const std::vector<VarInfo> w = TakeWrites();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2].startIndex, 2);
    EXPECT_EQ(w[2].payload, Bytes({0}));
}

TEST_F(DriverValues, RegisterWriteInBlocksOfMaxUnits) {
    info.comMode = ComModeToPlc;
    info.maxUnitsPerFrame = 4;
    const QByteArray data = Sequence(20);
    EXPECT_EQ(Set(AreaD, "100", data, 10), 3);
    std::vector<QByteArray> bodies;
    const std::vector<VarInfo> w = TakeWrites(&bodies);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].startIndex, 100);
    EXPECT_EQ(w[0].count, 4);
    EXPECT_EQ(w[0].payload, data.mid(0, 8));
    EXPECT_EQ(w[1].startIndex, 104);
    EXPECT_EQ(w[1].count, 4);
    EXPECT_EQ(w[1].payload, data.mid(8, 8));
    EXPECT_EQ(w[2].startIndex, 108);
    EXPECT_EQ(w[2].count, 2);
    EXPECT_EQ(w[2].payload, data.mid(16, 4));
    EXPECT_EQ(bodies[2], QByteArray("014702D00108"
                                    "1211"
                                    "1413"));
    EXPECT_EQ(Get(AreaD, "100", 10), data);

    EXPECT_EQ(Set(AreaD, "200", data, 8), 2);
    const std::vector<VarInfo> two = TakeWrites();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].startIndex, 204);
    EXPECT_EQ(two[1].count, 4);
}

TEST_F(DriverValues, ShortDataIsQueuedAsZeros) {
    info.comMode = ComModeToPlc;
    info.maxUnitsPerFrame = 2;
    EXPECT_EQ(Set(AreaR, "0", Bytes({1, 2, 3}), 3), 2);
    const std::vector<VarInfo> w = TakeWrites();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].payload, Bytes({1, 2, 3, 0}));
    EXPECT_EQ(w[1].payload, Bytes({0, 0}));
}

TEST_F(DriverValues, MaxUnitsBelowOneIsUsedAsOne) {
    info.comMode = ComModeToPlc;
    info.maxUnitsPerFrame = 0;
    EXPECT_EQ(Set(AreaF, "10", Sequence(4), 2), 2);
    info.maxUnitsPerFrame = -7;
    EXPECT_EQ(Set(AreaF, "20", Sequence(4), 2), 4);
    const std::vector<VarInfo> w = TakeWrites();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[1].startIndex, 11);
    EXPECT_EQ(w[1].count, 1);
    EXPECT_EQ(w[1].payload, Bytes({3, 4}));
    EXPECT_EQ(w[3].startIndex, 21);
}

TEST_F(DriverValues, NewerWriteReplacesAPendingPiece) {
    info.comMode = ComModeToPlc;
    EXPECT_EQ(Set(AreaD, "5", Bytes({1, 0}), 1), 1);
    EXPECT_EQ(Set(AreaD, "5", Bytes({2, 0}), 1), 2); // the head is never replaced
    EXPECT_EQ(Set(AreaD, "5", Bytes({3, 0}), 1), 2);
    const std::vector<VarInfo> w = TakeWrites();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].payload, Bytes({1, 0}));
    EXPECT_EQ(w[1].payload, Bytes({3, 0}));
}

// A write whose pieces the write list cannot all take is refused whole:
// nothing of it is queued or stored, and the result says so. Pieces that
// take a pending entry's place need no room.
TEST_F(DriverValues, WriteTheListCannotTakeWholeIsRefusedWhole) {
    info.comMode = ComModeToPlc;
    // 1025 coils on an empty list: one more than the list holds.
    EXPECT_EQ(Set(AreaM, "0", QByteArray(1025, '\x01'), 1025), 0);
    EXPECT_EQ(Get(AreaM, "1024", 1), Bytes({0}));
    EXPECT_EQ(ComCommunication(), nullptr);

    EXPECT_EQ(Set(AreaM, "0", QByteArray(1000, '\x01'), 1000), 1000);
    // 30 more points need 30 entries; 24 are left.
    EXPECT_EQ(Set(AreaM, "1000", QByteArray(30, '\x01'), 30), 0);
    EXPECT_EQ(Set(AreaD, "0", Sequence(2 * 25 * 32), 25 * 32), 0); // 25 register pieces
    // Ten points replacing pending pieces, and 24 new ones, fit.
    EXPECT_EQ(Set(AreaM, "500", QByteArray(10, '\0'), 10), 1000);
    EXPECT_EQ(Set(AreaD, "0", Sequence(2 * 24 * 32), 24 * 32), 1024);
    EXPECT_EQ(Set(AreaY, "0", Bytes({1}), 1), 0);

    EXPECT_EQ(TakeAllWrites().size(), 1024u);

    // While the link is down a refused write does not reach the image either.
    FailLink();
    EXPECT_EQ(Set(AreaD, "4000", Sequence(2 * 24 * 32), 24 * 32), 3); // cut at D4095
    EXPECT_EQ(Get(AreaD, "4000", 1), Bytes({1, 2}));
    EXPECT_EQ(Set(AreaM, "980", QByteArray(1022, '\x01'), 1022), 0);
    EXPECT_EQ(Get(AreaM, "1000", 2), Bytes({0, 0}));
    EXPECT_EQ(Set(AreaM, "981", QByteArray(1021, '\x01'), 1021), 1024);
    EXPECT_EQ(Get(AreaM, "1000", 2), Bytes({1, 1}));
}

TEST_F(DriverValues, AreasThatCannotBeWrittenAreRefused) {
    SetImage(AreaX, "0", Bytes({0}), 1);
    info.comMode = ComModeToPlc;
    for (int area : {int(AreaX), int(AreaT), int(AreaC), 12, -1}) {
        SCOPED_TRACE(area);
        EXPECT_EQ(Set(area, "0", Bytes({1, 1}), 1), 0);
    }
    EXPECT_EQ(Get(AreaX, "0", 1), Bytes({0}));
    EXPECT_EQ(Get(AreaT, "0", 1), Bytes({0}));
    EXPECT_EQ(ComCommunication(), nullptr);
}

TEST_F(DriverValues, NothingToWriteIsRefused) {
    info.comMode = ComModeToPlc;
    EXPECT_EQ(Set(AreaY, "0", Bytes({1}), 0), 0);
    EXPECT_EQ(Set(AreaD, "0", Bytes({1, 1}), -1), 0);
    EXPECT_EQ(Set(AreaDRC, "200", Bytes({1, 1}), 0), 0);
    EXPECT_EQ(ComCommunication(), nullptr);
}

TEST_F(DriverValues, PerStationWriteCarriesTheStationArgument) {
    info.comMode = ComModeToPlc;
    info.perVarStation = 1;
    EXPECT_EQ(Set(AreaD, "100", Bytes({0x34, 0x12}), 1, 3), 1);
    const std::vector<VarInfo> w = TakeWrites();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].station, 3);
    EXPECT_EQ(Get(AreaD, "100", 1, 3), Bytes({0x34, 0x12}));
    EXPECT_EQ(Get(AreaD, "100", 1, 1), Bytes({0, 0}));
}

// ---------------------------------------------------------------------------
// When a queued piece reaches the image

TEST_F(DriverValues, FailedLinkStoresAtOnceAndNotWhenTheFrameIsBuilt) {
    SetImage(AreaM, "10", Bytes({0, 1, 0}), 3);
    FailLink();
    info.comMode = ComModeToPlc;
    EXPECT_EQ(Set(AreaM, "10", Bytes({1, 0, 1}), 3), 3);
    EXPECT_EQ(Get(AreaM, "10", 3), Bytes({1, 0, 1}));

    SetImage(AreaM, "10", Bytes({0, 0, 0}), 3);
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->request.startIndex, 10);
    EXPECT_EQ(Get(AreaM, "10", 3), Bytes({0, 0, 0})); // built on a failed link
    Answer(*f);                                       // the link is healthy again
    EXPECT_EQ(Get(AreaM, "10", 3), Bytes({1, 0, 0})); // and the unit holds M10 now
    f = ComCommunication();
    ASSERT_NE(f, nullptr);
    Answer(*f);
    f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->request.startIndex, 12);
    EXPECT_EQ(Get(AreaM, "10", 3), Bytes({1, 0, 1}));
    Answer(*f);
}

TEST_F(DriverValues, PieceQueuedHealthyAndBuiltFailedReachesTheImageWhenAccepted) {
    // Per-variable stations: an abandoned exchange purges only its own
    // station's writes, so station 2's piece survives to be built on the
    // failed link: building it stores nothing, the unit's acceptance does.
    info.perVarStation = 1;
    info.comMode = ComModeToPlc;
    EXPECT_EQ(Set(AreaD, "40", Bytes({0xAA, 0xAA}), 1, 1), 1);
    EXPECT_EQ(Set(AreaD, "50", Bytes({0x11, 0x22}), 1, 2), 2);
    EXPECT_EQ(Get(AreaD, "50", 1, 2), Bytes({0, 0})); // queued on a healthy link

    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->request.station, 1);
    EXPECT_EQ(Get(AreaD, "40", 1, 1), Bytes({0xAA, 0xAA})); // built on a healthy link
    info.retryLimit = 0;
    QByteArray nothing;
    EXPECT_EQ(DataCom(&nothing, 0)->resultCode, ResultNoReply + 7); // abandoned (41 + ownerId 7)
    info.retryLimit = 3;

    f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameBytes, QByteArray("\x02"
                                        "024701D000502211"
                                        "2F\x03"));
    EXPECT_EQ(Get(AreaD, "50", 1, 2), Bytes({0, 0}));
    EXPECT_EQ(Answer(*f)->resultCode, ResultDone);
    EXPECT_EQ(Get(AreaD, "50", 1, 2), Bytes({0x11, 0x22}));
}

// ---------------------------------------------------------------------------
// DRC writes: blocks of whole counters

struct DrcCase {
    const char *what;
    int m;
    const char *address;
    int count;
    int dataBytes;
    struct Piece {
        int start;
        int count;
        int from;  // first data byte of the payload
        int bytes; // payload length
    };
    std::vector<Piece> pieces;
};

std::ostream &operator<<(std::ostream &os, const DrcCase &c) {
    return os << c.what;
}

const DrcCase kDrcCases[] = {
    {"m4: blocks of two counters", 4, "200", 10, 20, {{0, 4, 0, 8}, {2, 4, 8, 8}, {4, 2, 16, 4}}},
    {"m5 rounds down to 4", 5, "200", 10, 20, {{0, 4, 0, 8}, {2, 4, 8, 8}, {4, 2, 16, 4}}},
    {"m1: one counter each", 1, "200", 4, 8, {{0, 2, 0, 4}, {1, 2, 4, 4}}},
    {"m0: one counter each", 0, "203", 4, 8, {{3, 2, 0, 4}, {4, 2, 4, 4}}},
    {"m3: one counter each", 3, "210", 6, 12, {{10, 2, 0, 4}, {11, 2, 4, 4}, {12, 2, 8, 4}}},
    {"m64: one block", 64, "205", 4, 8, {{5, 4, 0, 8}}},
    {"odd count rounded up", 4, "200", 3, 6, {{0, 4, 0, 8}}},
    {"odd count over two blocks", 4, "200", 5, 10, {{0, 4, 0, 8}, {2, 2, 8, 4}}},
    {"cut at DRC255, the unit's last counter", 64, "254", 6, 12, {{54, 4, 0, 8}}},
};

class DrcWrite : public DriverValues, public ::testing::WithParamInterface<DrcCase> {};

TEST_P(DrcWrite, QueuesWholeCounters) {
    const DrcCase &c = GetParam();
    info.comMode = ComModeToPlc;
    info.maxUnitsPerFrame = c.m;
    const QByteArray data = Sequence(c.dataBytes);
    EXPECT_EQ(Set(AreaDRC, c.address, data, c.count), static_cast<int>(c.pieces.size()));
    const std::vector<VarInfo> w = TakeWrites();
    ASSERT_EQ(w.size(), c.pieces.size());
    for (size_t i = 0; i < w.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w[i].startIndex, c.pieces[i].start);
        EXPECT_EQ(w[i].count, c.pieces[i].count);
        QByteArray payload = data.mid(c.pieces[i].from, c.pieces[i].bytes);
        payload.append(QByteArray(c.pieces[i].bytes - payload.size(), '\0'));
        EXPECT_EQ(w[i].payload, payload);
    }
    // Every counter written reads back as the host gave it, the half of an
    // odd last one filled with zeros.
    const int counters = (c.count + 1) / 2;
    const int first = QByteArray(c.address).toInt() - 200;
    const int stored = std::min(counters, 56 - first); // DRC255 is the unit's last counter
    QByteArray expected = data.left(4 * stored);
    expected.append(QByteArray(4 * stored - expected.size(), '\0'));
    EXPECT_EQ(Get(AreaDRC, c.address, 2 * stored), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DrcWrite, ::testing::ValuesIn(kDrcCases),
                         [](const ::testing::TestParamInfo<DrcCase> &p) {
                             return "case" + std::to_string(p.index);
                         });

TEST_F(DriverValues, DrcWriteFrameCarriesTheBlocksCounters) {
    info.comMode = ComModeToPlc;
    info.maxUnitsPerFrame = 4;
    std::vector<QByteArray> bodies;
    EXPECT_EQ(Set(AreaDRC, "201", Bytes({0x40, 0xE2, 0x01, 0x00, 4, 3, 2, 1, 0x78, 0x56, 0x34, 0x12}), 6), 2);
    TakeWrites(&bodies);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], QByteArray("014702DRC0201"
                                    "0001E240"
                                    "01020304"));
    EXPECT_EQ(bodies[1], QByteArray("014701DRC0203"
                                    "12345678"));
}

// ---------------------------------------------------------------------------
// The ends of the areas

TEST_F(DriverValues, FirstIndexOutsideTheAreaIsRefused) {
    struct Outside {
        int area;
        const char *address;
    } cases[] = {{AreaD, "10000"}, {AreaR, "-1"},    {AreaM, "20000"},
                 {AreaX, "-3"},    {AreaDRC, "258"}, {AreaDRC, "199"}};
    SetImage(AreaR, "0", Bytes({9, 9}), 1);
    for (int mode : {0, 2}) {
        info.comMode = mode;
        for (const Outside &c : cases) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " area " << c.area << " " << c.address);
            QString text = QString::fromLatin1(c.address);
            QByteArray data("keep");
            EXPECT_EQ(GetRegisterData(nullptr, c.area, text, 0, data, 2), 0);
            EXPECT_EQ(data, QByteArray("keep"));
            EXPECT_EQ(Set(c.area, c.address, Bytes({1, 1, 1, 1}), 2), 0);
        }
    }
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_EQ(Get(AreaR, "0", 1), Bytes({9, 9})); // R-1 x2 would reach R0
}

TEST_F(DriverValues, CountIsCutAtTheEndOfTheArea) {
    SetImage(AreaRT, "0", Bytes({5, 5, 6, 6}), 2); // lies just after D9999
    EXPECT_EQ(Set(AreaD, "9999", Bytes({1, 1, 2, 2, 3, 3}), 3), 1);
    EXPECT_EQ(Get(AreaD, "9999", 3), Bytes({1, 1}));
    EXPECT_EQ(Get(AreaRT, "0", 2), Bytes({5, 5, 6, 6}));
    EXPECT_EQ(Get(AreaM, "19998", 5).size(), 2);
    EXPECT_EQ(Get(AreaDRC, "257", 6).size(), 4);

    // Writes to the unit end at the last element of its area.
    info.comMode = ComModeToPlc;
    EXPECT_EQ(Set(AreaD, "4094", Sequence(8), 4), 1);
    EXPECT_EQ(Set(AreaY, "254", Bytes({1, 1, 1}), 3), 3);
    EXPECT_EQ(Set(AreaM, "2001", Bytes({1, 1}), 2), 4);
    // R ends twice: at R4167 and at R8071.
    EXPECT_EQ(Set(AreaR, "4166", Sequence(8), 4), 5);
    EXPECT_EQ(Set(AreaR, "8071", Sequence(8), 4), 6);
    const std::vector<VarInfo> w = TakeAllWrites();
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[4].startIndex, 4166);
    EXPECT_EQ(w[4].count, 2);
    EXPECT_EQ(w[4].payload, Sequence(4));
    EXPECT_EQ(w[5].startIndex, 8071);
    EXPECT_EQ(w[5].count, 1);
    EXPECT_EQ(w[0].startIndex, 4094);
    EXPECT_EQ(w[0].count, 2);
    EXPECT_EQ(w[0].payload, Sequence(4));
    EXPECT_EQ(w[1].startIndex, 254);
    EXPECT_EQ(w[2].startIndex, 255);
    EXPECT_EQ(w[3].startIndex, 2001);
    EXPECT_EQ(w[3].count, 1);
}

// A write to the unit that starts beyond its area sends nothing and stores
// nothing: it is reported as a failed write. The image itself keeps its
// capacity for writes that stay in it.
struct BeyondCase {
    const char *what;
    int area;
    const char *address;
    int count;
};

TEST_F(DriverValues, WriteBeyondTheUnitsAreaIsRefused) {
    const BeyondCase cases[] = {
        {"Y256", AreaY, "256", 1},     {"M2002", AreaM, "2002", 2},   {"S1000", AreaS, "1000", 1},
        {"M10000", AreaM, "10000", 1}, {"M19999", AreaM, "19999", 1}, {"DRC256", AreaDRC, "256", 2},
        {"DRC257", AreaDRC, "257", 2}, {"D4096", AreaD, "4096", 1},   {"D9999", AreaD, "9999", 1},
        {"R4168", AreaR, "4168", 2},   {"R4999", AreaR, "4999", 1},   {"R8072", AreaR, "8072", 1},
        {"RT256", AreaRT, "256", 1},   {"RC200", AreaRC, "200", 1},
    };
    for (const BeyondCase &c : cases) {
        SCOPED_TRACE(c.what);
        info.comMode = ComModeImageOnly;
        SetImage(c.area, c.address, Bytes({0, 0, 0, 0}), c.count);
        const QByteArray before = Get(c.area, c.address, c.count);
        info.comMode = ComModeToPlc;
        EXPECT_EQ(Set(c.area, c.address, Bytes({1, 1, 1, 1}), c.count), 0);
        EXPECT_TRUE(TakeWrites().empty());
        EXPECT_EQ(Get(c.area, c.address, c.count), before);
    }
    EXPECT_EQ(ComCommunication(), nullptr);
    info.comMode = ComModeImageOnly;
    EXPECT_EQ(Set(AreaM, "19999", Bytes({1}), 1), 1);
    EXPECT_EQ(Get(AreaM, "19999", 1), Bytes({1}));
}

} // namespace

namespace {

// With per-variable stations a frame carries the station in one byte: a
// station outside 0-255 is refused like an invalid address, and nothing is
// read, written or queued.
TEST_F(DriverValues, PerStationStationOutsideAByteIsRefused) {
    info.perVarStation = 1;
    SetImage(AreaD, "100", Bytes({0x34, 0x12}), 1, 255);
    EXPECT_EQ(Get(AreaD, "100", 1, 255), Bytes({0x34, 0x12}));
    for (int station : {-1, 256, 511, 100000}) {
        SCOPED_TRACE(station);
        QString text = QStringLiteral("100");
        QByteArray data("keep");
        EXPECT_EQ(GetRegisterData(nullptr, AreaD, text, station, data, 1), 0);
        EXPECT_EQ(data, QByteArray("keep"));
        EXPECT_EQ(Set(AreaD, "100", Bytes({1, 1}), 1, station), 0);
        info.comMode = ComModeToPlc;
        EXPECT_EQ(Set(AreaD, "100", Bytes({1, 1}), 1, station), 0);
        info.comMode = ComModeImageOnly;
        VarInfo once;
        once.linkId = info.linkId;
        once.areaType = AreaD;
        once.addressText = text;
        once.station = station;
        once.count = 1;
        EXPECT_EQ(AddListOnceReadVar(&once, 0), 0);
    }
    EXPECT_EQ(ComCommunication(), nullptr);
    // Station 255 (and 0) are stations; the refused writes left 255 alone.
    EXPECT_EQ(Get(AreaD, "100", 1, 255), Bytes({0x34, 0x12}));
    EXPECT_EQ(Get(AreaD, "100", 1, 0), Bytes({0, 0}));
}

} // namespace
