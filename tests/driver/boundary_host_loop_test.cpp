// The loaded library driven as an HMI runtime drives it: every export
// resolved by its plain name (dlsym, GetProcAddress on Windows), a polling
// cycle, writes and a one-shot read against the test PLC, all through the
// resolved pointers.
#include "boundary_loaded_driver.h"
#include "support/sim_plc.h"

#include <gtest/gtest.h>

#include <vector>

using namespace boundary;
using testplc::SimPlc;

namespace {

struct Call {
    int arg, ownerId, ownerItem, status;
};
std::vector<Call> calls;

int Record(int32_t arg, int32_t ownerId, int32_t ownerItem, int32_t status) {
    calls.push_back({arg, ownerId, ownerItem, status});
    return 0;
}

class HostLoop : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.error().empty()) << lib.error();
        calls.clear();
        info = HostComInfo();
        info.comMode = ComModeToPlc; // host writes go to the PLC
        lib.SetComInfo(&info);
        lib.RegistCallBackFuncIntf(&Record, 9);
    }

    // One turn of the host's loop; false when the driver had nothing to send.
    bool Turn(int *resultCode = nullptr) {
        SendFrame *frame = lib.ComCommunication();
        if (!frame) return false;
        EXPECT_EQ(frame->frameLength, frame->frameBytes.size());
        sent.append(frame->frameBytes);
        QByteArray reply = plc.Answer(frame->frameBytes);
        EXPECT_EQ(reply.size(), frame->replyLength) << frame->frameBytes.constData();
        VarInfo *result = lib.DataCom(&reply, reply.size());
        EXPECT_NE(result, nullptr);
        if (!result) return true;
        if (resultCode) *resultCode = result->resultCode;
        EXPECT_EQ(result->resultCode, ResultDone) << frame->frameBytes.constData();
        return true;
    }

    QByteArray Get(int areaType, const char *address, int count) {
        QString text = QString::fromLatin1(address);
        QByteArray data;
        EXPECT_EQ(lib.GetRegisterData(nullptr, areaType, text, 0, data, count), 1);
        return data;
    }

    int Set(int areaType, const char *address, const QByteArray &data, int count) {
        QString name = QStringLiteral("hmi"), text = QString::fromLatin1(address);
        QByteArray values = data;
        return lib.SetRegisterData(name, areaType, text, 0, values, count, 3, 4);
    }

    LoadedDriver lib;
    ComInfo info{};
    SimPlc plc;
    QList<QByteArray> sent;
};

TEST_F(HostLoop, PollsACycleWritesAndReadsOnceThroughTheResolvedExports) {
    testplc::PlcMemory &m = plc.At(1);
    m.D[100] = 0x1234;
    m.D[101] = 0xFFFE;
    m.Y[3] = 1;
    m.DRC[200] = 70000;

    QList<ReadVarItem> items;
    auto add = [&](int areaType, const char *address, int count) {
        ReadVarItem item;
        item.areaType = static_cast<uint8_t>(areaType);
        item.addressText = QString::fromLatin1(address);
        item.nameText = QStringLiteral("tag");
        item.count = count;
        items.append(item);
    };
    add(AreaD, "100", 2);
    add(AreaY, "0", 8);
    add(AreaDRC, "200", 2);
    ASSERT_EQ(lib.ReCreatReadVarList(&items), 3);

    // One cycle: the three blocks in area order; the flag comes with the
    // completion after them.
    EXPECT_EQ(info.cycleDone, 0);
    int turns = 0;
    while (info.cycleDone == 0 && turns < 10 && Turn())
        ++turns;
    EXPECT_EQ(turns, 4);
    EXPECT_EQ(info.cycleDone, 1);
    ASSERT_EQ(sent.size(), 4);
    EXPECT_EQ(sent[0], Fatek("014601WY00009E"));
    EXPECT_EQ(sent[1], Fatek("014602D0010064"));
    EXPECT_EQ(sent[2].mid(3, 5), QByteArray("4601D"));
    EXPECT_EQ(sent[3], sent[0]);

    EXPECT_EQ(Hex(Get(AreaD, "100", 2)), "34 12 FE FF");
    EXPECT_EQ(Hex(Get(AreaY, "0", 8)), "00 00 00 01 00 00 00 00");
    // 70000 = 0x00011170.
    EXPECT_EQ(Hex(Get(AreaDRC, "200", 2)), "70 11 01 00");

    // Writes: a register and a point, sent before the next cyclic read (the
    // result is the number of writes pending).
    EXPECT_EQ(Set(AreaD, "200", QByteArray("\xCD\xAB", 2), 1), 1);
    EXPECT_EQ(Set(AreaY, "5", QByteArray("\x01", 1), 1), 2);
    sent.clear();
    ASSERT_TRUE(Turn());
    ASSERT_TRUE(Turn());
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].mid(3, 2), QByteArray("47"));
    EXPECT_EQ(sent[1].mid(3, 2), QByteArray("42"));
    EXPECT_EQ(m.D[200], 0xABCD);
    EXPECT_EQ(m.Y[5], 1);
    EXPECT_EQ(Hex(Get(AreaD, "200", 1)), "CD AB");

    // A one-shot read, reported through the registered callback.
    m.R[7] = 0x0BEE;
    VarInfo once;
    once.ownerId = 6;
    once.ownerItem = 8;
    once.linkId = info.linkId;
    once.areaType = AreaR;
    once.startIndex = 7;
    once.station = 1;
    once.count = 1;
    ASSERT_EQ(lib.AddListOnceReadVar(&once, 1), 1);
    sent.clear();
    ASSERT_TRUE(Turn());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], Fatek("014601R0000777"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg, info.callbackArg);
    EXPECT_EQ(calls[0].ownerId, 6);
    EXPECT_EQ(calls[0].ownerItem, 8);
    EXPECT_EQ(calls[0].status, CallbackDone);
    EXPECT_EQ(Hex(Get(AreaR, "7", 1)), "EE 0B");

    // The small exports, and the cycle goes on where it left off.
    QString drc = QStringLiteral("255");
    EXPECT_EQ(lib.PLCAddressChangeIntef(AreaDRC, drc), 55);
    EXPECT_EQ(lib.QueryFinishFlag(), 1);
    EXPECT_TRUE(Turn());
}

} // namespace
