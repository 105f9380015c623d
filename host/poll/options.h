// fbpoll's command line.
#ifndef FBPOLL_OPTIONS_H
#define FBPOLL_OPTIONS_H

#include "host/core/exchange.h"
#include "host/core/link_options.h"
#include "host/core/transport.h"
#include "host/poll/output.h"
#include "host/poll/poller.h"

#include <QStringList>

namespace fbpoll {

// Exit status of a run.
enum ExitCode {
    ExitOk = 0,             // every request of the run ended well
    ExitUsage = 2,          // bad option, malformed tag, nothing to do
    ExitDriver = 3,         // the driver could not be loaded or lacks an export
    ExitLink = 4,           // the link could not be opened at the start
    ExitAbandoned = 5,      // the driver gave up at least one request, or a write did not complete
    ExitReadBackDiffers = 6 // every write went through, but a read-back differs from what was written
};

struct Options {
    QString driverPath; // empty: DriverApi::DefaultPath()
    LinkSpec link;      // the embedded simulator unless a link is given
    PollConfig poll;
    bool once = false;
    int timeoutMs = 0;
    LinkPolicy backoff; // reopening a lost link
    bool json = false;
    bool csv = false;
    bool quiet = false; // no values, only the statistics at the end
    ValueFormat format = ValueFormat::Decimal;
    bool verbose = false;
    bool help = false;
};

// Parses the arguments (without the program name). On failure returns false
// with a message for the user in *error.
bool ParseOptions(const QStringList &args, Options *options, QString *error);

QString UsageText();

} // namespace fbpoll

#endif
