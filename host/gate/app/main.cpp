// fbgate: a Fatek FB/FBs PLC as a Modbus TCP server and an MQTT client,
// through the fatekfb driver.
#include "host/core/session.h"
#include "host/gate/app/app.h"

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

void OnReloadSignal(int) {
    ReloadRequested.store(true);
}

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
    struct sigaction sa {};
    sa.sa_handler = OnReloadSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    QStringList args = app.arguments();
    args.removeFirst();
    return fbgate::RunGate(args, stdout, stderr, &StopRequested, &ReloadRequested);
}
