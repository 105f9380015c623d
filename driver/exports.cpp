// The library's exported entry points. Each works on the library's driver
// object (or on one lent by a test, driver/exports.h), catches whatever
// the work throws (nothing crosses into the host) and answers its empty
// result in that case.
#include "driver/exports.h"
#include "driver/fatek_fb_series.h"
#include "driver/layout_checks.h"

#include <exception>

namespace {

// The one driver object the host talks to: constructed when the library is
// loaded, destroyed when it is unloaded.
Fatek_FB_Series HostDriver;
// The object the exports work on: the host's, unless a test has lent its own.
Fatek_FB_Series *Target = &HostDriver;

// Kept for the host; nothing reads them.
int32_t FlashValues[3] = {0, 0, 0};

template <class F, class R> R Guarded(F &&work, R empty) noexcept {
    try {
        return work();
    } catch (...) {
        return empty;
    }
}

} // namespace

Fatek_FB_Series *fatek::UseDriver(Fatek_FB_Series *driver) {
    Fatek_FB_Series *previous = Target == &HostDriver ? nullptr : Target;
    Target = driver ? driver : &HostDriver;
    return previous;
}

extern "C" {

FATEKFB_EXPORT void SetComInfo(ComInfo *info) {
    Target->HostComInfo = info;
    if (info) {
        info->resetWord1 = 0;
        info->resetWord2 = 0;
    }
}

FATEKFB_EXPORT void RegistCallBackFuncIntf(CallBackFunc callback, int32_t value) {
    Target->CallBack = callback;
    Target->CallBackValue = value;
}

FATEKFB_EXPORT void FlashLocalRegister(int32_t a, int32_t b, int32_t c) {
    FlashValues[0] = a;
    FlashValues[1] = b;
    FlashValues[2] = c;
}

FATEKFB_EXPORT int32_t QueryFinishFlag() {
    return 1;
}

FATEKFB_EXPORT int32_t PLCAddressChangeIntef(int32_t areaType, QString &addressText) {
    return Guarded([&] { return fatek::AddressToIndex(areaType, addressText); }, -1);
}

FATEKFB_EXPORT int32_t AddListReadVar(VarInfo *entry) {
    if (!entry) return 0;
    return Guarded([&] { return Target->AddListReadVar(*entry); }, 0);
}

FATEKFB_EXPORT int32_t AddListWriteVar(VarInfo *entry, int32_t direct) {
    if (!entry) return 0;
    return Guarded([&] { return Target->AddListWriteVar(*entry, direct); }, 0);
}

FATEKFB_EXPORT int32_t AddListOnceReadVar(VarInfo *entry, int32_t direct) {
    if (!entry) return 0;
    return Guarded([&] { return Target->AddListOnceReadVar(*entry, direct); }, 0);
}

FATEKFB_EXPORT int32_t ReCreatReadVarList(QList<ReadVarItem> *items) {
    if (!items) return 0;
    return Guarded([&] { return Target->ReCreatReadVarList(*items); }, 0);
}

FATEKFB_EXPORT SendFrame *ComCommunication() {
    return Guarded([&] { return Target->ComCommunication(); }, static_cast<SendFrame *>(nullptr));
}

FATEKFB_EXPORT VarInfo *DataCom(QByteArray *reply, int32_t receivedLength) {
    return Guarded(
        [&] {
            static const QByteArray empty;
            return Target->DataCom(reply ? *reply : empty, receivedLength);
        },
        Target->ResultRecord());
}

FATEKFB_EXPORT int32_t GetRegisterData(void *, int32_t areaType, QString &addressText, int32_t station,
                                       QByteArray &data, int32_t count) {
    return Guarded([&] { return Target->GetRegisterData(areaType, addressText, station, data, count); }, 0);
}

FATEKFB_EXPORT int32_t SetRegisterData(QString &varName, int32_t areaType, QString &addressText,
                                       int32_t station, QByteArray &data, int32_t count, int32_t ownerId,
                                       int32_t ownerItem) {
    return Guarded(
        [&] {
            return Target->SetRegisterData(varName, areaType, addressText, station, data, count, ownerId,
                                           ownerItem);
        },
        0);
}

} // extern "C"

#if defined(_WIN32)
#include <windows.h>
// The C runtime's DLL entry point constructs the driver object (static
// initialisation) before it calls DllMain for process attach, and destroys
// it (the module's exit list) after DllMain has returned from process
// detach: the same as loading and unloading the shared library on Linux.
// DllMain adds nothing: success for every reason, thread attach and detach
// do nothing.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
#endif
