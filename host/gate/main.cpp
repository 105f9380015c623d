// fbgate: a Fatek FB/FBs PLC as a Modbus TCP server and an MQTT client,
// through the fatekfb driver.
#include "host/gate/app.h"

#include <QCoreApplication>
#include <atomic>
#include <csignal>

namespace {

std::atomic<bool> StopRequested{false};

// The first signal stops the gateway cleanly (status "offline", the
// statistics); a second one ends it at once.
void OnSignal(int) {
    StopRequested.store(true);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    QStringList args = app.arguments();
    args.removeFirst();
    return fbgate::RunGate(args, stdout, stderr, &StopRequested);
}
