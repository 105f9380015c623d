// What the web room needs to be told: where to listen and the write token.
#ifndef FBGATE_HTTP_SETTINGS_H
#define FBGATE_HTTP_SETTINGS_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace fbgate {

// A named token (http.tokens): its writes are on record under its name.
struct HttpToken {
    QString name;
    QString file;
    QByteArray secret;  // never printed, logged or put in a page
    bool writes = true; // false: read-only, its writes are refused (403)
};

struct HttpSettings {
    QString host = "127.0.0.1";
    int port = 8080; // 0 picks a free port
    QString tokenFile;
    QByteArray token;          // a secret: never printed, logged or put in a page; empty: read-only
    QVector<HttpToken> tokens; // named tokens besides `token` (which is named "token")
    QStringList hosts;         // names besides the listen address and localhost the gateway is reached by
    int maxSseClients = 32;
    // Whatever the clients do, an operator's request is answered: idle and
    // slow connections cost a socket, not a thread, and are capped.
    int maxConnections = 2048;
    int maxPerAddress = 32;
    int requestDeadlineMs = 10000; // for a whole request, head and body
    int idleTimeoutS = 30;         // keep-alive without a request
};

} // namespace fbgate

#endif
