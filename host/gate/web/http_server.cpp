#include "host/gate/web/http_server.h"

#include "host/core/thread_name.h"
#include "host/gate/core/audit.h"
#include "host/gate/core/gateway.h"
#include "host/gate/core/typed_write.h"
#include "host/gate/core/write_body.h"
#include "host/gate/history/history.h"
#include "host/gate/modbus/modbus_server.h"
#include "host/gate/mqtt/mqtt_bridge.h"
#include "host/gate/web/board.h"
#include "host/gate/web/http_listener.h"
#include "host/gate/web/metrics.h"
#include "host/gate/web/tag_query.h"
#include "host/gate/web/web_assets.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <regex>
#include <set>
#include <thread>

namespace fbgate {
namespace {

constexpr size_t kMaxBody = 4096;         // a write's JSON
constexpr size_t kMaxQuery = 1024;        // the query string of any request
constexpr int kMaxHistoryPoints = 20000;  // per series and answer
constexpr int kAutoPoints = 1000;         // points of a long span without a step
constexpr int kDefaultAuditRecords = 100; // writes in an /api/audit answer
constexpr int kMaxAuditRecords = 1000;
constexpr int kEventWaitMs = 500;        // the event streams are woken at least this often
constexpr int kKeepAliveEveryMs = 15000; // a comment line keeps proxies from closing it
constexpr int kAgesEveryMs = 1000;       // when a stream's tags were last read well

void SendJson(WebResponse &res, int status, const QJsonObject &o) {
    res.status = status;
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

// A number for JSON: null for NaN and the infinities.
QJsonValue Number(double x) {
    return std::isfinite(x) ? QJsonValue(x) : QJsonValue();
}

// A number for CSV, with as many digits as it needs.
QString Csv(double x) {
    return std::isfinite(x) ? QString::number(x, 'g', QLocale::FloatingPointShortest) : QString();
}

void SendError(WebResponse &res, int status, const QString &text) {
    QJsonObject o;
    o["error"] = text;
    SendJson(res, status, o);
}

QString CsvField(const QString &s) {
    // Series names are element names; quote anyway so that a comma never splits a field.
    QString q = s;
    q.replace('"', "\"\"");
    return '"' + q + '"';
}

} // namespace

bool ParseQueryTime(const std::string &text, int64_t now, int64_t *ms) {
    const QString t = QString::fromStdString(text).trimmed();
    bool ok = false;
    if (t.startsWith('-')) {
        const double s = t.mid(1).toDouble(&ok);
        if (!ok || !(s >= 0) || s > 1e9) return false;
        *ms = now - static_cast<int64_t>(s * 1000);
        return true;
    }
    const qint64 v = t.toLongLong(&ok);
    if (ok) {
        *ms = v;
        return v >= 0;
    }
    const QDateTime d = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!d.isValid()) return false;
    *ms = d.toMSecsSinceEpoch();
    return true;
}

bool ParseHistoryRange(const std::string *from, const std::string *to, const std::string *step, int64_t now,
                       HistoryRange *range, QString *error) {
    range->fromMs = now - 3600000;
    range->toMs = now;
    range->stepMs = -1;
    if (from && !ParseQueryTime(*from, now, &range->fromMs)) {
        *error = "from: milliseconds since 1970, an ISO 8601 time, or -SECONDS";
        return false;
    }
    if (to && !ParseQueryTime(*to, now, &range->toMs)) {
        *error = "to: milliseconds since 1970, an ISO 8601 time, or -SECONDS";
        return false;
    }
    if (range->toMs < range->fromMs) {
        *error = "to is before from";
        return false;
    }
    if (step) {
        bool ok = false;
        const double s = QString::fromStdString(*step).toDouble(&ok);
        if (!ok || !(s >= 0) || s > 1e7) {
            *error = "step: seconds, 0 for every change";
            return false;
        }
        range->stepMs = static_cast<int64_t>(s * 1000);
    }
    return true;
}

bool TokenMatches(const QByteArray &token, const std::string &authorization) {
    // The scheme's name in any case, then one or more spaces (RFC 6750, 7235).
    static const std::string kScheme = "bearer";
    size_t at = kScheme.size();
    if (token.isEmpty() || authorization.size() <= at) return false;
    for (size_t i = 0; i < at; ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
    if (authorization[at] != ' ') return false;
    while (at < authorization.size() && authorization[at] == ' ')
        ++at;
    const char *given = authorization.data() + at;
    const size_t length = authorization.size() - at;
    // Every byte of the longer one is looked at, whatever differs.
    const size_t n = std::max(length, static_cast<size_t>(token.size()));
    unsigned diff = length == static_cast<size_t>(token.size()) ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < length ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b =
            i < static_cast<size_t>(token.size()) ? static_cast<unsigned char>(token[int(i)]) : 0;
        diff |= static_cast<unsigned>(a ^ b);
    }
    return diff == 0;
}

namespace {

// The host of an authority ("name:port", "[::1]:8080", "name"), lower
// case, without brackets, port or a trailing dot; empty when malformed.
QString AuthorityHost(const QString &authority) {
    QString h = authority.trimmed().toLower();
    if (h.startsWith('[')) {
        const int close = h.indexOf(']');
        if (close < 0) return QString();
        const QString rest = h.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(':')) return QString();
        h = h.mid(1, close - 1);
    } else if (h.count(':') == 1) {
        h = h.left(h.indexOf(':'));
    } else if (h.count(':') > 1) {
        return QString(); // an IPv6 address goes in brackets
    }
    if (h.endsWith('.')) h.chop(1);
    return h;
}

} // namespace

bool HostAllowed(const std::string &host, const QString &listen, const QStringList &hosts) {
    const QString h = AuthorityHost(QString::fromStdString(host));
    if (h.isEmpty()) return false;
    if (h == "localhost") return true;
    const QHostAddress address(h);
    if (!address.isNull()) {
        if (address.isLoopback()) return true;
        const QHostAddress own(listen);
        // Listening on every address: any of the machine's may be asked for.
        if (own == QHostAddress::AnyIPv4 || own == QHostAddress::AnyIPv6 || own == QHostAddress::Any)
            return true;
        return address.isEqual(own, QHostAddress::TolerantConversion);
    }
    if (h == AuthorityHost(listen)) return true;
    for (const QString &name : hosts)
        if (h == AuthorityHost(name)) return true;
    return false;
}

bool OriginAllowed(const std::string &origin, const std::string &host) {
    if (origin.empty()) return true;
    const QString o = QString::fromStdString(origin).trimmed().toLower();
    const QString authority = QString::fromStdString(host).trimmed().toLower();
    return !authority.isEmpty() && (o == "http://" + authority || o == "https://" + authority);
}

struct HttpServer::Impl {
    Gateway &gateway;
    Board &board;
    HttpSettings settings;
    const ModbusServer *modbus = nullptr;
    const MqttBridge *mqtt = nullptr;
    History *history = nullptr;
    Audit *audit = nullptr;
    QVector<HttpToken> tokens; // the legacy token first, named "token"
    QString linkText;
    std::unique_ptr<HttpListener> listener;
    std::thread waker; // wakes the event streams when the board has news
    int port = 0;
    std::atomic<int> streams{0};
    std::array<std::atomic<uint64_t>, 600> byStatus{}; // requests answered, by HTTP status
    std::atomic<bool> stopping{false};
    std::set<std::string> readPaths; // the paths GET and HEAD only take

    Impl(Gateway &g, Board &b, const HttpSettings &s) : gateway(g), board(b), settings(s) {
        if (!s.token.isEmpty()) tokens.append(HttpToken{"token", s.tokenFile, s.token, true});
        tokens += s.tokens;
    }
    bool Writes() const {
        for (const HttpToken &t : tokens)
            if (t.writes) return true;
        return false;
    }

    // The routes: a method, a pattern of the whole path, whether the
    // handler may wait (for the PLC, for the history file), the handler.
    struct Route {
        std::string method;
        std::regex pattern;
        bool mayWait;
        std::function<void(const WebRequest &, WebResponse &)> handle;
    };
    std::vector<Route> routes;

    void Routes();
    void Get(const std::string &pattern, std::function<void(const WebRequest &, WebResponse &)> h,
             bool mayWait = false) {
        routes.push_back(Route{"GET", std::regex(pattern), mayWait, std::move(h)});
    }
    void Post(const std::string &pattern, std::function<void(const WebRequest &, WebResponse &)> h) {
        routes.push_back(Route{"POST", std::regex(pattern), true, std::move(h)});
    }
    const Route *Find(WebRequest &req) const;
    bool MayWait(WebRequest &req) const;
    void Dispatch(WebRequest &req, WebResponse &res);
    // Whether a request may be routed at all; else the answer is in res.
    bool Admitted(const WebRequest &req, WebResponse &res) const;
    std::string AllowedMethods(const std::string &path) const;
    void Write(const WebRequest &req, WebResponse &res, const QString &name);
    void AuditAnswer(const WebRequest &req, WebResponse &res);
    void HistoryAnswer(const WebRequest &req, WebResponse &res);
    void Events(const WebRequest &req, WebResponse &res);
    QJsonObject GatewayJson() const;
};

HttpServer::HttpServer(Gateway &gateway, Board &board, const HttpSettings &settings)
    : d_(std::make_unique<Impl>(gateway, board, settings)) {}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::SetParts(const ModbusServer *modbus, const MqttBridge *mqtt, History *history,
                          const QString &linkText) {
    d_->modbus = modbus;
    d_->mqtt = mqtt;
    d_->history = history;
    d_->linkText = linkText;
}

void HttpServer::SetAudit(Audit *audit) {
    d_->audit = audit;
}

QString HttpServer::Address() const {
    const QString &h = d_->settings.host;
    return QString(h.contains(':') ? "[%1]:%2" : "%1:%2").arg(h).arg(d_->port);
}

int HttpServer::Port() const {
    return d_->port;
}

bool HttpServer::Start(QString *error) {
    d_->Routes();
    ListenerSettings l;
    l.host = d_->settings.host;
    l.port = d_->settings.port;
    l.maxConnections = d_->settings.maxConnections;
    l.maxPerAddress = d_->settings.maxPerAddress;
    l.requestDeadlineMs = d_->settings.requestDeadlineMs;
    l.idleTimeoutS = d_->settings.idleTimeoutS;
    l.maxBody = kMaxBody;
    Impl *d = d_.get();
    d_->listener = std::make_unique<HttpListener>(
        l, [d](WebRequest &req, WebResponse &res) { d->Dispatch(req, res); },
        [d](WebRequest &req) { return d->MayWait(req); });
    if (!d_->listener->Start(error)) {
        d_->listener.reset();
        return false;
    }
    d_->port = d_->listener->Port();
    d_->waker = std::thread([d] {
        fbhost::NameThisThread("fbgate-sse");
        uint64_t seq = d->board.LastSeq();
        std::string ignored;
        while (!d->stopping) {
            // News, or every wait's end: a stream also owes its keep-alive comment.
            if (!d->board.WaitEvents(&seq, kEventWaitMs, &ignored)) break;
            d->listener->Wake();
        }
    });
    return true;
}

void HttpServer::Stop() {
    if (!d_->listener) return;
    d_->stopping = true;
    if (d_->waker.joinable()) d_->waker.join();
    d_->listener->Stop();
    d_->listener.reset();
}

const HttpServer::Impl::Route *HttpServer::Impl::Find(WebRequest &req) const {
    std::smatch m;
    for (const Route &r : routes) {
        if (r.method != req.method && !(r.method == "GET" && req.method == "HEAD")) continue;
        if (!std::regex_match(req.path, m, r.pattern)) continue;
        req.matches.assign(m.begin(), m.end());
        return &r;
    }
    return nullptr;
}

bool HttpServer::Impl::MayWait(WebRequest &req) const {
    const Route *r = Find(req);
    return r && r->mayWait;
}

void HttpServer::Impl::Dispatch(WebRequest &req, WebResponse &res) {
    // Same origin only, nothing inline, nothing from elsewhere.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    // One Cache-Control per response: the page's files say theirs (it
    // replaces this one), the rest is never stored.
    res.set_header("Cache-Control", "no-store");
    // The chart library sets style attributes as it draws: inline
    // styles are allowed, inline scripts are not.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                   "script-src 'self'; connect-src 'self'; frame-ancestors 'none'");
    if (Admitted(req, res)) {
        if (const Route *r = Find(req))
            r->handle(req, res);
        else
            SendError(res, 404, "not found");
    }
    // Every answer counted by its status, whatever route gave it.
    if (res.status >= 100 && res.status < static_cast<int>(byStatus.size()))
        ++byStatus[static_cast<size_t>(res.status)];
}

bool HttpServer::Impl::Admitted(const WebRequest &req, WebResponse &res) const {
    size_t query = 0;
    for (const auto &p : req.params)
        query += p.first.size() + p.second.size() + 2;
    if (query > kMaxQuery) {
        SendError(res, 414, "query too long");
        return false;
    }
    // Only the gateway's own names: a page from elsewhere whose name
    // was pointed here (DNS rebinding) reads nothing, and writes come
    // only from the gateway's own page or from clients that are no page.
    const std::string host = req.get_header_value("Host");
    if (!HostAllowed(host, settings.host, settings.hosts)) {
        SendError(res, 421,
                  QString("Host \"%1\" is not a name of this gateway (add it to http.hosts)")
                      .arg(QString::fromStdString(host).left(64)));
        return false;
    }
    if (req.method == "POST" && !OriginAllowed(req.get_header_value("Origin"), host)) {
        SendError(res, 403, "a write from another origin's page is refused");
        return false;
    }
    // A method the path does not take: 405 with the ones it does.
    const std::string allow = AllowedMethods(req.path);
    if (!allow.empty() && (", " + allow + ",").find(", " + req.method + ",") == std::string::npos) {
        res.set_header("Allow", allow);
        SendError(res, 405,
                  QString("%1 is not a method of %2 (%3)")
                      .arg(QString::fromStdString(req.method).left(16),
                           QString::fromStdString(req.path).left(64), QString::fromStdString(allow)));
        return false;
    }
    return true;
}

void HttpServer::Impl::Routes() {
    for (size_t i = 0; i < kWebAssetCount; ++i) {
        const WebAsset &a = kWebAssets[i];
        readPaths.insert(a.path);
        const auto serve = [&a](const WebRequest &, WebResponse &res) {
            res.set_header("Cache-Control", "max-age=300");
            res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.type);
        };
        Get(std::regex_replace(a.path, std::regex("[.]"), "[.]"), serve);
        if (std::string(a.path) == "/index.html") Get("/", serve);
    }

    for (const char *path : {"/", "/api/tags", "/api/stations", "/api/gateway", "/api/history", "/api/events",
                             "/metrics", "/api/audit"})
        readPaths.insert(path);
    Get("/api/tags", [this](const WebRequest &req, WebResponse &res) {
        const int64_t now = board.TheClock().WallMs();
        TagQuery query;
        QString error;
        if (!ParseTagQuery(req.params, &query, &error)) return SendError(res, 400, error);
        QJsonObject o = TagsAnswer(board.Tags(), query, now);
        o["writes"] = Writes();
        o["t"] = static_cast<qint64>(now);
        SendJson(res, 200, o);
    });
    Get("/api/tags/(.+)", [this](const WebRequest &req, WebResponse &res) {
        TagView v;
        if (!board.Tag(QString::fromStdString(req.matches[1]), &v)) return SendError(res, 404, "no such tag");
        SendJson(res, 200, Board::TagJson(v, board.TheClock().WallMs()));
    });
    Post("/api/tags/(.+)", [this](const WebRequest &req, WebResponse &res) {
        Write(req, res, QString::fromStdString(req.matches[1]));
    });
    Get("/api/stations", [this](const WebRequest &, WebResponse &res) {
        QJsonArray stations;
        for (const StationView &h : board.Stations())
            stations.append(Board::StationJson(h, board.TheClock().WallMs()));
        QJsonObject o;
        o["stations"] = stations;
        SendJson(res, 200, o);
    });
    Get("/api/gateway", [this](const WebRequest &, WebResponse &res) { SendJson(res, 200, GatewayJson()); });
    Get(
        "/api/history", [this](const WebRequest &req, WebResponse &res) { HistoryAnswer(req, res); }, true);
    Get("/api/events", [this](const WebRequest &req, WebResponse &res) { Events(req, res); });
    Get(
        "/api/audit", [this](const WebRequest &req, WebResponse &res) { AuditAnswer(req, res); }, true);
    Get("/metrics", [this](const WebRequest &, WebResponse &res) {
        WebFigures web;
        for (size_t code = 0; code < byStatus.size(); ++code)
            if (const uint64_t n = byStatus[code].load())
                web.requestsByCode.emplace_back(static_cast<int>(code), n);
        web.eventStreams = std::min(streams.load(), settings.maxSseClients);
        const QByteArray text = MetricsText(gateway, board, modbus, mqtt, history, audit, &web);
        res.set_content(text.constData(), static_cast<size_t>(text.size()), "text/plain; version=0.0.4");
    });
}

// "" for a path the server has nothing at.
std::string HttpServer::Impl::AllowedMethods(const std::string &path) const {
    static const std::string kTags = "/api/tags/";
    if (path.size() > kTags.size() && path.compare(0, kTags.size(), kTags) == 0) return "GET, HEAD, POST";
    return readPaths.count(path) ? "GET, HEAD" : "";
}

QJsonObject HttpServer::Impl::GatewayJson() const {
    QJsonObject o;
    o["link"] = linkText;
    o["link_state"] = StationStateOf(gateway.LinkState()).word;
    const GateStats s = gateway.Stats();
    o["cycles"] = static_cast<qint64>(s.cycles);
    o["uptime_s"] = s.elapsedMs / 1000.0;
    o["writes"] = Writes();
    // How far back /api/history answers from memory (the page's chart
    // without a history file).
    o["memory_s"] = static_cast<qint64>(kRecentWindowMs / 1000);
    if (modbus) {
        QJsonObject m;
        m["address"] = modbus->Address();
        m["requests"] = static_cast<qint64>(modbus->Requests());
        m["exceptions"] = static_cast<qint64>(modbus->Exceptions());
        QJsonArray clients;
        for (const ModbusClientStats &c : modbus->Clients()) {
            QJsonObject k;
            k["peer"] = c.peer;
            k["requests"] = static_cast<qint64>(c.requests);
            k["exceptions"] = static_cast<qint64>(c.exceptions);
            k["open"] = c.open;
            clients.append(k);
        }
        m["clients"] = clients;
        o["modbus"] = m;
    }
    if (mqtt) {
        QJsonObject m;
        m["state"] = mqtt->State();
        m["connected"] = mqtt->Connected();
        m["published"] = static_cast<qint64>(mqtt->Published());
        o["mqtt"] = m;
    }
    if (history) {
        QJsonObject h;
        h["rows"] = static_cast<qint64>(history->RowsWritten());
        h["retention_days"] = history->Settings().retentionDays;
        const QString trouble = history->Trouble();
        h["state"] = trouble.isEmpty() ? "ok" : "trouble";
        if (!trouble.isEmpty()) h["trouble"] = trouble;
        o["history"] = h;
    }
    return o;
}

// POST /api/tags/NAME with {"values": [...]} or {"value": V}, typed values
// in engineering units, and "offset" (the first value written, counted
// from the tag's first), read strictly (host/gate/core/write_body.h):
// answered once the PLC has.
void HttpServer::Impl::Write(const WebRequest &req, WebResponse &res, const QString &name) {
    const QString peer = QString::fromStdString(req.remote_addr);
    const auto refuseToken = [&](int status, const QString &why, const QString &text) {
        if (audit) audit->TokenRefused(peer, why);
        if (status == 401) res.set_header("WWW-Authenticate", "Bearer");
        SendError(res, status, text);
    };
    if (tokens.isEmpty())
        return refuseToken(403, "no write token configured", "read-only: this gateway has no write token");
    // Every token is compared, whichever matches.
    const std::string authorization = req.get_header_value("Authorization");
    const HttpToken *who = nullptr;
    for (const HttpToken &t : tokens)
        if (TokenMatches(t.secret, authorization) && !who) who = &t;
    if (!who)
        return refuseToken(401, authorization.empty() ? "no token" : "a token that is none of the gateway's",
                           "a write needs the token as Authorization: Bearer");
    if (!who->writes)
        return refuseToken(403, QString("read-only token %1").arg(who->name),
                           QString("the token %1 is read-only").arg(who->name));
    // From here every answer is a write on record under the token's name.
    AuditRecord record;
    record.front = Front::Http;
    record.source = QString("%1 from %2").arg(who->name, peer);
    record.elements = name.left(64);
    record.values = QString::fromUtf8(QByteArray::fromStdString(req.body).simplified().left(256));
    const auto refuse = [&](int status, const QString &error) {
        if (audit) {
            record.result = WriteResult::Invalid;
            record.detail = error;
            audit->Record(record);
        }
        SendError(res, status, error);
    };
    TagView v;
    if (!board.Tag(name, &v)) return refuse(404, "no such tag");
    const fbhost::Tag &tag = v.state.tag;
    record.station = v.state.station;
    if (!v.writable)
        return refuse(400, QString("%1 points cannot be written").arg(fbhost::AreaName(tag.area)));
    WriteBody body;
    QString error;
    if (!ReadWriteBody(QByteArray::fromStdString(req.body), tag, 0, true, &body, &error))
        return refuse(400, error);
    ValueRef ref;
    ref.tag = v.state;
    ref.index = body.offset;
    record.elements = fbhost::ValueName(tag, body.offset);
    if (body.values.size() > 1)
        record.elements += "-" + fbhost::ValueName(tag, body.offset + body.values.size() - 1);
    record.values = Audit::ValuesText(body.values);
    QString detail;
    bool badValue = false;
    const Outcome o = WriteValues(gateway, ref, body.values, &detail, &badValue);
    QJsonObject answer;
    answer["result"] = o == Outcome::Ok ? "ok" : OutcomeText(o);
    if (o != Outcome::Ok) answer["error"] = detail.isEmpty() ? QString(OutcomeText(o)) : detail;
    if (audit) {
        record.result = badValue ? WriteResult::Invalid : ResultOf(o);
        if (o != Outcome::Ok) record.detail = answer["error"].toString();
        audit->Record(record);
    }
    const int status = OutcomeOf(o).httpStatus;
    SendJson(res, status, answer);
}

// GET /api/audit?from=&to=&limit=: the writes on record, the newest first
// (from the history's writes table when there is one, else the last
// writes in memory); at most kMaxAuditRecords an answer.
void HttpServer::Impl::AuditAnswer(const WebRequest &req, WebResponse &res) {
    const int64_t now = board.TheClock().WallMs();
    int64_t from = 0, to = now;
    if (req.has_param("from") && !ParseQueryTime(req.get_param_value("from"), now, &from))
        return SendError(res, 400, "from: milliseconds since 1970, an ISO 8601 time, or -SECONDS");
    if (req.has_param("to") && !ParseQueryTime(req.get_param_value("to"), now, &to))
        return SendError(res, 400, "to: milliseconds since 1970, an ISO 8601 time, or -SECONDS");
    int limit = kDefaultAuditRecords;
    if (req.has_param("limit")) {
        bool ok = false;
        limit = QString::fromStdString(req.get_param_value("limit")).toInt(&ok);
        if (!ok || limit < 1 || limit > kMaxAuditRecords)
            return SendError(res, 400, QString("limit: a whole number from 1 to %1").arg(kMaxAuditRecords));
    }
    if (!audit) return SendError(res, 503, "no audit trail");
    QVector<WriteRow> rows;
    bool truncated = false;
    if (history) {
        QString error;
        if (!history->QueryWrites(from, to, limit, &rows, &truncated, &error))
            return SendError(res, 500, "history: " + error);
    } else {
        for (const AuditRecord &r : audit->Recent(from, to, limit, &truncated))
            rows.append(WriteRow{r.timeMs, FrontName(r.front), r.source, r.station, r.elements, r.values,
                                 WriteResultName(r.result), r.detail});
    }
    QJsonArray writes;
    for (const WriteRow &w : rows) {
        QJsonObject o;
        o["t"] = static_cast<qint64>(w.timeMs);
        o["time"] = QDateTime::fromMSecsSinceEpoch(w.timeMs, Qt::UTC).toString(Qt::ISODateWithMs);
        o["front"] = w.front;
        o["source"] = w.source;
        o["station"] = w.station > 0 ? QJsonValue(w.station) : QJsonValue();
        o["elements"] = w.elements;
        o["values"] = w.values;
        o["result"] = w.result;
        if (!w.detail.isEmpty()) o["detail"] = w.detail;
        writes.append(o);
    }
    QJsonObject o;
    o["writes"] = writes;
    o["truncated"] = truncated;
    o["source"] = history ? "history" : "memory";
    SendJson(res, 200, o);
}

// GET /api/history?tag=NAME&from=&to=&step=: a tag's typed values (or
// one series, "D100@1") over a span. Spans of the last minutes come from
// memory; longer ones from the history file, one point per step.
void HttpServer::Impl::HistoryAnswer(const WebRequest &req, WebResponse &res) {
    const int64_t now = board.TheClock().WallMs();
    const QString name = QString::fromStdString(req.get_param_value("tag"));
    const auto param = [&](const char *key, std::string *value) -> const std::string * {
        if (!req.has_param(key)) return nullptr;
        *value = req.get_param_value(key);
        return value;
    };
    std::string fromText, toText, stepText;
    HistoryRange range;
    QString error;
    if (!ParseHistoryRange(param("from", &fromText), param("to", &toText), param("step", &stepText), now,
                           &range, &error))
        return SendError(res, 400, error);
    const int64_t from = range.fromMs, to = range.toMs;
    int64_t step = range.stepMs;
    int maxPoints = kMaxHistoryPoints;
    if (req.has_param("max_points")) {
        bool ok = false;
        maxPoints = QString::fromStdString(req.get_param_value("max_points")).toInt(&ok);
        if (!ok || maxPoints < 1 || maxPoints > kMaxHistoryPoints)
            return SendError(res, 400,
                             QString("max_points: a whole number from 1 to %1").arg(kMaxHistoryPoints));
    }
    QStringList series;
    TagView v;
    if (board.Tag(name, &v)) {
        for (int i = 0; i < fbhost::ValueCount(v.state.tag); ++i)
            series << Board::SeriesName(v.state, i);
    } else {
        for (const TagView &t : board.Tags())
            for (int i = 0; i < fbhost::ValueCount(t.state.tag); ++i)
                if (Board::SeriesName(t.state, i) == name) series << name;
    }
    if (series.isEmpty()) return SendError(res, 404, "no such tag or series (e.g. D100:4 or D100@1)");

    const bool fromMemory =
        (step <= 0 && from >= now - kRecentWindowMs && req.get_param_value("source") != "history") ||
        (!history && req.get_param_value("source") != "history");
    if (!fromMemory && !history) return SendError(res, 503, "no history: start fbgate with --history FILE");
    if (!fromMemory && step < 0 && to - from > 20 * 60000) step = (to - from) / kAutoPoints;
    if (step < 0) step = 0;

    const bool csv = req.get_header_value("Accept").find("text/csv") != std::string::npos ||
                     req.get_param_value("format") == "csv";
    QJsonArray out;
    int64_t memoryStep = 0; // the step the memory thinned its points to, 0 none
    QString text = "series,time_ms,time,value,min,max,quality\n";
    QStringList cut; // series truncated
    for (const QString &s : series) {
        QVector<HistoryPoint> points;
        bool truncated = false;
        if (fromMemory) {
            // The value the element had when the span began holds at its start.
            int64_t thinned = 0;
            const QVector<RecentPoint> recent = board.Recent(s, 0, &thinned);
            memoryStep = std::max(memoryStep, thinned);
            int first = 0;
            while (first < recent.size() && recent[first].timeMs < from)
                ++first;
            for (int i = std::max(0, first - 1); i < recent.size() && recent[i].timeMs <= to; ++i) {
                HistoryPoint h;
                h.timeMs = std::max(from, recent[i].timeMs);
                const fbhost::TagValue &x = recent[i].value;
                h.isText = x.isText;
                h.text = x.text;
                h.value = x.isText ? NAN : x.number;
                h.min = x.isText ? NAN : recent[i].min;
                h.max = x.isText ? NAN : recent[i].max;
                points.append(h);
            }
        } else {
            QString error;
            if (!history->Query(s, from, to, step, maxPoints, &points, &truncated, &error))
                return SendError(res, 500, "history: " + error);
        }
        QJsonArray rows;
        for (const HistoryPoint &p : points) {
            if (csv) {
                // One arg() for all fields: a string's text may hold "%1" itself.
                text +=
                    QString("%1,%2,%3,%4,%5,%6,%7\n")
                        .arg(CsvField(s), QString::number(p.timeMs),
                             QDateTime::fromMSecsSinceEpoch(p.timeMs, Qt::UTC).toString(Qt::ISODateWithMs),
                             p.isText ? CsvField(p.text) : Csv(p.value), p.isText ? QString() : Csv(p.min),
                             p.isText ? QString() : Csv(p.max),
                             QString(QualityText(static_cast<Quality>(p.quality))));
            } else {
                // Strings give their text as the value; NaN is null.
                rows.append(QJsonArray{static_cast<qint64>(p.timeMs),
                                       p.isText ? QJsonValue(p.text) : Number(p.value),
                                       p.isText ? QJsonValue() : Number(p.min),
                                       p.isText ? QJsonValue() : Number(p.max), p.quality});
            }
        }
        // A series cut short says so in CSV too: a last row of its own
        // with the reason in the quality column, and the header names it.
        if (csv && truncated) {
            text +=
                QString("%1,,,,,,\"truncated: the first %2 points only; narrow the span or give a step\"\n")
                    .arg(CsvField(s))
                    .arg(maxPoints);
            cut << s;
        }
        QJsonObject o;
        o["name"] = s;
        o["points"] = rows;
        o["truncated"] = truncated;
        out.append(o);
    }
    if (csv) {
        if (!cut.isEmpty()) res.set_header("X-Truncated", cut.join(',').toStdString());
        res.set_content(text.toStdString(), "text/csv");
        return;
    }
    QJsonObject o;
    o["tag"] = name;
    o["from"] = static_cast<qint64>(from);
    o["to"] = static_cast<qint64>(to);
    // What the answer holds: from memory, every change, or once the
    // memory had to thin out, the last value of each step with its least
    // and most.
    o["step_ms"] = static_cast<qint64>(fromMemory ? std::max(step, memoryStep) : step);
    o["source"] = fromMemory ? "memory" : "history";
    o["columns"] = QJsonArray{"time_ms", "value", "min", "max", "quality"};
    o["series"] = out;
    SendJson(res, 200, o);
}

// GET /api/events: Server-Sent Events ("tag" and "station"), each a JSON
// object as /api/tags and /api/stations give them, and every second "ages":
// when each tag was last read well. ?names=A,B carries the tag events and
// ages of those tags only (the rows a page shows).
void HttpServer::Impl::Events(const WebRequest &req, WebResponse &res) {
    if (streams.fetch_add(1) >= settings.maxSseClients) {
        --streams;
        return SendError(res, 503, "too many event streams");
    }
    auto seq = std::make_shared<uint64_t>(board.LastSeq());
    auto quiet = std::make_shared<int64_t>(board.TheClock().SteadyMs());
    auto agesDue = std::make_shared<int64_t>(0);
    const bool filtered = req.has_param("names");
    const auto names = std::make_shared<QSet<QString>>(ParseNames(req.get_param_value("names")));
    auto hello = std::make_shared<bool>(true);
    res.set_header("X-Accel-Buffering", "no");
    res.contentType = "text/event-stream";
    // Asked whenever the stream has room and after every wake-up: it never
    // waits, the server parks it while it has nothing to say.
    res.stream = [this, seq, quiet, agesDue, filtered, names, hello](std::string *chunk) {
        if (stopping) return WebResponse::Next::End;
        if (*hello) {
            *hello = false;
            *chunk = "retry: 2000\n: fbgate events\n\n";
            return WebResponse::Next::Data;
        }
        std::string text;
        if (!board.WaitEvents(seq.get(), 0, &text)) return WebResponse::Next::End;
        if (filtered && !text.empty()) text = FilterEvents(text, *names);
        const int64_t now = board.TheClock().SteadyMs();
        if (now >= *agesDue) {
            *agesDue = now + kAgesEveryMs;
            QJsonObject good;
            if (filtered) {
                for (const QString &n : *names) {
                    TagView v;
                    if (board.Tag(n, &v)) good[n] = static_cast<qint64>(v.state.goodAtMs);
                }
            } else {
                for (const TagView &v : board.Tags())
                    good[v.name] = static_cast<qint64>(v.state.goodAtMs);
            }
            QJsonObject o;
            o["good_ms"] = good;
            o["t"] = static_cast<qint64>(board.TheClock().WallMs());
            text += "event: ages\ndata: " + QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() +
                    "\n\n";
        }
        if (!text.empty()) {
            *quiet = now;
            *chunk = std::move(text);
            return WebResponse::Next::Data;
        }
        if (now - *quiet >= kKeepAliveEveryMs) {
            *quiet = now;
            *chunk = ": -\n\n";
            return WebResponse::Next::Data;
        }
        return WebResponse::Next::Nothing;
    };
    res.closed = [this] { --streams; };
}

} // namespace fbgate
