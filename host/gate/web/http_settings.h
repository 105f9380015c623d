// What the web room needs to be told: where to listen and the write token.
#ifndef FBGATE_HTTP_SETTINGS_H
#define FBGATE_HTTP_SETTINGS_H

#include <QByteArray>
#include <QString>

namespace fbgate {

struct HttpSettings {
    QString host = "127.0.0.1";
    int port = 8080; // 0 picks a free port
    QString tokenFile;
    QByteArray token; // a secret: never printed, logged or put in a page; empty: read-only
    int maxSseClients = 32;
    int threads = 48; // a Server-Sent Events client holds one
};

} // namespace fbgate

#endif
