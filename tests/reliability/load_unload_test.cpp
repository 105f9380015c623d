// The library loaded and unloaded 1000 times, the way a host does it, with
// a short polling session against a SimPlc on every load: a cyclic read,
// a write and a one-shot read complete, and requests are left pending (a
// frame in flight, queued writes and reads) for the unload to destroy.
// Each load must start from a fresh driver object (the previous load's
// values and lists are gone) and each dlclose must really unmap the
// library. The ASan build runs this under LeakSanitizer, so whatever a
// load allocates and its unload does not free is reported.
#include "fatekfb.h"
#include "support/sim_plc.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using testplc::SimPlc;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL; // the sanitizers refuse RTLD_DEEPBIND
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

struct Exports {
    SetComInfoFn SetComInfo;
    RegistCallBackFuncIntfFn RegistCallBackFuncIntf;
    ReCreatReadVarListFn ReCreatReadVarList;
    AddListOnceReadVarFn AddListOnceReadVar;
    ComCommunicationFn ComCommunication;
    DataComFn DataCom;
    GetRegisterDataFn GetRegisterData;
    SetRegisterDataFn SetRegisterData;
};

template <class F> bool Resolve(void *handle, const char *name, F &out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

int gCallbacks = 0;
int gLastStatus = 0;
int OnCallback(int32_t, int32_t, int32_t, int32_t status) {
    ++gCallbacks;
    gLastStatus = status;
    return 0;
}

bool LibraryIsMapped() {
    void *h = dlopen(FATEKFB_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

uint16_t Word(const QByteArray &b, int i) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b.at(2 * i)) | static_cast<uint8_t>(b.at(2 * i + 1))
                                                                         << 8);
}

TEST(LoadUnload, ThousandCyclesWithPollingInBetween) {
    ASSERT_FALSE(LibraryIsMapped());
    SimPlc plc;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        SCOPED_TRACE("load " + std::to_string(cycle));
        void *handle = dlopen(FATEKFB_LIBRARY_PATH, kOpenFlags);
        ASSERT_NE(handle, nullptr) << dlerror();
        Exports x{};
        ASSERT_TRUE(Resolve(handle, "SetComInfo", x.SetComInfo) &&
                    Resolve(handle, "RegistCallBackFuncIntf", x.RegistCallBackFuncIntf) &&
                    Resolve(handle, "ReCreatReadVarList", x.ReCreatReadVarList) &&
                    Resolve(handle, "AddListOnceReadVar", x.AddListOnceReadVar) &&
                    Resolve(handle, "ComCommunication", x.ComCommunication) &&
                    Resolve(handle, "DataCom", x.DataCom) &&
                    Resolve(handle, "GetRegisterData", x.GetRegisterData) &&
                    Resolve(handle, "SetRegisterData", x.SetRegisterData));

        ComInfo info{};
        info.maxUnitsPerFrame = 32;
        info.defaultStation = 1;
        info.linkId = 3;
        info.comMode = ComModeToPlc;
        x.SetComInfo(&info);
        x.RegistCallBackFuncIntf(OnCallback, cycle);
        gCallbacks = 0;

        // Fresh object: the previous load's values and lists are gone.
        QString d100 = QStringLiteral("100"), d200 = QStringLiteral("200"), d300 = QStringLiteral("300");
        QByteArray values;
        ASSERT_EQ(x.GetRegisterData(nullptr, AreaD, d100, 1, values, 2), 1);
        ASSERT_EQ(values, QByteArray(4, '\0'));
        ASSERT_EQ(x.ComCommunication(), nullptr) << "a request survived the unload";

        const uint16_t v = static_cast<uint16_t>(0x1000 + cycle);
        plc.At(1).D[100] = v;
        plc.At(1).D[101] = static_cast<uint16_t>(~v);
        plc.At(1).D[300] = static_cast<uint16_t>(v ^ 0x5555);
        QList<ReadVarItem> items;
        ReadVarItem item;
        item.areaType = AreaD;
        item.addressText = d100;
        item.nameText = QStringLiteral("d");
        item.count = 2;
        items.append(item);
        ASSERT_EQ(x.ReCreatReadVarList(&items), 1);
        QString name = QStringLiteral("w");
        QByteArray data;
        data.append(static_cast<char>(v & 0xFF)).append(static_cast<char>(v >> 8));
        ASSERT_EQ(x.SetRegisterData(name, AreaD, d200, 1, data, 1, 0, 0), 1);
        VarInfo once;
        once.ownerId = 2;
        once.ownerItem = cycle;
        once.linkId = info.linkId;
        once.areaType = AreaD;
        once.addressText = d300;
        once.count = 1;
        ASSERT_EQ(x.AddListOnceReadVar(&once, 0), 1);

        // Write, one-shot read, cyclic read.
        for (int turn = 0; turn < 3; ++turn) {
            SendFrame *f = x.ComCommunication();
            ASSERT_NE(f, nullptr);
            QByteArray reply = plc.Answer(f->frameBytes);
            ASSERT_EQ(x.DataCom(&reply, reply.size())->resultCode, ResultDone);
        }
        ASSERT_EQ(plc.At(1).D[200], v);
        ASSERT_EQ(gCallbacks, 1);
        ASSERT_EQ(gLastStatus, CallbackDone);
        ASSERT_EQ(x.GetRegisterData(nullptr, AreaD, d100, 1, values, 2), 1);
        ASSERT_EQ(Word(values, 0), v);
        ASSERT_EQ(Word(values, 1), static_cast<uint16_t>(~v));
        ASSERT_EQ(x.GetRegisterData(nullptr, AreaD, d300, 1, values, 1), 1);
        ASSERT_EQ(Word(values, 0), static_cast<uint16_t>(v ^ 0x5555));

        // Leave work behind: queued writes and reads, and a frame in flight.
        QByteArray many(40, '\x11');
        ASSERT_GT(x.SetRegisterData(name, AreaD, d200, 1, many, 20, 0, 0), 0);
        once.ownerItem = -cycle;
        ASSERT_GT(x.AddListOnceReadVar(&once, 0), 0);
        ASSERT_NE(x.ComCommunication(), nullptr);

        x.SetComInfo(nullptr);
        ASSERT_EQ(dlclose(handle), 0) << dlerror();
        ASSERT_FALSE(LibraryIsMapped()) << "dlclose left the library loaded";
    }
}

} // namespace
