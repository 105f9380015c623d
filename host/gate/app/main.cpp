// fbgate: a Fatek FB/FBs PLC as a Modbus TCP server and an MQTT client,
// through the fatekfb driver.
#include "host/core/session.h"
#include "host/gate/app/app.h"
#ifdef _WIN32
#include "host/gate/app/windows_service.h"
#endif

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <sys/resource.h>

namespace {

// The first signal stops the gateway cleanly (status "offline", the
// statistics); a second one ends it at once.
std::atomic<bool> StopRequested{false};
// SIGHUP (systemctl reload): the configuration file is read again.
std::atomic<bool> ReloadRequested{false};

#ifndef _WIN32
void OnReloadSignal(int) {
    ReloadRequested.store(true);
}
#endif

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Web and Modbus clients each hold a socket: the soft limit on open
    // files (1024 under systemd) goes up to the hard one.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    fbhost::InstallStopSignals(&StopRequested, true);
#ifndef _WIN32
    struct sigaction sa {};
    sa.sa_handler = OnReloadSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
#endif
    QStringList args = app.arguments();
    args.removeFirst();
#ifdef _WIN32
    // --install-service, --remove-service and --service (run by the SCM).
    const int service = fbgate::RunServiceCommand(args);
    if (service >= 0) return service;
#endif
    return fbgate::RunGate(args, stdout, stderr, &StopRequested, &ReloadRequested);
}
