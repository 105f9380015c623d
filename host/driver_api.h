// The driver as fbpoll sees it: a shared library loaded with dlopen and its
// exports resolved by name, the way an HMI runtime loads its driver DLL.
// Nothing of the driver is linked into fbpoll.
#ifndef FBPOLL_DRIVER_API_H
#define FBPOLL_DRIVER_API_H

#include "fatekfb.h"

#include <QString>

namespace fbpoll {

class DriverApi {
public:
    DriverApi() = default;
    ~DriverApi();
    DriverApi(const DriverApi &) = delete;
    DriverApi &operator=(const DriverApi &) = delete;

    // Loads the library and resolves every export. On failure returns false,
    // fills *error (the dlopen message, or the name of the first export that
    // is missing) and leaves nothing loaded.
    bool Load(const QString &path, QString *error);
    // Unloads; the pointers become null.
    void Unload();
    bool Loaded() const { return handle_ != nullptr; }
    const QString &Path() const { return path_; }

    // The library beside the running executable.
    static QString DefaultPath();

    SetComInfoFn SetComInfo = nullptr;
    RegistCallBackFuncIntfFn RegistCallBackFuncIntf = nullptr;
    FlashLocalRegisterFn FlashLocalRegister = nullptr;
    QueryFinishFlagFn QueryFinishFlag = nullptr;
    PLCAddressChangeIntefFn PLCAddressChangeIntef = nullptr;
    AddListReadVarFn AddListReadVar = nullptr;
    AddListWriteVarFn AddListWriteVar = nullptr;
    AddListOnceReadVarFn AddListOnceReadVar = nullptr;
    ReCreatReadVarListFn ReCreatReadVarList = nullptr;
    ComCommunicationFn ComCommunication = nullptr;
    DataComFn DataCom = nullptr;
    GetRegisterDataFn GetRegisterData = nullptr;
    SetRegisterDataFn SetRegisterData = nullptr;

private:
    void Clear();
    void *handle_ = nullptr;
    QString path_;
};

} // namespace fbpoll

#endif
