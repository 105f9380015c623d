// Loading and unloading the built library for real: the driver object is
// built at load, used through the exports, destroyed at unload, and a second
// load starts from scratch.
#include "boundary_loaded_driver.h"
#include "driver/internals.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace boundary;

namespace {

TEST(LibraryLoad, ExportsComeFromTheLoadedFile) {
    LoadedDriver lib;
    ASSERT_TRUE(lib.error().empty()) << lib.error();
    const std::string file = ModuleFileOf(reinterpret_cast<void *>(lib.ComCommunication));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file, ExpectedLibraryFile());
    // Not the copy that this executable links in.
    EXPECT_NE(reinterpret_cast<void *>(lib.SetComInfo), reinterpret_cast<void *>(&::SetComInfo));
    EXPECT_NE(reinterpret_cast<void *>(lib.DataCom), reinterpret_cast<void *>(&::DataCom));
}

TEST(LibraryLoad, UseUnloadAndReloadFindsTheFreshState) {
    {
        LoadedDriver lib;
        ASSERT_TRUE(lib.error().empty()) << lib.error();
        ComInfo info = HostComInfo();
        lib.SetComInfo(&info);
        lib.FlashLocalRegister(1, 2, 3);

        QList<ReadVarItem> items;
        ReadVarItem level;
        level.areaType = AreaD;
        level.addressText = QStringLiteral("100");
        level.nameText = QStringLiteral("level");
        level.count = 2;
        items.append(level);
        ASSERT_EQ(lib.ReCreatReadVarList(&items), 1);

        SendFrame *frame = lib.ComCommunication();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->frameBytes, Fatek("014602D0010064"));
        EXPECT_EQ(frame->frameLength, 16);
        EXPECT_EQ(frame->replyLength, 17);
        EXPECT_EQ(info.frameCount, 1);
        EXPECT_EQ(info.framesDone, 0);

        // D100 = 0x1234, D101 = 0xFFFE.
        QByteArray reply = Fatek("014601234FFFEDE");
        VarInfo *result = lib.DataCom(&reply, reply.size());
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->resultCode, ResultDone);
        EXPECT_EQ(result->areaType, AreaD);
        EXPECT_EQ(result->startIndex, 100);
        EXPECT_EQ(result->count, 2);
        EXPECT_EQ(result->varName, QStringLiteral("level"));

        QString d100 = QStringLiteral("100");
        QByteArray values;
        EXPECT_EQ(lib.GetRegisterData(nullptr, AreaD, d100, 0, values, 2), 1);
        EXPECT_EQ(Hex(values), "34 12 FE FF");

        // ComModeImageOnly: the value goes to the image only.
        QString name = QStringLiteral("setpoint"), d200 = QStringLiteral("200");
        QByteArray setpoint("\xCD\xAB", 2);
        EXPECT_EQ(lib.SetRegisterData(name, AreaD, d200, 0, setpoint, 1, 0, 0), 1);
        QByteArray back;
        EXPECT_EQ(lib.GetRegisterData(nullptr, AreaD, d200, 0, back, 1), 1);
        EXPECT_EQ(Hex(back), "CD AB");
        // DRC201 = 70000, two 16-bit units.
        QString drc201 = QStringLiteral("201");
        QByteArray counter("\x70\x11\x01\x00", 4);
        EXPECT_EQ(lib.SetRegisterData(name, AreaDRC, drc201, 0, counter, 2, 0, 0), 1);
        QByteArray counterBack;
        EXPECT_EQ(lib.GetRegisterData(nullptr, AreaDRC, drc201, 0, counterBack, 2), 1);
        EXPECT_EQ(Hex(counterBack), "70 11 01 00");
        frame = lib.ComCommunication();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->frameBytes, Fatek("014602D0010064")) << "no write frame is sent in ComModeImageOnly";

        ASSERT_TRUE(lib.Unload());
    }
    EXPECT_FALSE(LibraryIsMapped()) << "unloading left the library mapped";

    LoadedDriver lib;
    ASSERT_TRUE(lib.error().empty()) << lib.error();
    ComInfo info = HostComInfo();
    info.cycleDone = 0;
    lib.SetComInfo(&info);
    // Lists empty: nothing to send, and the cycle counts as done.
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleDone, 1);
    // Image zero.
    QString d100 = QStringLiteral("100"), d200 = QStringLiteral("200");
    QByteArray values("\xEE\xEE\xEE\xEE", 4);
    EXPECT_EQ(lib.GetRegisterData(nullptr, AreaD, d100, 0, values, 2), 1);
    EXPECT_EQ(Hex(values), "00 00 00 00");
    QByteArray back("\xEE\xEE", 2);
    EXPECT_EQ(lib.GetRegisterData(nullptr, AreaD, d200, 0, back, 1), 1);
    EXPECT_EQ(Hex(back), "00 00");
    QString drc201 = QStringLiteral("201");
    QByteArray counter("\xEE\xEE\xEE\xEE", 4);
    EXPECT_EQ(lib.GetRegisterData(nullptr, AreaDRC, drc201, 0, counter, 2), 1);
    EXPECT_EQ(Hex(counter), "00 00 00 00");
    // The result record is the fresh one, not the last load's.
    QByteArray none;
    VarInfo *result = lib.DataCom(&none, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->resultCode, ResultDone);
    EXPECT_EQ(result->areaType, 0);
    EXPECT_EQ(result->startIndex, 0);
    EXPECT_EQ(result->count, 0);
    EXPECT_TRUE(result->varName.isEmpty());
    EXPECT_TRUE(result->addressText.isEmpty());
    EXPECT_TRUE(result->payload.isEmpty());
}

TEST(LibraryLoad, EveryReloadStartsFromAZeroImage) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            LoadedDriver lib;
            ASSERT_TRUE(lib.error().empty()) << lib.error();
            ComInfo info = HostComInfo();
            lib.SetComInfo(&info);
            QString name = QStringLiteral("v"), addr = QStringLiteral("5");
            QByteArray before("\xEE", 1);
            EXPECT_EQ(lib.GetRegisterData(nullptr, AreaM, addr, 0, before, 1), 1);
            EXPECT_EQ(Hex(before), "00");
            QByteArray one("\x01", 1);
            EXPECT_EQ(lib.SetRegisterData(name, AreaM, addr, 0, one, 1, 0, 0), 1);
            QByteArray point;
            EXPECT_EQ(lib.GetRegisterData(nullptr, AreaM, addr, 0, point, 1), 1);
            EXPECT_EQ(Hex(point), "01");
        }
        EXPECT_FALSE(LibraryIsMapped());
    }
}

// The object the library builds at load, as the exported constructor builds
// it: empty lists, no ComInfo or callback, ListSelector 100, a zero image.
void ExpectFreshObject(const Fatek_FB_Series &d) {
    EXPECT_EQ(d.HostComInfo, nullptr);
    EXPECT_TRUE(fatek::Inside(d).ReadVarList.empty());
    EXPECT_TRUE(fatek::Inside(d).WriteVarList.empty());
    EXPECT_TRUE(fatek::Inside(d).OnceReadVarList.empty());
    EXPECT_TRUE(fatek::Inside(d).SendFrameList.empty());
    EXPECT_EQ(d.CallBack, nullptr);
    EXPECT_EQ(d.CallBackValue, 0);
    EXPECT_EQ(fatek::Inside(d).ListSelector, 100);
    EXPECT_EQ(fatek::Inside(d).WriteBurst, 0);
    EXPECT_EQ(fatek::Inside(d).OnceBurst, 0);
    EXPECT_EQ(fatek::Inside(d).CycleCounter, 0);
    EXPECT_EQ(fatek::Inside(d).CommFailed.load(), 0);
    const VarInfo &r = fatek::Inside(d).ResultVarInfo;
    EXPECT_EQ(r.ownerId | r.ownerItem | r.requestKind | r.forwardMode | r.linkId | r.resultCode, 0);
    EXPECT_EQ(r.areaType | r.startIndex | r.station | r.count | r.extra1 | r.extra2, 0);
    EXPECT_TRUE(r.varName.isEmpty());
    EXPECT_TRUE(r.addressText.isEmpty());
    EXPECT_TRUE(r.payload.isEmpty());
    EXPECT_EQ(fatek::Inside(d).LocalRegister.ExtRegisterCount(), 0);
    int nonZero = 0;
    for (int a = 0; a < fatek::kBitAreaCount; ++a)
        for (int w = 0; w < fatek::kBitAreaWords; ++w)
            nonZero += fatek::Inside(d).LocalRegister.BitWord(a, w) != 0;
    for (int a = 0; a < fatek::kWordAreaCount; ++a)
        for (int r = 0; r < fatek::kWordAreaRegisters; ++r)
            nonZero += fatek::Inside(d).LocalRegister.Register(a, r) != 0;
    EXPECT_EQ(nonZero, 0) << "image words not zero";
}

TEST(LibraryLoad, ExportedConstructorBuildsAFreshObjectTheExportsLeaveAlone) {
    LoadedDriver lib;
    ASSERT_TRUE(lib.error().empty()) << lib.error();
    using Structor = void(FATEKFB_MEMBER_CALL *)(Fatek_FB_Series *);
    const auto construct = reinterpret_cast<Structor>(lib.Symbol("_ZN15Fatek_FB_SeriesC1Ev"));
    const auto destroy = reinterpret_cast<Structor>(lib.Symbol("_ZN15Fatek_FB_SeriesD1Ev"));
    ASSERT_NE(construct, nullptr);
    ASSERT_NE(destroy, nullptr);

    // Dirty storage: everything the object shows must come from the constructor.
    void *storage = ::operator new(sizeof(Fatek_FB_Series));
    std::memset(storage, 0xA5, sizeof(Fatek_FB_Series));
    construct(static_cast<Fatek_FB_Series *>(storage));
    Fatek_FB_Series *object = std::launder(static_cast<Fatek_FB_Series *>(storage));
    ExpectFreshObject(*object);

    // The exports work on the library's own object, never on this one.
    ComInfo info = HostComInfo();
    lib.SetComInfo(&info);
    QString name = QStringLiteral("x"), addr = QStringLiteral("7");
    QByteArray word("\x01\x02", 2);
    EXPECT_EQ(lib.SetRegisterData(name, AreaR, addr, 0, word, 1, 0, 0), 1);
    EXPECT_EQ(object->HostComInfo, nullptr);
    EXPECT_EQ(fatek::Inside(*object).LocalRegister.Register(AreaR - AreaR, 7), 0);

    destroy(object);
    ::operator delete(storage);
}

} // namespace
