#include "host/core/driver_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstring>
#include <dlfcn.h>
#include <iterator>

namespace fbhost {

DriverApi::~DriverApi() {
    Unload();
}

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
#define FBHOST_RESOLVE(name) resolve(name, #name);
    FATEKFB_FOR_EACH_EXPORT(FBHOST_RESOLVE);
#undef FBHOST_RESOLVE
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
