// fbpoll: polls a Fatek FB/FBs PLC through the fatekfb driver.
#include "host/core/session.h"
#include "host/poll/app.h"

#include <QCoreApplication>
#include <atomic>

namespace {

// The first Ctrl-C ends polling and prints the statistics; a second one
// ends the program at once.
std::atomic<bool> StopRequested{false};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    fbhost::InstallStopSignals(&StopRequested, false);

    QStringList args = app.arguments();
    args.removeFirst();
    return fbpoll::RunApp(args, stdout, stderr, &StopRequested);
}
