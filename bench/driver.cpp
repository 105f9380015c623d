#include "driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <type_traits>

namespace bench {

Driver TheDriver;

namespace {

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(2);
}

} // namespace

void LoadDriver(std::string path) {
    if (path.empty()) {
        const char *env = std::getenv("FATEKFB_LIBRARY");
        if (!env || !*env) Fail("no driver to load: give --library PATH or set FATEKFB_LIBRARY");
        path = env;
    }
    // Without a slash dlopen would search the library path, not the file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *why = dlerror();
        Fail("cannot load " + path + ": " + (why ? why : "unknown error"));
    }
    const auto resolve = [&](auto &fn, const char *name) {
        void *sym = dlsym(h, name);
        if (!sym) Fail(path + " does not export " + name);
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    resolve(TheDriver.SetComInfo, "SetComInfo");
    resolve(TheDriver.AddListReadVar, "AddListReadVar");
    resolve(TheDriver.ReCreatReadVarList, "ReCreatReadVarList");
    resolve(TheDriver.ComCommunication, "ComCommunication");
    resolve(TheDriver.DataCom, "DataCom");
    resolve(TheDriver.GetRegisterData, "GetRegisterData");
    resolve(TheDriver.SetRegisterData, "SetRegisterData");
    TheDriver.path = path;
}

void LoadDriverFromArgs(int &argc, char **argv) {
    std::string path;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--library") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (std::strncmp(a, "--library=", 10) == 0) {
            path = a + 10;
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    argv[argc] = nullptr;
    LoadDriver(path);
}

} // namespace bench
