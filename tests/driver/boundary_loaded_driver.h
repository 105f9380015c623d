// The built library loaded the way a host loads it: dlopen, exports resolved
// by their plain names, dlclose. Each LoadedDriver is a copy of its own with
// its own driver object, independent of the driver objects that this test
// executable links in statically.
#ifndef FATEKFB_TESTS_DRIVER_BOUNDARY_LOADED_DRIVER_H
#define FATEKFB_TESTS_DRIVER_BOUNDARY_LOADED_DRIVER_H

#include "fatekfb.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace boundary {

// RTLD_DEEPBIND keeps the library's references to its own exported symbols
// inside the loaded copy; the sanitizer runtimes refuse it, and without
// -rdynamic the executable offers no symbols to bind to anyway.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

// True while the library is mapped into the process.
inline bool LibraryIsMapped() {
    void *h = dlopen(FATEKFB_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

class LoadedDriver {
public:
    LoadedDriver() {
        handle_ = dlopen(FATEKFB_LIBRARY_PATH, kOpenFlags);
        if (!handle_) {
            const char *e = dlerror();
            error_ = e ? e : "dlopen failed";
            return;
        }
        Resolve(SetComInfo, "SetComInfo");
        Resolve(RegistCallBackFuncIntf, "RegistCallBackFuncIntf");
        Resolve(FlashLocalRegister, "FlashLocalRegister");
        Resolve(QueryFinishFlag, "QueryFinishFlag");
        Resolve(PLCAddressChangeIntef, "PLCAddressChangeIntef");
        Resolve(AddListReadVar, "AddListReadVar");
        Resolve(AddListWriteVar, "AddListWriteVar");
        Resolve(AddListOnceReadVar, "AddListOnceReadVar");
        Resolve(ReCreatReadVarList, "ReCreatReadVarList");
        Resolve(ComCommunication, "ComCommunication");
        Resolve(DataCom, "DataCom");
        Resolve(GetRegisterData, "GetRegisterData");
        Resolve(SetRegisterData, "SetRegisterData");
    }
    ~LoadedDriver() { Unload(); }
    LoadedDriver(const LoadedDriver &) = delete;
    LoadedDriver &operator=(const LoadedDriver &) = delete;

    // Empty when the library was loaded and every export was found.
    const std::string &error() const { return error_; }

    void *Symbol(const char *name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

    // Closes the library; true when dlclose succeeded.
    bool Unload() {
        if (!handle_) return true;
        const int rc = dlclose(handle_);
        handle_ = nullptr;
        return rc == 0;
    }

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
    template <class F> void Resolve(F &fn, const char *name) {
        fn = reinterpret_cast<F>(dlsym(handle_, name));
        if (!fn) error_ += std::string(error_.empty() ? "missing export: " : ", ") + name;
    }

    void *handle_ = nullptr;
    std::string error_;
};

// A ComInfo as a host fills it: station 1, 32 units per frame, link 5,
// values written to the image only, two retries.
inline ComInfo HostComInfo() {
    ComInfo info{};
    info.maxUnitsPerFrame = 32;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.linkId = 5;
    info.comMode = 0;
    info.callbackArg = 0x55;
    info.resetWord1 = 0x11111111;
    info.resetWord2 = 0x22222222;
    return info;
}

// A Fatek ASCII frame from the characters between STX and ETX.
inline QByteArray Fatek(const char *body) {
    QByteArray f;
    f.append('\x02');
    f.append(body);
    f.append('\x03');
    return f;
}

// Bytes as space-separated hex pairs, "34 12".
inline std::string Hex(const QByteArray &bytes) {
    std::string s;
    char buf[4];
    for (int i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(bytes.at(i)));
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

} // namespace boundary

#endif
