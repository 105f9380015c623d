// The built library loaded the way a host loads it: dlopen (LoadLibrary on
// Windows), exports resolved by their plain names, dlclose (FreeLibrary).
// Each LoadedDriver is a copy of its own with its own driver object,
// independent of the driver objects that this test executable links in
// statically.
#ifndef FATEKFB_TESTS_DRIVER_BOUNDARY_LOADED_DRIVER_H
#define FATEKFB_TESTS_DRIVER_BOUNDARY_LOADED_DRIVER_H

#include "fatekfb.h"
#include "fatekfb_export_names.h"
#include "support/frames.h"

#include <type_traits>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

namespace boundary {

// Every name of driver/exports.list is declared in fatekfb.h with the
// pointer type the header gives for it (SetComInfo: SetComInfoFn).
#define FATEKFB_CHECK_DECLARED(name)                                                                         \
    static_assert(std::is_same<decltype(&::name), name##Fn>::value,                                          \
                  #name " is declared in fatekfb.h with the type " #name "Fn");
FATEKFB_FOR_EACH_EXPORT(FATEKFB_CHECK_DECLARED);
#undef FATEKFB_CHECK_DECLARED

#if defined(_WIN32)
using LibraryHandle = HMODULE;

// FATEKFB_LIBRARY_PATH is the DLL's file name; Windows finds it in the test
// program's own folder, as a runtime finds a driver beside itself.
inline LibraryHandle OpenLibrary(std::string &error) {
    const HMODULE h = LoadLibraryA(FATEKFB_LIBRARY_PATH);
    if (!h) error = "LoadLibrary failed, error " + std::to_string(GetLastError());
    return h;
}
inline void *LibrarySymbol(LibraryHandle h, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(h, name));
}
inline bool CloseLibrary(LibraryHandle h) {
    return FreeLibrary(h) != 0;
}

// True while the library is mapped into the process.
inline bool LibraryIsMapped() {
    return GetModuleHandleA(FATEKFB_LIBRARY_PATH) != nullptr;
}

// Full path of the file a function was loaded from.
inline std::string ModuleFileOf(const void *function) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(function), &module))
        return "";
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    return n ? std::string(path, n) : "";
}

// Where the library is expected: beside the test program.
inline std::string ExpectedLibraryFile() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string exe(path, n);
    return exe.substr(0, exe.find_last_of("\\/") + 1) + FATEKFB_LIBRARY_PATH;
}

// Member functions called through a plain function pointer: on 32-bit
// Windows they take the object in ECX.
#if defined(__i386__)
#define FATEKFB_MEMBER_CALL __thiscall
#else
#define FATEKFB_MEMBER_CALL
#endif
#else
using LibraryHandle = void *;

// RTLD_DEEPBIND keeps the library's references to its own exported symbols
// inside the loaded copy; the sanitizer runtimes refuse it, and without
// -rdynamic the executable offers no symbols to bind to anyway.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

inline LibraryHandle OpenLibrary(std::string &error) {
    void *h = dlopen(FATEKFB_LIBRARY_PATH, kOpenFlags);
    if (!h) {
        const char *e = dlerror();
        error = e ? e : "dlopen failed";
    }
    return h;
}
inline void *LibrarySymbol(LibraryHandle h, const char *name) {
    return dlsym(h, name);
}
inline bool CloseLibrary(LibraryHandle h) {
    return dlclose(h) == 0;
}

// True while the library is mapped into the process.
inline bool LibraryIsMapped() {
    void *h = dlopen(FATEKFB_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

inline std::string RealPath(const char *path) {
    char *p = realpath(path, nullptr);
    const std::string s = p ? p : "";
    std::free(p);
    return s;
}

// Full path of the file a function was loaded from.
inline std::string ModuleFileOf(const void *function) {
    Dl_info where{};
    if (dladdr(function, &where) == 0 || !where.dli_fname) return "";
    return RealPath(where.dli_fname);
}

inline std::string ExpectedLibraryFile() {
    return RealPath(FATEKFB_LIBRARY_PATH);
}

#define FATEKFB_MEMBER_CALL
#endif

class LoadedDriver {
public:
    LoadedDriver() {
        handle_ = OpenLibrary(error_);
        if (!handle_) return;
#define FATEKFB_RESOLVE(name) Resolve(name, #name);
        FATEKFB_FOR_EACH_EXPORT(FATEKFB_RESOLVE);
#undef FATEKFB_RESOLVE
    }
    ~LoadedDriver() {
        Unload();
    }
    LoadedDriver(const LoadedDriver &) = delete;
    LoadedDriver &operator=(const LoadedDriver &) = delete;

    // Empty when the library was loaded and every export was found.
    const std::string &error() const {
        return error_;
    }

    void *Symbol(const char *name) const {
        return handle_ ? LibrarySymbol(handle_, name) : nullptr;
    }

    // Closes the library; true when it was closed without an error.
    bool Unload() {
        if (!handle_) return true;
        const bool closed = CloseLibrary(handle_);
        handle_ = nullptr;
        return closed;
    }

    // One pointer per entry point, named as the export: SetComInfo, ...
#define FATEKFB_ENTRY_POINT(name) name##Fn name = nullptr;
    FATEKFB_FOR_EACH_EXPORT(FATEKFB_ENTRY_POINT);
#undef FATEKFB_ENTRY_POINT

private:
    template <class F> void Resolve(F &fn, const char *name) {
        fn = reinterpret_cast<F>(LibrarySymbol(handle_, name));
        if (!fn) error_ += std::string(error_.empty() ? "missing export: " : ", ") + name;
    }

    LibraryHandle handle_ = nullptr;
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
    info.comMode = ComModeImageOnly;
    info.callbackArg = 0x55;
    info.resetWord1 = 0x11111111;
    info.resetWord2 = 0x22222222;
    return info;
}

using testframes::Fatek;
using testframes::Hex;

} // namespace boundary

#endif
