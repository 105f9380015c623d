/*
 * Turns libmicrohttpd's repeated callbacks into one WebRequest and one WebResponse per request.
 * Access gathers head and body on the loop thread, then runs the handler there or posts it to a
 * worker while the connection is suspended; Queue hands the answer to the library and Completed
 * frees the request. Streams are pulled through StreamReader and sit in a parked set until Wake
 * resumes them. Connection records and the parked set share connLock with the watchdog, which
 * shuts down overdue connections; the job queue has its own lock. Stop depends on its order:
 * streams, workers, library, watchdog.
 */
#include "host/gate/web/http_listener.h"

#include "host/core/thread_name.h"

#include <QDir>
#include <QFile>
#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace fbgate {
namespace {

std::string Lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Taken from the steady clock, so setting the system time neither expires a request nor extends
// it.
double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How often the deadlines are looked at.
constexpr int kWatchEveryMs = 200;

} // namespace

// Only the asked name is lowered, since CollectHeader stores its keys in lower case. A missing
// header and an empty one both give "".
std::string WebRequest::get_header_value(const std::string &name) const {
    const auto it = headers.find(Lower(name));
    return it == headers.end() ? std::string() : it->second;
}

// A replaced header keeps its place and the spelling it was first given. After "Cache-Control:
// no-store", setting "cache-control" to "max-age=300" leaves one header, "Cache-Control:
// max-age=300".
void WebResponse::set_header(const std::string &name, const std::string &value) {
    const std::string key = Lower(name);
    for (auto &h : headers) {
        if (Lower(h.first) == key) {
            h.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

struct HttpListener::Impl {
    ListenerSettings s;
    Handler handle;
    MayWait mayWait;
    MHD_Daemon *daemon = nullptr;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> missed{0};

    // Every open connection and the time its current request may take
    // from; the parked streams. Touched by the loop thread, the workers
    // (a resume), Wake and the watchdog.
    struct Conn {
        // Owned by the library, so it is shut down here but not closed; -1 when the library gave
        // none, and the watchdog then skips the entry.
        int fd = -1;
        double since = 0;
        bool answered = false; // a request was answered: the next may come after an idle spell
        bool exempt = false;   // a handler works for it, or it streams
    };
    std::mutex connLock;
    std::map<MHD_Connection *, Conn> conns;
    // Connections suspended by StreamReader. Whoever takes one out of the set to resume it is the
    // one that must do so.
    std::set<MHD_Connection *> parked;
    bool watchStop = false;
    std::condition_variable watchWake;
    std::thread watchdog;

    std::mutex jobLock;
    std::condition_variable jobWake;
    std::deque<std::function<void()>> jobs;
    bool jobsStop = false;
    std::vector<std::thread> workers;

    // One request from its first Access call to Completed, which deletes it. Worker jobs and the
    // stream callback hold its raw address, so it must not move or go earlier.
    struct Request {
        Impl *impl = nullptr;
        MHD_Connection *conn = nullptr;
        WebRequest req;
        WebResponse res;
        bool tooLarge = false;
        // Goes from Reading straight to Sent when the loop answers, or through Working and Ready
        // when a worker does. Access is called again after a resume and picks its step by this.
        enum Phase { Reading, Working, Ready, Sent } phase = Reading;
        std::string pending; // a stream's chunk not yet sent
    };

    void Exempt(MHD_Connection *c, bool exempt) {
        std::lock_guard<std::mutex> lock(connLock);
        const auto it = conns.find(c);
        if (it != conns.end()) it->second.exempt = exempt;
    }
    // Starts the time for the next request. Queue calls this when a plain body is queued,
    // Completed when a stream has ended.
    void Answered(MHD_Connection *c) {
        std::lock_guard<std::mutex> lock(connLock);
        const auto it = conns.find(c);
        if (it == conns.end()) return;
        it->second.since = NowMs();
        it->second.answered = true;
    }

    void Post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(jobLock);
            jobs.push_back(std::move(job));
        }
        jobWake.notify_one();
    }
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(jobLock);
                jobWake.wait(lock, [&] { return jobsStop || !jobs.empty(); });
                // Leaves only once the queue is empty, even after jobsStop: a job dropped here
                // would leave its connection suspended.
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    // Connections that missed their deadline are shut down: the loop then
    // sees the end of the stream and closes them as its own.
    void Watch() {
        std::unique_lock<std::mutex> lock(connLock);
        while (!watchStop) {
            // Releases connLock while it sleeps. An early wake-up does no harm, it only looks at
            // the deadlines sooner.
            watchWake.wait_for(lock, std::chrono::milliseconds(kWatchEveryMs));
            const double now = NowMs();
            for (auto &kv : conns) {
                Conn &c = kv.second;
                if (c.exempt || c.fd < 0) continue;
                // With a deadline of 10000 ms and an idle timeout of 30 s, the first request has
                // 10000 ms from the connection, a later one 40000 ms from the last answer, as the
                // idle spell before it counts too.
                const double allowed = s.requestDeadlineMs + (c.answered ? 1000.0 * s.idleTimeoutS : 0.0);
                if (now - c.since <= allowed) continue;
                ::shutdown(c.fd, SHUT_RDWR);
                // Marks it as dealt with, or each later pass would shut it down and count it again
                // until the library drops it.
                c.exempt = true;
                ++missed;
            }
        }
    }

    // An exception must not get out: on a worker it would end the process. Whatever the handler
    // had filled in by then is dropped for a plain 500.
    void Run(Request *r) {
        try {
            handle(r->req, r->res);
        } catch (...) {
            r->res = WebResponse();
            r->res.status = 500;
            r->res.set_content("{\"error\":\"internal error\"}", "application/json");
        }
    }

    MHD_Result Queue(Request *r) {
        MHD_Response *response = nullptr;
        if (r->res.stream) {
            // A stream has no end to hold to a deadline, so it stays exempt until Completed.
            Exempt(r->conn, true);
            // The reader gets r itself and no free callback, because Completed deletes r.
            response =
                MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Impl::StreamReader, r, nullptr);
        } else {
            response = MHD_create_response_from_buffer(
                r->res.body.size(), const_cast<char *>(r->res.body.data()), MHD_RESPMEM_MUST_COPY);
            Answered(r->conn);
        }
        // MHD_NO makes the library close the connection without an answer.
        if (!response) return MHD_NO;
        MHD_add_response_header(response, "Content-Type", r->res.contentType.c_str());
        for (const auto &h : r->res.headers)
            MHD_add_response_header(response, h.first.c_str(), h.second.c_str());
        const MHD_Result ok = MHD_queue_response(r->conn, static_cast<unsigned>(r->res.status), response);
        // Gives up this function's reference only; the queued response keeps its own until it is
        // sent.
        MHD_destroy_response(response);
        r->phase = Request::Sent;
        return ok;
    }

    static MHD_Result CollectHeader(void *cls, MHD_ValueKind, const char *key, const char *value) {
        // Of headers repeated under one name, the last value stays.
        static_cast<WebRequest *>(cls)->headers[Lower(key ? key : "")] = value ? value : "";
        return MHD_YES;
    }
    static MHD_Result CollectParam(void *cls, MHD_ValueKind, const char *key, const char *value) {
        // Repeated parameters are all kept, and one without a value ("?a") is stored with an empty
        // one.
        static_cast<WebRequest *>(cls)->params.emplace(key ? key : "", value ? value : "");
        return MHD_YES;
    }

    // The library calls this several times per request: first with the head alone, then for each
    // piece of the body, then with no data at its end, and again after a resume. The Request in
    // reqCls carries the state between calls.
    static MHD_Result Access(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                             const char *upload, size_t *uploadSize, void **reqCls) {
        Impl *d = static_cast<Impl *>(cls);
        Request *r = static_cast<Request *>(*reqCls);
        if (!r) {
            r = new Request;
            r->impl = d;
            r->conn = c;
            r->req.method = method ? method : "";
            r->req.path = url ? url : "";
            MHD_get_connection_values(c, MHD_HEADER_KIND, &Impl::CollectHeader, &r->req);
            MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &Impl::CollectParam, &r->req);
            if (const MHD_ConnectionInfo *info =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
                // Starts zeroed, so an address of another family leaves remote_addr empty.
                char text[INET6_ADDRSTRLEN] = {};
                const sockaddr *a = info->client_addr;
                if (a && a->sa_family == AF_INET)
                    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, text,
                              sizeof text);
                else if (a && a->sa_family == AF_INET6)
                    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr, text,
                              sizeof text);
                r->req.remote_addr = text;
            }
            *reqCls = r;
            // No answer is queued yet: MHD_YES lets the library go on to the body.
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // With a maxBody of 4096, 4000 bytes held and 200 more make 4200: the piece is dropped
            // and the request marked. Exactly 4096 still passes. The rest is read and the 413
            // given at the end of the body.
            if (r->req.body.size() + *uploadSize > d->s.maxBody)
                r->tooLarge = true;
            else
                r->req.body.append(upload, *uploadSize);
            *uploadSize = 0;
            // The upload size was set to 0 to say every byte was taken, kept or not; otherwise the
            // library would offer them again.
            return MHD_YES;
        }
        switch (r->phase) {
        case Request::Reading:
            if (r->tooLarge) {
                r->res.status = 413;
                r->res.set_content("{\"error\":\"body too long\"}", "application/json");
                return d->Queue(r);
            }
            // Without a mayWait function every handler runs on the loop.
            if (d->mayWait && d->mayWait(r->req)) {
                // Off the loop: the connection waits parked, the others go on.
                r->phase = Request::Working;
                d->Exempt(c, true);
                // Suspended before the job is posted, or a quick worker could resume the
                // connection before it was suspended. From Post until the resume, r belongs to the
                // worker.
                MHD_suspend_connection(c);
                d->Post([d, r] {
                    d->Run(r);
                    // Set before the resume, since that brings the loop back into Access, which
                    // reads it. After the resume the loop may already have deleted r.
                    r->phase = Request::Ready;
                    MHD_resume_connection(r->conn);
                });
                return MHD_YES;
            }
            d->Run(r);
            return d->Queue(r);
        case Request::Working:
            return MHD_YES;
        case Request::Ready:
            // Cleared before Queue, which sets the exemption again for a stream; the other way
            // round a stream would lose it.
            d->Exempt(c, false);
            return d->Queue(r);
        case Request::Sent:
            return MHD_YES;
        }
        return MHD_NO;
    }

    static ssize_t StreamReader(void *cls, uint64_t, char *buf, size_t max) {
        Request *r = static_cast<Request *>(cls);
        Impl *d = r->impl;
        if (d->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
        if (r->pending.empty()) {
            std::string chunk;
            const WebResponse::Next next = r->res.stream(&chunk);
            if (next == WebResponse::Next::End) return MHD_CONTENT_READER_END_OF_STREAM;
            if (next == WebResponse::Next::Nothing || chunk.empty()) {
                // Held over both the insert and the suspend: Wake takes the set under the same
                // lock, so it cannot resume a connection that is not yet suspended.
                std::lock_guard<std::mutex> lock(d->connLock);
                // Looked at again under the lock, because Stop sets the flag before its Wake: a
                // stream arriving after that Wake ends here instead of parking.
                if (d->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
                d->parked.insert(r->conn);
                MHD_suspend_connection(r->conn);
                return 0;
            }
            r->pending = std::move(chunk);
        }
        // A chunk may be larger than the library's buffer. With room for 4096, one of 10000 bytes
        // goes out as 4096, 4096 and 1808, and the stream is asked again only when pending is
        // empty.
        const size_t n = std::min(max, r->pending.size());
        std::memcpy(buf, r->pending.data(), n);
        r->pending.erase(0, n);
        return static_cast<ssize_t>(n);
    }

    // Runs when a request is over, whether its answer went out or the connection broke.
    static void Completed(void *cls, MHD_Connection *c, void **reqCls, MHD_RequestTerminationCode) {
        Impl *d = static_cast<Impl *>(cls);
        Request *r = static_cast<Request *>(*reqCls);
        *reqCls = nullptr;
        if (!r) return;
        {
            std::lock_guard<std::mutex> lock(d->connLock);
            // Taken out so that a later Wake does not resume a connection whose request is gone.
            d->parked.erase(c);
        }
        // A plain answer restarted its time in Queue; a stream's starts only now that it has
        // ended.
        if (r->res.stream) d->Exempt(c, false), d->Answered(c);
        if (r->res.closed) r->res.closed();
        delete r;
    }

    static void Connection(void *cls, MHD_Connection *c, void **, MHD_ConnectionNotificationCode code) {
        Impl *d = static_cast<Impl *>(cls);
        std::lock_guard<std::mutex> lock(d->connLock);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            Conn conn;
            conn.fd = info ? info->connect_fd : -1;
            conn.since = NowMs();
            // Each answer goes out at once, not after the next segment's
            // acknowledgement (keep-alive requests would wait 40 ms).
            const int one = 1;
            if (conn.fd >= 0) setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            d->conns[c] = conn;
        } else {
            d->conns.erase(c);
            d->parked.erase(c);
        }
    }
};

HttpListener::HttpListener(const ListenerSettings &settings, Handler handle, MayWait mayWait)
    : d_(std::make_unique<Impl>()) {
    d_->s = settings;
    d_->handle = std::move(handle);
    d_->mayWait = std::move(mayWait);
}

HttpListener::~HttpListener() {
    Stop();
}

bool HttpListener::Start(QString *error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string host = d_->s.host.toStdString();
    // A negative port counts as 0, which lets the system pick a free one.
    const std::string port = std::to_string(std::max(0, d_->s.port));
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        *error = QString("cannot listen for HTTP on %1:%2: unknown address").arg(d_->s.host).arg(d_->s.port);
        return false;
    }
    sockaddr_storage address{};
    // Copied because freeaddrinfo releases the result. Only the first address found is listened
    // on.
    std::memcpy(&address, found->ai_addr, std::min(sizeof address, static_cast<size_t>(found->ai_addrlen)));
    const bool v6 = found->ai_family == AF_INET6;
    freeaddrinfo(found);

    // Suspend and resume work only with MHD_ALLOW_SUSPEND_RESUME; both the workers and the parked
    // streams rest on it.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (v6) flags |= MHD_USE_IPv6;
    // The library's loop thread takes the name of the thread that makes it.
    d_->daemon = fbhost::WithThreadName("fbgate-http", [&] {
        return MHD_start_daemon(
            flags, static_cast<uint16_t>(std::max(0, d_->s.port)), nullptr, nullptr, &Impl::Access, d_.get(),
            MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&address), MHD_OPTION_CONNECTION_LIMIT,
            static_cast<unsigned>(d_->s.maxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
            static_cast<unsigned>(d_->s.maxPerAddress), MHD_OPTION_CONNECTION_TIMEOUT,
            static_cast<unsigned>(d_->s.idleTimeoutS), MHD_OPTION_LISTEN_BACKLOG_SIZE,
            static_cast<unsigned>(d_->s.backlog), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
            d_->s.memoryPerConnection, MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, d_.get(),
            MHD_OPTION_NOTIFY_CONNECTION, &Impl::Connection, d_.get(), MHD_OPTION_END);
    });
    if (!d_->daemon) {
        *error = QString("cannot listen for HTTP on %1:%2").arg(d_->s.host).arg(d_->s.port);
        return false;
    }
    // The library names its loop thread itself ("MHD-single"): give it the
    // gateway's name, through /proc, as nothing of ours runs on it yet.
    // It may not have named itself yet: look for a moment.
    const QDir tasks("/proc/self/task");
    // At most 100 tries 2 ms apart, about 200 ms. A name that could not be set is no error, and
    // the server starts all the same.
    for (int tries = 0, renamed = 0; tries < 100 && !renamed; ++tries) {
        for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(tid + "/comm"));
            if (!comm.open(QIODevice::ReadWrite) || !comm.readAll().startsWith("MHD-")) continue;
            // Reading moved the position, so the write goes back to the start.
            comm.seek(0);
            renamed += comm.write("fbgate-http") > 0;
        }
        if (!renamed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Asked of the library because with port 0 only the bound socket knows the number.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(d_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    d_->port = info ? info->port : d_->s.port;
    // At least one worker, or posted requests would wait for ever. The loop already accepts
    // connections by now; jobs posted before the workers start wait in the queue.
    for (int i = 0; i < std::max(1, d_->s.workers); ++i)
        d_->workers.emplace_back([this] {
            fbhost::NameThisThread("fbgate-httpw");
            d_->Work();
        });
    d_->watchdog = std::thread([this] {
        fbhost::NameThisThread("fbgate-httpdl");
        d_->Watch();
    });
    return true;
}

void HttpListener::Stop() {
    // Makes a second call, or one without a successful Start, do nothing.
    if (!d_->daemon) return;
    // Set before Wake, so that the streams it resumes see the flag and end.
    d_->stopping = true;
    Wake();
    // The handlers at work finish and hand their answers back first.
    {
        std::lock_guard<std::mutex> lock(d_->jobLock);
        d_->jobsStop = true;
    }
    d_->jobWake.notify_all();
    for (std::thread &t : d_->workers)
        t.join();
    d_->workers.clear();
    Wake();
    // The library wants no connection suspended when it stops, hence the joined workers and the
    // Wake before this.
    MHD_stop_daemon(d_->daemon);
    d_->daemon = nullptr;
    {
        std::lock_guard<std::mutex> lock(d_->connLock);
        // Set under the lock, so the watchdog cannot miss the notice between its check and its
        // wait.
        d_->watchStop = true;
    }
    d_->watchWake.notify_all();
    d_->watchdog.join();
}

// 0 until Start has succeeded, then the port really bound; it keeps that value after Stop.
int HttpListener::Port() const {
    return d_->port;
}

void HttpListener::Wake() {
    // Resumed outside the lock: the library takes locks of its own there.
    // A parked stream stays parked until resumed, so none goes away meanwhile.
    std::set<MHD_Connection *> parked;
    {
        std::lock_guard<std::mutex> lock(d_->connLock);
        // Emptying the set in one step means two Wakes at once cannot resume the same connection
        // twice. A stream that parks again joins the new set and waits for the next Wake.
        parked.swap(d_->parked);
    }
    for (MHD_Connection *c : parked)
        MHD_resume_connection(c);
}

uint64_t HttpListener::DeadlinesMissed() const {
    return d_->missed.load();
}

} // namespace fbgate
