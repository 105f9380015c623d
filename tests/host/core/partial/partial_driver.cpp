// A driver library that lacks DataCom, for the loader's refusal.
#include "fatekfb.h"

extern "C" {
// Exports twelve entry points that do no work and give back fixed values, so the library itself
// loads and only the search for the absent name can fail. C linkage keeps the names unmangled, as
// a lookup by plain name needs.
FATEKFB_EXPORT void SetComInfo(ComInfo *) {}
FATEKFB_EXPORT void RegistCallBackFuncIntf(CallBackFunc, int32_t) {}
FATEKFB_EXPORT void FlashLocalRegister(int32_t, int32_t, int32_t) {}
FATEKFB_EXPORT int32_t QueryFinishFlag() {
    return 1;
}
FATEKFB_EXPORT int32_t PLCAddressChangeIntef(int32_t, QString &) {
    return 0;
}
FATEKFB_EXPORT int32_t AddListReadVar(VarInfo *) {
    return 0;
}
FATEKFB_EXPORT int32_t AddListWriteVar(VarInfo *, int32_t) {
    return 0;
}
FATEKFB_EXPORT int32_t AddListOnceReadVar(VarInfo *, int32_t) {
    return 0;
}
FATEKFB_EXPORT int32_t ReCreatReadVarList(QList<ReadVarItem> *) {
    return 0;
}
// No frame is ever offered, so there is nothing to send or release.
FATEKFB_EXPORT SendFrame *ComCommunication() {
    return nullptr;
}
FATEKFB_EXPORT int32_t GetRegisterData(void *, int32_t, QString &, int32_t, QByteArray &, int32_t) {
    return 0;
}
FATEKFB_EXPORT int32_t SetRegisterData(QString &, int32_t, QString &, int32_t, QByteArray &, int32_t, int32_t,
                                       int32_t) {
    return 0;
}
}
