// fbpoll: polls a Fatek FB/FBs PLC through the fatekfb driver.
#include "host/app.h"

#include <QCoreApplication>
#include <atomic>
#include <csignal>

namespace {

std::atomic<bool> StopRequested{false};

// The first Ctrl-C ends polling and prints the statistics; a second one
// ends the program at once.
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
    sa.sa_flags = 0; // no SA_RESTART: blocking waits return early
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    QStringList args = app.arguments();
    args.removeFirst();
    return fbpoll::RunApp(args, stdout, stderr, &StopRequested);
}
