// fbgate's web side: the page (embedded in the binary), the JSON API under
// /api, Server-Sent Events of the changes, and /metrics for Prometheus.
// The routes are here; the server that carries them is http_listener
// (libmicrohttpd). Nothing here touches the link: values come from the
// board, writes go through the gateway as Modbus and MQTT writes do.
#ifndef FBGATE_HTTP_SERVER_H
#define FBGATE_HTTP_SERVER_H

#include "host/gate/web/http_settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <memory>

namespace fbgate {

class Audit;
class Gateway;
class Board;
class History;
class ModbusServer;
class MqttBridge;

// Authorization header against the token, in time that does not depend on
// where they differ. An empty token accepts nothing.
bool TokenMatches(const QByteArray &token, const std::string &authorization);

// True when a request's Host header names this gateway: localhost, a
// loopback address, the listen address (any IP address when it listens on
// all of them) or one of `hosts`; the port is not looked at. A page from
// elsewhere whose name was made to point here carries its own name.
bool HostAllowed(const std::string &host, const QString &listen, const QStringList &hosts);
// True when a request's Origin header is absent (not a browser's) or is
// the gateway's own: http or https and the authority of its Host header.
bool OriginAllowed(const std::string &origin, const std::string &host);

// A time in a query: milliseconds since the epoch, an ISO 8601 time, or
// "-N": N seconds before now.
bool ParseQueryTime(const std::string &text, int64_t now, int64_t *ms);

// /api/history's range from its parameters (null: not given): from and to
// as ParseQueryTime reads them (the last hour by default), step in seconds
// (0: every change; stepMs -1 when not given). False with the reply's
// text in *error.
struct HistoryRange {
    int64_t fromMs = 0, toMs = 0, stepMs = -1;
};
bool ParseHistoryRange(const std::string *from, const std::string *to, const std::string *step, int64_t now,
                       HistoryRange *range, QString *error);

class HttpServer {
public:
    HttpServer(Gateway &gateway, Board &board, const HttpSettings &settings);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Any may be null; shown on the page and in the metrics.
    void SetParts(const ModbusServer *modbus, const MqttBridge *mqtt, History *history,
                  const QString &linkText);
    // Writes and refused tokens go on record there; GET /api/audit reads it
    // (or the history's writes when there is one).
    void SetAudit(Audit *audit);
    bool Start(QString *error);
    void Stop();
    QString Address() const;
    int Port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace fbgate

#endif
