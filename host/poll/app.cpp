#include "host/poll/app.h"

#include "host/core/driver_api.h"
#include "host/core/exchange.h"
#include "host/core/sim_transport.h"
#include "host/poll/options.h"
#include "host/poll/output.h"
#include "host/poll/poller.h"

#include <set>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fbpoll {
namespace {

void Print(FILE *f, const QString &text) {
    const QByteArray b = text.toUtf8();
    fwrite(b.constData(), 1, static_cast<size_t>(b.size()), f);
    fflush(f);
}

// True when f is a terminal the live table can redraw in place: on Windows
// a console (the table is redrawn with the console's calls), not a pipe or
// a file.
bool IsTableTerminal(FILE *f) {
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
#else
    return isatty(fileno(f));
#endif
}

bool IsTerminal(FILE *f) {
#ifdef _WIN32
    return _isatty(_fileno(f));
#else
    return isatty(fileno(f));
#endif
}

// The embedded PLC answers every station the run names.
std::unique_ptr<Transport> MakeLink(const Options &o) {
    std::set<int> stations{o.poll.defaultStation};
    for (const Tag &t : o.poll.tags)
        if (t.station) stations.insert(t.station);
    for (const WriteSpec &w : o.poll.writes)
        if (w.tag.station) stations.insert(w.tag.station);
    return fbhost::MakeLink(o.link, stations);
}

} // namespace

int RunApp(const QStringList &args, FILE *out, FILE *err, const std::atomic<bool> *stop) {
    Options o;
    QString error;
    if (!ParseOptions(args, &o, &error)) {
        Print(err, QString("fbpoll: %1\nTry fbpoll --help.\n").arg(error));
        return ExitUsage;
    }
    if (o.help) {
        Print(out, UsageText());
        return ExitOk;
    }

    DriverApi api;
    const QString driverPath = o.driverPath.isEmpty() ? DriverApi::DefaultPath() : o.driverPath;
    if (!api.Load(driverPath, &error)) {
        Print(err, QString("fbpoll: %1\n").arg(error));
        return ExitDriver;
    }

    std::unique_ptr<Transport> link = MakeLink(o);
    if (!link->Open(&error)) {
        Print(err, QString("fbpoll: %1\n").arg(error));
        return ExitLink;
    }

    OutputMode mode = OutputMode::Plain;
    if (o.json)
        mode = OutputMode::Json;
    else if (o.csv)
        mode = OutputMode::Csv;
    else if (!o.verbose && IsTableTerminal(out))
        mode = OutputMode::Table;
    Output output(mode, o.format, out, err);
    output.SetQuiet(o.quiet);
    // Back-to-back cycles into a pipe or a file: written in batches, so that
    // the writing does not cost as much as the polling.
    output.SetBatching(mode != OutputMode::Table && !IsTerminal(out) && o.poll.intervalMs == 0);

    ExchangeSettings settings;
    settings.timeoutMs = o.timeoutMs;
    settings.link = o.backoff;
    settings.echo = o.link.echo;
    Exchanger ex(api, *link, settings);
    ex.SetStopFlag(stop);
    ex.SetNotice([&](const QString &text) { output.Notice(text); });
    if (o.verbose) ex.SetFrameLog([&](const FrameEvent &e) { output.Frame(e); });

    Poller poller(api, ex, *link, o.poll);
    poller.SetStopFlag(stop);
    poller.Start();
    const double started = link->NowMs();

    bool writesFailed = false, readBackDiffers = false;
    if (!o.poll.writes.isEmpty()) {
        const QVector<WriteReport> reports = poller.RunWrites();
        output.Writes(reports);
        for (const WriteReport &r : reports) {
            writesFailed = writesFailed || !r.written || !r.readBack;
            readBackDiffers = readBackDiffers || !r.differs.isEmpty();
        }
    }
    if (!o.poll.tags.isEmpty() && !(stop && stop->load())) {
        if (o.once) {
            output.Once(poller.RunOnce());
        } else {
            poller.RunCycles([&](const Snapshot &snap) {
                if (snap.cycle == 1) {
                    output.SetHeading(QString("fbpoll  %1  %2 tag%3 in %4 request%5%6")
                                          .arg(link->Describe())
                                          .arg(o.poll.tags.size())
                                          .arg(o.poll.tags.size() == 1 ? "" : "s")
                                          .arg(poller.PlannedEntries())
                                          .arg(poller.PlannedEntries() == 1 ? "" : "s")
                                          .arg(poller.PerVarStation() ? ", a station per tag" : ""));
                }
                output.Cycle(snap);
            });
        }
    }

    RunSummary summary;
    summary.counters = ex.Counters();
    summary.cycles = poller.CyclesDone();
    summary.elapsedMs = link->NowMs() - started;
    output.Statistics(summary);
    link->Close();

    if (writesFailed || poller.FailedRequests() > 0 || poller.LostReads() > 0) return ExitAbandoned;
    if (readBackDiffers) return ExitReadBackDiffers;
    return ExitOk;
}

} // namespace fbpoll
