// The driver as a host sees it: a shared library loaded with dlopen (LoadLibrary on Windows) and its
// exports resolved by name, the way an HMI runtime loads its driver DLL.
// Nothing of the driver is linked into fbpoll or fbgate. The entry points are those
// of driver/exports.list (fatekfb_export_names.h, made from it by the build).
#ifndef FBHOST_DRIVER_API_H
#define FBHOST_DRIVER_API_H

#include "fatekfb.h"
#include "fatekfb_export_names.h"

#include <QString>
#include <vector>

namespace fbhost {

class DriverApi {
public:
    DriverApi() = default;
    ~DriverApi();
    DriverApi(const DriverApi &) = delete;
    DriverApi &operator=(const DriverApi &) = delete;

    // Loads the library and resolves every export. On failure returns false,
    // fills *error (the loader's message, or the name of the first export that
    // is missing) and leaves nothing loaded.
    bool Load(const QString &path, QString *error);
    // Unloads; the pointers become null.
    void Unload();
    bool Loaded() const { return handle_ != nullptr; }
    const QString &Path() const { return path_; }

    // The library beside the running executable (a build tree), else the
    // installed one in the install's library folder.
    static QString DefaultPath();

    // The names of the entry points Load resolves, in the list's order.
    static std::vector<const char *> EntryNames();
    // The address Load resolved for the entry point `name`; null when the
    // name is not an entry point or nothing is loaded.
    const void *Entry(const char *name) const;

    // One pointer per entry point, named as the export: SetComInfo, DataCom, ...
#define FBHOST_ENTRY_POINT(name) name##Fn name = nullptr;
    FATEKFB_FOR_EACH_EXPORT(FBHOST_ENTRY_POINT);
#undef FBHOST_ENTRY_POINT

private:
    void Clear();
    void *handle_ = nullptr;
    QString path_;
};

} // namespace fbhost

#endif
