#include "host/driver_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <dlfcn.h>

namespace fbpoll {

DriverApi::~DriverApi() {
    Unload();
}

QString DriverApi::DefaultPath() {
    // The executable's own directory; /proc/self/exe also works before a
    // QCoreApplication exists.
    const QString exe = QFileInfo("/proc/self/exe").canonicalFilePath();
    return QDir(QFileInfo(exe).path()).filePath("libfatekfb.so");
}

bool DriverApi::Load(const QString &path, QString *error) {
    Unload();
    // A path without a slash would make dlopen search the library path
    // instead of the file named.
    QString file = path;
    if (!file.contains('/')) file = "./" + file;
    void *h = dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *why = dlerror();
        *error = QString("cannot load driver %1: %2").arg(path, why ? why : "unknown error");
        return false;
    }

    bool ok = true;
    const auto resolve = [&](auto &fn, const char *name) {
        if (!ok) return;
        dlerror();
        void *sym = dlsym(h, name);
        if (!sym) {
            *error = QString("driver %1 does not export %2").arg(path, name);
            ok = false;
            return;
        }
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    resolve(SetComInfo, "SetComInfo");
    resolve(RegistCallBackFuncIntf, "RegistCallBackFuncIntf");
    resolve(FlashLocalRegister, "FlashLocalRegister");
    resolve(QueryFinishFlag, "QueryFinishFlag");
    resolve(PLCAddressChangeIntef, "PLCAddressChangeIntef");
    resolve(AddListReadVar, "AddListReadVar");
    resolve(AddListWriteVar, "AddListWriteVar");
    resolve(AddListOnceReadVar, "AddListOnceReadVar");
    resolve(ReCreatReadVarList, "ReCreatReadVarList");
    resolve(ComCommunication, "ComCommunication");
    resolve(DataCom, "DataCom");
    resolve(GetRegisterData, "GetRegisterData");
    resolve(SetRegisterData, "SetRegisterData");
    if (!ok) {
        Clear();
        dlclose(h);
        return false;
    }
    handle_ = h;
    path_ = path;
    return true;
}

void DriverApi::Unload() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    path_.clear();
    Clear();
}

void DriverApi::Clear() {
    SetComInfo = nullptr;
    RegistCallBackFuncIntf = nullptr;
    FlashLocalRegister = nullptr;
    QueryFinishFlag = nullptr;
    PLCAddressChangeIntef = nullptr;
    AddListReadVar = nullptr;
    AddListWriteVar = nullptr;
    AddListOnceReadVar = nullptr;
    ReCreatReadVarList = nullptr;
    ComCommunication = nullptr;
    DataCom = nullptr;
    GetRegisterData = nullptr;
    SetRegisterData = nullptr;
}

} // namespace fbpoll
