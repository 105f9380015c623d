// The small exports of the host boundary (ComInfo and callback registration,
// the finish flag, address conversion) and what every export does before the
// host has registered its ComInfo. Each test works on a freshly loaded copy
// of the library, so no state is shared with other tests.
#include "boundary_loaded_driver.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

using namespace boundary;

namespace {

class FreshLibrary : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lib.error().empty()) << lib.error(); }

    // A one-shot read of D10 (one register) for this link, queued as it is.
    void QueueOnceRead(const ComInfo &info, int ownerId, int ownerItem) {
        VarInfo once;
        once.ownerId = ownerId;
        once.ownerItem = ownerItem;
        once.requestKind = RequestRead;
        once.linkId = info.linkId;
        once.areaType = AreaD;
        once.startIndex = 10;
        once.station = 1;
        once.count = 1;
        ASSERT_EQ(lib.AddListOnceReadVar(&once, 1), 1);
    }
    // Sends the queued D10 read and answers it with 0xABCD.
    VarInfo *AnswerOnceRead() {
        SendFrame *frame = lib.ComCommunication();
        EXPECT_NE(frame, nullptr);
        if (!frame) return nullptr;
        EXPECT_EQ(frame->frameBytes, Fatek("014601D0001063"));
        QByteArray reply = Fatek("01460ABCD07");
        return lib.DataCom(&reply, reply.size());
    }

    LoadedDriver lib;
};

struct AddressCase {
    int areaType;
    const char *text;
    int index;
};

TEST_F(FreshLibrary, PLCAddressChangeIntefConvertsAddressTexts) {
    const AddressCase cases[] = {
        // DRC counters are numbered from 200.
        {AreaDRC, "200", 0},
        {AreaDRC, "255", 55},
        {AreaDRC, "199", -1},
        {AreaDRC, "0", -1},
        {AreaDRC, "-200", -1},
        {AreaDRC, "abc", -1},
        {AreaDRC, "", -1},
        {AreaDRC, "2147483647", 2147483447},
        // Every other area: the decimal value as it is, a non-number as 0.
        {AreaR, "abc", 0},
        {AreaR, "-5", -5},
        {AreaX, "1000", 1000},
        {AreaD, "0100", 100},
        {AreaD, "12abc", 0},
        {AreaD, "0x10", 0},
        {AreaD, "2147483648", 0},
        {AreaM, "", 0},
        {12, "42", 42},
        {-1, "7", 7},
        {INT_MAX, "-3", -3},
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "area " << c.areaType << " text \"" << c.text << "\"");
        QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(lib.PLCAddressChangeIntef(c.areaType, text), c.index);
        EXPECT_EQ(text, QString::fromLatin1(c.text));
    }
}

TEST_F(FreshLibrary, QueryFinishFlagIsAlwaysOne) {
    EXPECT_EQ(lib.QueryFinishFlag(), 1);
    ComInfo info = HostComInfo();
    lib.SetComInfo(&info);
    EXPECT_EQ(lib.QueryFinishFlag(), 1);
    VarInfo read;
    read.linkId = info.linkId;
    read.areaType = AreaD;
    read.count = 1;
    read.station = 1;
    ASSERT_EQ(lib.AddListReadVar(&read), 1);
    ASSERT_NE(lib.ComCommunication(), nullptr);
    EXPECT_EQ(lib.QueryFinishFlag(), 1) << "with a request in flight";
}

TEST_F(FreshLibrary, SetComInfoClearsOnlyTheTwoResetWords) {
    // The record as a host that knows only the offsets sees it, with room
    // beyond the 76 bytes the driver uses.
    int32_t raw[24];
    for (int i = 0; i < 24; ++i)
        raw[i] = 0x5A000000 + i;
    lib.SetComInfo(reinterpret_cast<ComInfo *>(raw));
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i * 4);
        if (i == 40 / 4 || i == 52 / 4)
            EXPECT_EQ(raw[i], 0);
        else
            EXPECT_EQ(raw[i], 0x5A000000 + i);
    }
}

TEST_F(FreshLibrary, SecondSetComInfoSwitchesRecordsAndLeavesTheFirstAlone) {
    ComInfo first = HostComInfo();
    lib.SetComInfo(&first);
    EXPECT_EQ(first.resetWord1, 0);
    EXPECT_EQ(first.resetWord2, 0);
    first.resetWord1 = 77;
    first.resetWord2 = 78;
    first.cycleDone = 0;
    const ComInfo firstBefore = first;

    ComInfo second = HostComInfo();
    second.cycleDone = 0;
    lib.SetComInfo(&second);
    EXPECT_EQ(second.resetWord1, 0);
    EXPECT_EQ(second.resetWord2, 0);
    EXPECT_EQ(std::memcmp(&first, &firstBefore, sizeof first), 0) << "the first record was changed";

    // The driver now works through the second record only.
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    EXPECT_EQ(second.cycleDone, 1);
    EXPECT_EQ(first.cycleDone, 0);
}

struct CallbackCall {
    int arg, ownerId, ownerItem, status;
};
std::vector<CallbackCall> firstCalls, secondCalls;

int FirstCallback(int32_t arg, int32_t ownerId, int32_t ownerItem, int32_t status) {
    firstCalls.push_back({arg, ownerId, ownerItem, status});
    return 0;
}
int SecondCallback(int32_t arg, int32_t ownerId, int32_t ownerItem, int32_t status) {
    secondCalls.push_back({arg, ownerId, ownerItem, status});
    return 0;
}

TEST_F(FreshLibrary, SecondCallbackRegistrationReplacesTheFirst) {
    firstCalls.clear();
    secondCalls.clear();
    ComInfo info = HostComInfo();
    lib.SetComInfo(&info);
    lib.RegistCallBackFuncIntf(&FirstCallback, 1);
    lib.RegistCallBackFuncIntf(&SecondCallback, 2);
    QueueOnceRead(info, 3, 4);
    VarInfo *result = AnswerOnceRead();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->resultCode, ResultDone);
    EXPECT_TRUE(firstCalls.empty());
    ASSERT_EQ(secondCalls.size(), 1u);
    EXPECT_EQ(secondCalls[0].arg, 0x55);
    EXPECT_EQ(secondCalls[0].ownerId, 3);
    EXPECT_EQ(secondCalls[0].ownerItem, 4);
    EXPECT_EQ(secondCalls[0].status, CallbackDone);
}

TEST_F(FreshLibrary, RightAfterLoadListsAreEmptyAndTheImageIsZero) {
    ComInfo info = HostComInfo();
    info.cycleDone = 0;
    lib.SetComInfo(&info);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleDone, 1);
    QByteArray none;
    VarInfo *result = lib.DataCom(&none, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->resultCode, ResultDone);
    EXPECT_EQ(result->ownerId | result->ownerItem | result->requestKind | result->linkId, 0);
    EXPECT_EQ(result->areaType | result->startIndex | result->station | result->count, 0);
    EXPECT_TRUE(result->varName.isEmpty());

    // Every unit of every area, read whole.
    struct {
        int areaType;
        const char *first;
        int units, bytes;
    } areas[] = {{AreaX, "0", 20000, 20000},  {AreaY, "0", 20000, 20000}, {AreaM, "0", 20000, 20000},
                 {AreaS, "0", 20000, 20000},  {AreaT, "0", 20000, 20000}, {AreaC, "0", 20000, 20000},
                 {AreaR, "0", 10000, 20000},  {AreaD, "0", 10000, 20000}, {AreaRT, "0", 10000, 20000},
                 {AreaRC, "0", 10000, 20000}, {AreaF, "0", 10000, 20000}, {AreaDRC, "200", 116, 232}};
    for (const auto &a : areas) {
        SCOPED_TRACE(a.areaType);
        QString first = QString::fromLatin1(a.first);
        QByteArray data;
        ASSERT_EQ(lib.GetRegisterData(nullptr, a.areaType, first, 0, data, a.units), 1);
        ASSERT_EQ(data.size(), a.bytes);
        EXPECT_EQ(data.count('\0'), a.bytes) << "non-zero bytes in a fresh image";
    }
}

TEST_F(FreshLibrary, ExportsReadingComInfoDoNothingBeforeSetComInfo) {
    // ComCommunication: nothing to send.
    EXPECT_EQ(lib.ComCommunication(), nullptr);

    // DataCom: the result record with result code 1, nothing else.
    QByteArray reply = Fatek("014601234FFFEDE");
    VarInfo *result = lib.DataCom(&reply, reply.size());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->resultCode, ResultDone);
    EXPECT_EQ(result->areaType | result->startIndex | result->count, 0);
    result = lib.DataCom(nullptr, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->resultCode, ResultDone);

    // ReCreatReadVarList: no list.
    QList<ReadVarItem> items;
    ReadVarItem item;
    item.areaType = AreaD;
    item.addressText = QStringLiteral("100");
    item.count = 2;
    items.append(item);
    EXPECT_EQ(lib.ReCreatReadVarList(&items), 0);

    // AddListOnceReadVar (filtered path): 0, and the caller's record untouched.
    VarInfo once;
    once.ownerId = 9;
    once.addressText = QStringLiteral("100");
    once.areaType = AreaD;
    once.startIndex = 12345;
    once.station = 3;
    once.count = 4;
    once.extra1 = 6;
    once.extra2 = 7;
    EXPECT_EQ(lib.AddListOnceReadVar(&once, 0), 0);
    EXPECT_EQ(once.startIndex, 12345);
    EXPECT_EQ(once.station, 3);
    EXPECT_EQ(once.count, 4);
    EXPECT_EQ(once.extra1, 6);
    EXPECT_EQ(once.extra2, 7);

    // GetRegisterData: 0, data untouched.
    QString d100 = QStringLiteral("100");
    QByteArray data("\xEE\xEE\xEE", 3);
    EXPECT_EQ(lib.GetRegisterData(nullptr, AreaD, d100, 0, data, 2), 0);
    EXPECT_EQ(Hex(data), "EE EE EE");

    // SetRegisterData: 0, whatever the mode would have been.
    QString name = QStringLiteral("w");
    QByteArray value("\x34\x12", 2);
    EXPECT_EQ(lib.SetRegisterData(name, AreaD, d100, 0, value, 1, 0, 0), 0);

    // None of it left a trace: nothing queued, nothing stored.
    ComInfo info = HostComInfo();
    info.comMode = ComModeToPlc;
    info.cycleDone = 0;
    lib.SetComInfo(&info);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleDone, 1);
    QByteArray after;
    EXPECT_EQ(lib.GetRegisterData(nullptr, AreaD, d100, 0, after, 2), 1);
    EXPECT_EQ(Hex(after), "00 00 00 00");
}

TEST_F(FreshLibrary, QueuedFramesSetTheFrameCountersExceptForwardingWrites) {
    ComInfo info = HostComInfo();
    info.linkId = 3;
    lib.SetComInfo(&info);

    // A Fatek read: one frame, none answered yet.
    VarInfo read;
    read.linkId = 3;
    read.areaType = AreaD;
    read.startIndex = 10;
    read.count = 1;
    read.station = 1;
    ASSERT_EQ(lib.AddListReadVar(&read), 1);
    info.frameCount = 7;
    info.framesDone = 3;
    SendFrame *frame = lib.ComCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->frameBytes, Fatek("014601D0001063"));
    EXPECT_EQ(info.frameCount, 1);
    EXPECT_EQ(info.framesDone, 0);
    QByteArray reply = Fatek("01460ABCD07");
    ASSERT_NE(lib.DataCom(&reply, reply.size()), nullptr);

    // A forwarding write leaves both counters as the host had them.
    info.forwardMode = FormatForward;
    info.frameCount = 7;
    info.framesDone = 3;
    VarInfo write;
    write.ownerId = 7;
    write.requestKind = RequestWrite;
    write.linkId = 3;
    write.areaType = AreaD;
    write.startIndex = 10;
    write.count = 1;
    write.station = 1;
    write.payload = QByteArray("\x34\x12", 2);
    ASSERT_EQ(lib.AddListWriteVar(&write, 1), 1);
    frame = lib.ComCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(Hex(frame->frameBytes),
              "18 07 01 03 01 00 07 00 00 00 0A 00 01 00 00 00 00 00 00 00 00 34 12 7C");
    EXPECT_EQ(frame->replyLength, 9);
    EXPECT_EQ(info.frameCount, 7);
    EXPECT_EQ(info.framesDone, 3);
}

TEST_F(FreshLibrary, ClearingTheComInfoPointerReturnsToTheEmptyResults) {
    ComInfo info = HostComInfo();
    lib.SetComInfo(&info);
    lib.SetComInfo(nullptr);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    VarInfo *result = lib.DataCom(nullptr, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->resultCode, ResultDone);
    QString d100 = QStringLiteral("100");
    QByteArray data;
    EXPECT_EQ(lib.GetRegisterData(nullptr, AreaD, d100, 0, data, 1), 0);
    EXPECT_TRUE(data.isEmpty());
}

} // namespace
