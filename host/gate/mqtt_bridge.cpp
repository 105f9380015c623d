#include "host/gate/mqtt_bridge.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <chrono>
#include <cmath>

#include <mosquitto.h>

namespace fbgate {
namespace {

constexpr int kValueQos = 0; // values are retained and sent again on every connect
constexpr int kWriteQos = 1; // writes and their outcome, and the status
constexpr int kReconnectMinS = 1;
constexpr int kReconnectMaxS = 30;
// Bytes of a payload a log line shows.
constexpr int kPayloadLogBytes = 64;

std::once_flag LibraryInit;

// A decimal integer with an optional sign, nothing else: no hex, no
// fraction, no exponent. Spaces around it are allowed.
bool DecimalInteger(const QByteArray &text, int64_t *value) {
    const QByteArray t = text.trimmed();
    int i = t.startsWith('-') || t.startsWith('+') ? 1 : 0;
    if (i >= t.size() || t.size() - i > 12) return false;
    for (int k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return false;
    bool ok = false;
    *value = t.toLongLong(&ok, 10);
    return ok;
}

// A /set payload: one decimal integer, or a JSON array of them.
bool ParseSetValues(const QByteArray &payload, QVector<int64_t> *values) {
    const QByteArray body = payload.trimmed();
    values->clear();
    if (!body.startsWith('[')) {
        int64_t v = 0;
        if (!DecimalInteger(body, &v)) return false;
        values->append(v);
        return true;
    }
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(body, &e);
    if (e.error != QJsonParseError::NoError || !d.isArray() || d.array().isEmpty()) return false;
    for (const QJsonValue &v : d.array()) {
        const double x = v.toDouble(NAN);
        if (!v.isDouble() || std::floor(x) != x || std::fabs(x) > 4294967295.0) return false;
        values->append(static_cast<int64_t>(x));
    }
    return true;
}

} // namespace

QString TagTopic(const QString &prefix, int station, const fbhost::Tag &tag) {
    return QString("%1/%2/%3%4").arg(prefix).arg(station).arg(fbhost::AreaName(tag.area)).arg(tag.first);
}

QString PayloadForLog(const QByteArray &payload) {
    if (payload.size() <= kPayloadLogBytes) return QString::fromUtf8(payload);
    return QString("%1... (%2 bytes)")
        .arg(QString::fromUtf8(payload.left(kPayloadLogBytes)))
        .arg(payload.size());
}

QByteArray TagPayload(const TagState &tag) {
    if (tag.values.size() == 1) return QByteArray::number(tag.values.first());
    QByteArray out = "[";
    for (int i = 0; i < tag.values.size(); ++i) {
        if (i) out += ',';
        out += QByteArray::number(tag.values[i]);
    }
    return out + "]";
}

MqttBridge::MqttBridge(Gateway &gateway, const MqttSettings &settings)
    : gateway_(gateway), settings_(settings) {}

MqttBridge::~MqttBridge() {
    Stop();
}

QString MqttBridge::State() const {
    return QString("%1 %2:%3 (%4 connects, %5 published, %6 writes)")
        .arg(stopped_.load()     ? "disconnected from"
             : connected_.load() ? "connected to"
                                 : "connecting to")
        .arg(settings_.host)
        .arg(settings_.port)
        .arg(connects_.load())
        .arg(published_.load())
        .arg(sets_.load());
}

bool MqttBridge::Start(QString *error) {
    std::call_once(LibraryInit, [] { mosquitto_lib_init(); });
    const QByteArray id = settings_.clientId.toUtf8();
    mosq_ = mosquitto_new(id.constData(), true, this);
    if (!mosq_) {
        *error = "cannot create the MQTT client";
        return false;
    }
    // Small messages go out at once: with Nagle's algorithm a /set result
    // waited for the broker's delayed acknowledgement, some 40 ms.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, &MqttBridge::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttBridge::OnDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttBridge::OnMessage);
    mosquitto_publish_callback_set(mosq_, &MqttBridge::OnPublish);
    const bool tls = !settings_.caFile.isEmpty();
    if (tls) {
        const QByteArray ca = settings_.caFile.toLocal8Bit(), cert = settings_.certFile.toLocal8Bit(),
                         key = settings_.keyFile.toLocal8Bit();
        const int rc =
            mosquitto_tls_set(mosq_, ca.constData(), nullptr, cert.isEmpty() ? nullptr : cert.constData(),
                              key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QString("mqtt: TLS settings refused: %1").arg(mosquitto_strerror(rc));
            mosquitto_destroy(mosq_);
            mosq_ = nullptr;
            return false;
        }
    }
    if (!settings_.user.isEmpty() && !tls && !settings_.allowPlainPassword) {
        *error = "mqtt: a user and password go to the broker only over TLS (set mqtt.ca_file, or "
                 "mqtt.allow_plain_password)";
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    if (!settings_.user.isEmpty()) {
        const QByteArray user = settings_.user.toUtf8(), password = settings_.password.toUtf8();
        mosquitto_username_pw_set(mosq_, user.constData(),
                                  settings_.password.isEmpty() ? nullptr : password.constData());
    }
    const QByteArray will = (settings_.prefix + "/status").toUtf8();
    mosquitto_will_set(mosq_, will.constData(), 7, "offline", kWriteQos, true);
    mosquitto_reconnect_delay_set(mosq_, kReconnectMinS, kReconnectMaxS, true);
    const QByteArray host = settings_.host.toUtf8();
    const int rc = mosquitto_connect_async(mosq_, host.constData(), settings_.port, settings_.keepaliveS);
    if (rc != MOSQ_ERR_SUCCESS)
        Notice(QString("mqtt: cannot connect to %1:%2 yet (%3); retrying")
                   .arg(settings_.host)
                   .arg(settings_.port)
                   .arg(mosquitto_strerror(rc)));
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        *error = "cannot start the MQTT client's thread";
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    worker_ = std::thread([this] { Work(); });
    return true;
}

void MqttBridge::Stop() {
    if (!mosq_) return;
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (connected_.load()) {
        // A clean disconnect sends no last will: say it ourselves, and give
        // the broker a moment to take it.
        for (const int station : gateway_.Stations())
            PublishStationStatus(station, false);
        const int mid = Publish(settings_.prefix + "/status", "offline", kWriteQos, true);
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait_for(lock, std::chrono::seconds(2),
                       [&] { return mid < 0 || lastPublished_ == mid || !connected_.load(); });
    }
    // Disconnected, the client thread keeps trying to reconnect and only a
    // forced stop ends it.
    const bool wasConnected = connected_.load();
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, !wasConnected);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    stopped_.store(true);
}

void MqttBridge::OnConnect(mosquitto *, void *self, int rc) {
    static_cast<MqttBridge *>(self)->HandleConnect(rc);
}

void MqttBridge::OnDisconnect(mosquitto *, void *self, int rc) {
    static_cast<MqttBridge *>(self)->HandleDisconnect(rc);
}

void MqttBridge::OnPublish(mosquitto *, void *self, int mid) {
    MqttBridge *b = static_cast<MqttBridge *>(self);
    {
        std::lock_guard<std::mutex> lock(b->lock_);
        b->lastPublished_ = mid;
    }
    b->wake_.notify_all();
}

void MqttBridge::OnMessage(mosquitto *, void *self, const mosquitto_message *msg) {
    MqttBridge *b = static_cast<MqttBridge *>(self);
    const QString topic = QString::fromUtf8(msg->topic);
    // An oversized payload is not copied: its write is refused by its size
    // (an empty payload with the size kept in the queue entry).
    const bool oversized = msg->payloadlen > b->settings_.maxPayload;
    const QByteArray payload =
        oversized ? QByteArray() : QByteArray(static_cast<const char *>(msg->payload), msg->payloadlen);
    {
        std::lock_guard<std::mutex> lock(b->lock_);
        // A flood of writes cannot grow the queue without bound.
        if (b->setQueue_.size() >= 1024) return;
        b->setQueue_.push_back(SetMessage{topic, payload, oversized ? msg->payloadlen : -1});
    }
    b->wake_.notify_all();
}

void MqttBridge::HandleConnect(int rc) {
    if (rc != 0) {
        Notice(QString("mqtt: %1:%2 refused the connection: %3")
                   .arg(settings_.host)
                   .arg(settings_.port)
                   .arg(mosquitto_connack_string(rc)));
        return;
    }
    connected_.store(true);
    ++connects_;
    Notice(QString("mqtt: connected to %1:%2").arg(settings_.host).arg(settings_.port));
    const QByteArray sub = (settings_.prefix + "/+/+/set").toUtf8();
    mosquitto_subscribe(mosq_, nullptr, sub.constData(), kWriteQos);
    {
        std::lock_guard<std::mutex> lock(lock_);
        republishAll_ = true;
    }
    wake_.notify_all();
}

void MqttBridge::HandleDisconnect(int rc) {
    connected_.store(false);
    if (rc != 0)
        Notice(QString("mqtt: connection to %1:%2 lost (%3); reconnecting")
                   .arg(settings_.host)
                   .arg(settings_.port)
                   .arg(mosquitto_strerror(rc)));
    wake_.notify_all();
}

int MqttBridge::Publish(const QString &topic, const QByteArray &payload, int qos, bool retain) {
    // Nothing is queued while disconnected: every value is sent again on
    // the next connect, so memory stays flat during a long outage.
    if (!mosq_ || !connected_.load()) return -1;
    const QByteArray t = topic.toUtf8();
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, t.constData(), payload.size(), payload.constData(), qos, retain) !=
        MOSQ_ERR_SUCCESS)
        return -1;
    ++published_;
    return mid;
}

// The gateway's own status: online while it runs and is connected; the
// broker publishes the last will ("offline") when it vanishes.
void MqttBridge::PublishStatus() {
    Publish(settings_.prefix + "/status", "online", kWriteQos, true);
}

void MqttBridge::PublishStationStatus(int station, bool up) {
    Publish(QString("%1/%2/status").arg(settings_.prefix).arg(station), up ? "online" : "offline", kWriteQos,
            true);
}

void MqttBridge::RepublishAll() {
    PublishStatus();
    {
        // The exchange thread (a station came or went) and the worker (a
        // new connection) both publish a station's status: the later one
        // must carry the later state. A station not heard yet has none.
        std::lock_guard<std::mutex> lock(statusLock_);
        for (const StationHealth &h : gateway_.Health())
            if (h.state != StationHealth::Unknown)
                PublishStationStatus(h.station, h.state == StationHealth::Up);
    }
    for (const TagState &t : gateway_.Tags())
        if (t.status == TagState::Ok)
            Publish(TagTopic(settings_.prefix, t.station, t.tag), TagPayload(t), kValueQos, true);
}

void MqttBridge::TagChanged(const TagState &tag) {
    Publish(TagTopic(settings_.prefix, tag.station, tag.tag), TagPayload(tag), kValueQos, true);
}

void MqttBridge::StationChanged(int station, bool up) {
    std::lock_guard<std::mutex> lock(statusLock_);
    PublishStationStatus(station, up);
}

void MqttBridge::Work() {
    auto nextRepublish = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.republishS);
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping_) {
        if (settings_.republishS > 0)
            wake_.wait_until(lock, nextRepublish,
                             [&] { return stopping_ || republishAll_ || !setQueue_.empty(); });
        else
            wake_.wait(lock, [&] { return stopping_ || republishAll_ || !setQueue_.empty(); });
        if (stopping_) break;
        const bool due = settings_.republishS > 0 && std::chrono::steady_clock::now() >= nextRepublish;
        if (republishAll_ || due) {
            republishAll_ = false;
            if (due)
                nextRepublish = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.republishS);
            lock.unlock();
            RepublishAll();
            lock.lock();
            continue;
        }
        if (!setQueue_.empty()) {
            const auto message = setQueue_.front();
            setQueue_.pop_front();
            lock.unlock();
            HandleSet(message.topic, message.payload, message.oversize);
            lock.lock();
        }
    }
}

// PREFIX/STATION/ELEMENT/set with a number or a JSON array: written to the
// elements from ELEMENT on, which must lie inside a tag the gateway polls
// on that station.
void MqttBridge::HandleSet(const QString &topic, const QByteArray &payload, int oversize) {
    ++sets_;
    const QString head = settings_.prefix + "/";
    QString resultTopic = topic + "/result";
    const auto answer = [&](const QString &text) {
        Publish(resultTopic, text.toUtf8(), kWriteQos, false);
        if (verbose_)
            Notice(QString("mqtt: %1 %2: %3")
                       .arg(topic,
                            oversize >= 0 ? QString("(%1 bytes)").arg(oversize) : PayloadForLog(payload),
                            text));
    };
    if (!topic.startsWith(head)) return;
    if (oversize >= 0)
        return answer(QString("error: %1: payload of %2 bytes is over the limit of %3")
                          .arg(topic.section('/', -2, -2))
                          .arg(oversize)
                          .arg(settings_.maxPayload));
    const QStringList parts = topic.mid(head.size()).split('/');
    if (parts.size() != 3 || parts[2] != "set") return;
    bool ok = false;
    const int station = parts[0].toInt(&ok);
    if (!ok || station < 1 || station > 254) return answer("error: bad station in the topic");
    if (parts[1].contains(':') || parts[1].contains('@'))
        return answer("error: the topic names one element, e.g. D100; the payload gives the values");

    // The element names the topic; the values come from the payload.
    fbhost::Tag tag;
    QString error;
    if (!fbhost::ParseTag(parts[1], &tag, &error))
        return answer(QString("error: %1: not an element").arg(parts[1].left(32)));
    const QString name = fbhost::AreaName(tag.area) + QString::number(tag.first);
    QVector<int64_t> values;
    if (!ParseSetValues(payload, &values))
        return answer(
            QString("error: %1: payload is not a decimal number or a JSON array of them").arg(name));
    int64_t lo = INT16_MIN, hi = UINT16_MAX;
    if (fbhost::IsPointArea(tag.area)) {
        lo = 0;
        hi = 1;
    } else if (tag.area == AreaDRC) {
        lo = INT32_MIN;
        hi = UINT32_MAX;
    }
    for (int i = 0; i < values.size(); ++i)
        if (values[i] < lo || values[i] > hi)
            return answer(QString("error: %1: value %2 of %3 does not fit (%4 to %5)")
                              .arg(name)
                              .arg(i + 1)
                              .arg(values.size())
                              .arg(lo)
                              .arg(hi));
    tag.count = values.size();
    if (static_cast<int64_t>(tag.first) + tag.count - 1 > fbhost::LastElement(tag.area))
        return answer(QString("error: %1: %2 values run past %3%4")
                          .arg(name)
                          .arg(tag.count)
                          .arg(fbhost::AreaName(tag.area))
                          .arg(fbhost::LastElement(tag.area)));
    if (!WritableArea(tag.area))
        return answer(
            QString("error: %1: %2 points cannot be written").arg(name, fbhost::AreaName(tag.area)));
    bool inside = false;
    for (const TagState &t : gateway_.Tags()) {
        inside = inside || (t.station == station && t.tag.area == tag.area && t.tag.first <= tag.first &&
                            tag.first + tag.count <= t.tag.first + t.tag.count);
    }
    if (!inside)
        return answer(
            QString("error: %1: not inside a tag this gateway publishes on that station").arg(name));

    QVector<uint32_t> words;
    for (const int64_t v : values)
        words.append(static_cast<uint32_t>(tag.area == AreaDRC ? v : (v & 0xFFFF)));
    QString detail;
    const Outcome o = gateway_.Write(Span{station, tag.area, tag.first, tag.count}, words, &detail);
    if (o == Outcome::Ok) return answer("ok");
    answer(
        QString("error: %1: %2%3").arg(name, OutcomeText(o), detail.isEmpty() ? QString() : ": " + detail));
}

} // namespace fbgate
