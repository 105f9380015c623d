#include "host/core/driver_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstring>
#include <iterator>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fbhost {

DriverApi::~DriverApi() {
    Unload();
}

#ifdef _WIN32
// Windows: fatekfb.dll beside the tool, as the zip lays them out. The
// module's own path also works before a QCoreApplication exists.
QString DriverApi::DefaultPath() {
    wchar_t exe[MAX_PATH * 4] = {0};
    const DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
    const QDir dir = QFileInfo(QString::fromWCharArray(exe, static_cast<int>(n))).dir();
    return QDir::toNativeSeparators(dir.filePath("fatekfb.dll"));
}

namespace {
// The system's text for GetLastError's code.
QString LastErrorText() {
    const DWORD code = GetLastError();
    wchar_t text[512] = {0};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   0, text, static_cast<DWORD>(std::size(text)), nullptr);
    const QString s = QString::fromWCharArray(text, static_cast<int>(n)).trimmed();
    return s.isEmpty() ? QString("error %1").arg(code) : s;
}
void *OpenLibrary(const QString &path, QString *why) {
    // A full path, so that Windows loads the file named and looks for its
    // DLLs (Qt5Core.dll) in its folder first.
    const QString full = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    HMODULE h = LoadLibraryExW(reinterpret_cast<const wchar_t *>(full.utf16()), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) *why = LastErrorText();
    return reinterpret_cast<void *>(h);
}
void *FindSymbol(void *h, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(h), name));
}
void CloseLibrary(void *h) {
    FreeLibrary(static_cast<HMODULE>(h));
}
} // namespace
#else
QString DriverApi::DefaultPath() {
    // In a build tree the library lies beside the tool; installed, in the
    // library folder the install gave it, found from the tool's folder
    // (../lib/... for bin/) so that any prefix works. /proc/self/exe also
    // works before a QCoreApplication exists.
    const QString exe = QFileInfo("/proc/self/exe").canonicalFilePath();
    const QDir dir = QFileInfo(exe).dir();
    const QString beside = dir.filePath("libfatekfb.so");
    const QString installed = QDir::cleanPath(dir.filePath(FATEKFB_INSTALLED_DRIVER));
    if (!QFileInfo::exists(beside) && QFileInfo::exists(installed)) return installed;
    return beside;
}

namespace {
void *OpenLibrary(const QString &path, QString *why) {
    // A path without a slash would make dlopen search the library path
    // instead of the file named.
    QString file = path;
    if (!file.contains('/')) file = "./" + file;
    void *h = dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *text = dlerror();
        *why = text ? text : "unknown error";
    }
    return h;
}
void *FindSymbol(void *h, const char *name) {
    dlerror();
    return dlsym(h, name);
}
void CloseLibrary(void *h) {
    dlclose(h);
}
} // namespace
#endif

bool DriverApi::Load(const QString &path, QString *error) {
    Unload();
    QString why;
    void *h = OpenLibrary(path, &why);
    if (!h) {
        *error = QString("cannot load driver %1: %2").arg(path, why);
        return false;
    }

    bool ok = true;
    const auto resolve = [&](auto &fn, const char *name) {
        if (!ok) return;
        void *sym = FindSymbol(h, name);
        if (!sym) {
            *error = QString("driver %1 does not export %2").arg(path, name);
            ok = false;
            return;
        }
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
#define FBHOST_RESOLVE(name) resolve(name, #name);
    FATEKFB_FOR_EACH_EXPORT(FBHOST_RESOLVE);
#undef FBHOST_RESOLVE
    if (!ok) {
        Clear();
        CloseLibrary(h);
        return false;
    }
    handle_ = h;
    path_ = path;
    return true;
}

void DriverApi::Unload() {
    if (handle_) CloseLibrary(handle_);
    handle_ = nullptr;
    path_.clear();
    Clear();
}

void DriverApi::Clear() {
#define FBHOST_CLEAR(name) name = nullptr;
    FATEKFB_FOR_EACH_EXPORT(FBHOST_CLEAR);
#undef FBHOST_CLEAR
}

std::vector<const char *> DriverApi::EntryNames() {
    return {std::begin(kFatekfbExportNames), std::end(kFatekfbExportNames)};
}

const void *DriverApi::Entry(const char *name) const {
#define FBHOST_ENTRY(entry)                                                                                  \
    if (std::strcmp(name, #entry) == 0) return reinterpret_cast<const void *>(entry);
    FATEKFB_FOR_EACH_EXPORT(FBHOST_ENTRY);
#undef FBHOST_ENTRY
    return nullptr;
}

} // namespace fbhost
