// fbgate's web side: the page (embedded in the binary), the JSON API under
// /api, Server-Sent Events of the changes, and /metrics for Prometheus.
// The routes are here; the server that carries them is http_listener
// (libmicrohttpd). Nothing here touches the link: values come from the
// board, writes go through the gateway as Modbus and MQTT writes do.
#ifndef FBGATE_HTTP_SERVER_H
#define FBGATE_HTTP_SERVER_H

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace fbgate {

class Gateway;
class Board;
class History;
class ModbusServer;
class MqttBridge;

struct HttpSettings {
    QString host = "127.0.0.1";
    int port = 8080; // 0 picks a free port
    QString tokenFile;
    QByteArray token; // a secret: never printed, logged or put in a page; empty: read-only
    int maxSseClients = 32;
    // Whatever the clients do, an operator's request is answered: idle and
    // slow connections cost a socket, not a thread, and are capped.
    int maxConnections = 2048;
    int maxPerAddress = 32;
    int requestDeadlineMs = 10000; // for a whole request, head and body
    int idleTimeoutS = 30;         // keep-alive without a request
};

// Authorization header against the token, in time that does not depend on
// where they differ. An empty token accepts nothing.
bool TokenMatches(const QByteArray &token, const std::string &authorization);

class HttpServer {
public:
    HttpServer(Gateway &gateway, Board &board, const HttpSettings &settings);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Any may be null; shown on the page and in the metrics.
    void SetParts(const ModbusServer *modbus, const MqttBridge *mqtt, History *history,
                  const QString &linkText);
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
