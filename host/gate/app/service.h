// fbgate under systemd: readiness, reload and watchdog notices (sd_notify,
// libsystemd), and log lines that the journal files by priority. Outside
// systemd every call is a no-op and the lines keep their time stamps.
#ifndef FBGATE_SERVICE_H
#define FBGATE_SERVICE_H

#include <QElapsedTimer>
#include <QString>
#include <cstdio>

namespace fbgate {

// syslog's priorities, as journald reads them from a "<N>" line prefix.
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// How a room's notice is filed: a line telling of a failure or a loss
// (a station that does not answer, a write given up, a broker gone) is a
// warning, every other one information.
LogPriority NoticePriority(const QString &text);

class ServiceNotifier {
public:
    // `log` is the stream the log goes to (standard error): the journal's
    // priorities are used when systemd connected it to the journal.
    explicit ServiceNotifier(FILE *log);

    // A log line as written: "<N>text" to the journal, "TIME fbgate: text"
    // elsewhere.
    QString LogLine(LogPriority priority, const QString &text) const;

    void Ready(const QString &status);
    void Reloading();
    void Stopping();
    void Status(const QString &status);
    // From the main loop, once the gateway answered it: a watchdog ping
    // whenever half the unit's WatchdogSec has passed.
    void Alive();

    bool ToJournal() const { return journal_; }
    bool Watchdog() const { return watchdogUsec_ > 0; }

private:
    bool journal_ = false;
    uint64_t watchdogUsec_ = 0;
    QElapsedTimer sincePing_;
};

} // namespace fbgate

#endif
