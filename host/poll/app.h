// The whole of fbpoll behind its command line, callable in-process.
#ifndef FBPOLL_APP_H
#define FBPOLL_APP_H

#include <QStringList>
#include <atomic>
#include <cstdio>

namespace fbpoll {

// Runs fbpoll with the arguments (without the program name), writing values
// to `out` and the trace, notices and errors to `err`. Polling ends early
// when *stop becomes true. Returns the exit status (ExitCode).
int RunApp(const QStringList &args, FILE *out, FILE *err, const std::atomic<bool> *stop);

} // namespace fbpoll

#endif
