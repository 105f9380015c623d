// The host's first step with the unpacked zip: load fatekfb.dll from the
// folder this program sits in, find every entry point by its plain name and
// call the two that need no Qt value. Its runtime DLLs must come from the
// same folder. Prints what it checked; exits with 0 when all held. The
// entry points are those of driver/exports.list (fatekfb_export_names.h).
#include "fatekfb_export_names.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The DLLs of the zip that the driver brings into the process.
const char *const kFolderDlls[] = {"fatekfb.dll", "Qt5Core.dll", "libstdc++-6.dll", "libgcc_s_dw2-1.dll",
                                   "libwinpthread-1.dll"};

std::string Folder(HMODULE module) {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    const std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/"));
}

} // namespace

int main() {
    int failures = 0;
    auto check = [&](bool ok, const std::string &what) {
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
        if (!ok) ++failures;
    };

    HMODULE dll = LoadLibraryA("fatekfb.dll");
    check(dll != nullptr, "LoadLibrary(fatekfb.dll), error " + std::to_string(dll ? 0 : GetLastError()));
    if (!dll) return 1;

    for (const char *name : kFatekfbExportNames)
        check(GetProcAddress(dll, name) != nullptr, std::string("GetProcAddress ") + name);

    const std::string here = Folder(nullptr);
    for (const char *name : kFolderDlls) {
        HMODULE m = GetModuleHandleA(name);
        check(m != nullptr && Folder(m) == here,
              std::string(name) + " loaded from " + (m ? Folder(m) : "nowhere"));
    }

    using FinishFlag = int (*)();
    using NextFrame = void *(*)();
    const auto finish =
        reinterpret_cast<FinishFlag>(reinterpret_cast<void *>(GetProcAddress(dll, "QueryFinishFlag")));
    const auto next =
        reinterpret_cast<NextFrame>(reinterpret_cast<void *>(GetProcAddress(dll, "ComCommunication")));
    if (finish) check(finish() == 1, "QueryFinishFlag() == 1");
    // Before SetComInfo there is nothing to send.
    if (next) check(next() == nullptr, "ComCommunication() == null before SetComInfo");

    check(FreeLibrary(dll) != 0, "FreeLibrary");
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
