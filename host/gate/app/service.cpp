#include "host/gate/app/service.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>
#include <cstdlib>
#ifndef _WIN32
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#endif

namespace fbgate {
namespace {

// JOURNAL_STREAM ("DEVICE:INODE") names the stream systemd connected to the
// journal; the log goes there only if it is still that stream.
bool IsJournalStream(FILE *f) {
#ifdef _WIN32
    // No systemd on Windows: the Windows service logs to a file
    // (windows_service.cpp).
    (void)f;
    return false;
#else
    const char *env = std::getenv("JOURNAL_STREAM");
    if (!env || !f) return false;
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return false;
    const QStringList parts = QString::fromLatin1(env).split(':');
    if (parts.size() != 2) return false;
    bool okDev = false, okIno = false;
    const qulonglong dev = parts[0].toULongLong(&okDev), ino = parts[1].toULongLong(&okIno);
    return okDev && okIno && dev == static_cast<qulonglong>(st.st_dev) &&
           ino == static_cast<qulonglong>(st.st_ino);
#endif
}

void Notify(const QString &state) {
#ifdef _WIN32
    (void)state;
#else
    sd_notify(0, state.toUtf8().constData());
#endif
}

} // namespace

LogPriority NoticePriority(const QString &text) {
    // A file refused on reload is an error: the running configuration stays
    // where the administrator expected a new one.
    if (text.startsWith(QLatin1String("reload refused"))) return LogPriority::Error;
    static const char *const kTroubles[] = {"does not answer", "given up", "refused",
                                            "retrying",        "failed",   "lost",
                                            "cannot",          "error",    "disconnected"};
    for (const char *t : kTroubles)
        if (text.contains(QLatin1String(t), Qt::CaseInsensitive)) return LogPriority::Warning;
    return LogPriority::Info;
}

ServiceNotifier::ServiceNotifier(FILE *log) : journal_(IsJournalStream(log)) {
#ifndef _WIN32
    if (sd_watchdog_enabled(0, &watchdogUsec_) <= 0) watchdogUsec_ = 0;
#endif
    sincePing_.start();
}

QString ServiceNotifier::LogLine(LogPriority priority, const QString &text) const {
    if (journal_) {
        // Every line of the text carries the priority: journald files each
        // line as an entry of its own.
        const QString prefix = QString("<%1>").arg(static_cast<int>(priority));
        QString out;
        for (const QString &line : text.split('\n', Qt::SkipEmptyParts))
            out += prefix + line + "\n";
        return out;
    }
    return QString("%1 fbgate: %2\n").arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate), text);
}

void ServiceNotifier::Ready(const QString &status) {
    Notify(QString("READY=1\nSTATUS=%1").arg(status));
}

void ServiceNotifier::Reloading() {
    Notify("RELOADING=1\nSTATUS=reading the configuration again");
}

void ServiceNotifier::Stopping() {
    Notify("STOPPING=1\nSTATUS=stopping");
}

void ServiceNotifier::Status(const QString &status) {
    Notify(QString("STATUS=%1").arg(status));
}

void ServiceNotifier::Alive() {
    if (!watchdogUsec_) return;
    if (static_cast<uint64_t>(sincePing_.nsecsElapsed() / 1000) < watchdogUsec_ / 2) return;
    Notify("WATCHDOG=1");
    sincePing_.restart();
}

} // namespace fbgate
