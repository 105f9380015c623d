// The web side's server: libmicrohttpd with one epoll thread for every
// connection, so that idle or slow clients cost a socket and no thread.
// It keeps each connection to a deadline for its whole request (head and
// body, not per byte), caps connections per client address and in all,
// closes idle keep-alive connections, and runs the handlers that may wait
// (writes to the PLC, history queries) on a few workers of its own so the
// loop never waits for them. Streams (Server-Sent Events) are parked while
// they have nothing to send and woken by Wake().
#ifndef FBGATE_HTTP_LISTENER_H
#define FBGATE_HTTP_LISTENER_H

#include "host/gate/web/http_message.h"

#include <QString>
#include <functional>
#include <memory>

namespace fbgate {

struct ListenerSettings {
    QString host = "127.0.0.1";
    int port = 8080; // 0 picks a free port
    int maxConnections = 2048;
    int maxPerAddress = 32;
    int requestDeadlineMs =
        10000;             // from the first byte a request may take (from the connection or the last answer)
    int idleTimeoutS = 30; // a keep-alive connection without a request is closed after this
    int backlog = 512;
    size_t maxBody = 4096;
    size_t memoryPerConnection = 16384; // the request head must fit
    int workers = 4;                    // for the handlers that may wait
};

class HttpListener {
public:
    // handle fills the response; mayWait says whether a request goes to the workers.
    using Handler = std::function<void(WebRequest &, WebResponse &)>;
    using MayWait = std::function<bool(WebRequest &)>;

    HttpListener(const ListenerSettings &settings, Handler handle, MayWait mayWait);
    ~HttpListener();
    HttpListener(const HttpListener &) = delete;
    HttpListener &operator=(const HttpListener &) = delete;

    bool Start(QString *error);
    void Stop();
    int Port() const;
    // Wakes the parked streams: each is asked for its next chunk.
    void Wake();
    // Connections closed for missing their deadline.
    uint64_t DeadlinesMissed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace fbgate

#endif
