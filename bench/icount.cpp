// The benchmarks' work for callgrind, whose instruction counts do not
// depend on what else the machine is running. Run as
//   valgrind --tool=callgrind --collect-atstart=no fatekfb_icount --library LIB SCENARIO N
// Only the measured calls are collected; the set-up and a warm-up round
// are not. Divide the collected instructions by N.
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <valgrind/callgrind.h>
#include <vector>

using bench::Drv;

namespace {

int Usage() {
    std::fprintf(stderr, "usage: fatekfb_icount --library LIB SCENARIO ITERATIONS\n"
                         "  read32 | bits16 | write1 | write1-exchange\n"
                         "  plan-default-N | plan-station-N\n"
                         "  get64-local | set64-local | get64-station-R | set64-station-R\n"
                         "  get64-random | set64-random (random windows of 100000 records)\n"
                         "  get64-stations | set64-stations (one of 250 more stations)\n");
    return 2;
}

template <class F> void Measure(int iterations, F &&work) {
    work(); // warm-up: first-use allocations are not part of the figure
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < iterations; ++i)
        work();
    CALLGRIND_TOGGLE_COLLECT;
}

bool Starts(const std::string &s, const char *prefix, int &tail) {
    const size_t n = std::strlen(prefix);
    if (s.compare(0, n, prefix) != 0) return false;
    tail = std::atoi(s.c_str() + n);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    bench::LoadDriverFromArgs(argc, argv);
    if (argc != 3) return Usage();
    const std::string scenario = argv[1];
    const int iterations = std::atoi(argv[2]);
    if (iterations < 1) return Usage();
    int n = 0;

    if (scenario == "read32" || scenario == "bits16") {
        const bench::Exchange x =
            bench::SetupExchange(scenario == "read32" ? bench::ExchangeKind::Read32Registers
                                                      : bench::ExchangeKind::Read16BitWords);
        Measure(iterations, [&] { bench::RunExchange(x); });
    } else if (scenario == "write1") {
        const bench::Exchange x = bench::SetupExchange(bench::ExchangeKind::Write1Register);
        Measure(iterations, [&] {
            bench::QueueWrite();
            bench::RunExchange(x);
        });
    } else if (scenario == "write1-exchange") {
        // The exchange alone, without queueing the write.
        const bench::Exchange x = bench::SetupExchange(bench::ExchangeKind::Write1Register);
        bench::QueueWrite();
        bench::RunExchange(x);
        for (int i = 0; i < iterations; ++i) {
            bench::QueueWrite();
            CALLGRIND_TOGGLE_COLLECT;
            bench::RunExchange(x);
            CALLGRIND_TOGGLE_COLLECT;
        }
    } else if (Starts(scenario, "plan-default-", n) || Starts(scenario, "plan-station-", n)) {
        const bool perStation = scenario.compare(0, 13, "plan-station-") == 0;
        QList<ReadVarItem> items = bench::GenerateVariables(n, perStation);
        bench::Configure(perStation, ComModeImageOnly);
        Measure(iterations, [&] { Drv().ReCreatReadVarList(&items); });
    } else if (scenario == "get64-local" || Starts(scenario, "get64-station-", n)) {
        const bool perStation = scenario != "get64-local";
        bench::Configure(perStation, ComModeImageOnly);
        if (perStation) bench::FillExtTable(n);
        QString address = QStringLiteral("100");
        QByteArray data;
        Measure(iterations, [&] { Drv().GetRegisterData(nullptr, AreaD, address, 1, data, 64); });
    } else if (scenario == "set64-local" || Starts(scenario, "set64-station-", n)) {
        const bool perStation = scenario != "set64-local";
        bench::Configure(perStation, ComModeImageOnly);
        if (perStation) bench::FillExtTable(n);
        QString name = QStringLiteral("recipe");
        QString address = QStringLiteral("100");
        QByteArray data(128, '\x5A');
        Measure(iterations, [&] { Drv().SetRegisterData(name, AreaD, address, 1, data, 64, 0, 0); });
    } else if (scenario == "get64-random" || scenario == "set64-random") {
        bench::Configure(true, ComModeImageOnly);
        bench::FillExtTable(100000);
        std::vector<bench::Window> w = bench::RandomWindows(4096, 100000, 64, 7);
        QString name = QStringLiteral("recipe");
        QByteArray data(128, '\x5A');
        unsigned i = 0;
        if (scenario == "get64-random") {
            Measure(iterations, [&] {
                bench::Window &x = w[i++ & 4095];
                Drv().GetRegisterData(nullptr, x.area, x.address, x.station, data, 64);
            });
        } else {
            Measure(iterations, [&] {
                bench::Window &x = w[i++ & 4095];
                Drv().SetRegisterData(name, x.area, x.address, x.station, data, 64, 0, 0);
            });
        }
    } else if (scenario == "get64-stations" || scenario == "set64-stations") {
        bench::Configure(true, ComModeImageOnly);
        bench::FillExtTable(100000);
        bench::FillManyStations();
        const std::vector<int> stations = bench::RandomManyStations(4096, 11);
        QString name = QStringLiteral("recipe");
        QString address = QStringLiteral("0");
        QByteArray data(128, '\x5A');
        unsigned i = 0;
        const bool write = scenario == "set64-stations";
        Measure(iterations, [&] {
            const int s = stations[i++ & 4095];
            if (write)
                Drv().SetRegisterData(name, AreaD, address, s, data, 64, 0, 0);
            else
                Drv().GetRegisterData(nullptr, AreaD, address, s, data, 64);
        });
    } else {
        return Usage();
    }
    return 0;
}
