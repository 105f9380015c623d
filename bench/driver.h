// The driver under measurement: the shipped shared library, loaded with
// dlopen and its exports resolved by name, as a host loads it. Nothing of
// the driver is linked into the benchmarks, so they measure the very file
// `make build` makes, with its build type and flags.
#ifndef FATEKFB_BENCH_DRIVER_H
#define FATEKFB_BENCH_DRIVER_H

#include "fatekfb.h"

#include <string>

namespace bench {

struct Driver {
    SetComInfoFn SetComInfo = nullptr;
    AddListReadVarFn AddListReadVar = nullptr;
    ReCreatReadVarListFn ReCreatReadVarList = nullptr;
    ComCommunicationFn ComCommunication = nullptr;
    DataComFn DataCom = nullptr;
    GetRegisterDataFn GetRegisterData = nullptr;
    SetRegisterDataFn SetRegisterData = nullptr;
    std::string path; // the file loaded, as given
};

// The loaded driver (LoadDriver first: before it every pointer is null).
extern Driver TheDriver;
inline const Driver &Drv() {
    return TheDriver;
}

// Loads the library at `path`, or where FATEKFB_LIBRARY names when `path`
// is empty. Exits with status 2 and a message when it cannot.
void LoadDriver(std::string path);

// Takes `--library PATH` or `--library=PATH` out of argv (so that another
// parser sees the rest) and loads the driver.
void LoadDriverFromArgs(int &argc, char **argv);

} // namespace bench

#endif
