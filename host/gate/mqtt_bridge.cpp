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

std::once_flag LibraryInit;

} // namespace

QString TagTopic(const QString &prefix, int station, const fbhost::Tag &tag) {
    return QString("%1/%2/%3%4").arg(prefix).arg(station).arg(fbhost::AreaName(tag.area)).arg(tag.first);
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
    mosquitto_connect_callback_set(mosq_, &MqttBridge::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttBridge::OnDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttBridge::OnMessage);
    mosquitto_publish_callback_set(mosq_, &MqttBridge::OnPublish);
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
    const QByteArray payload(static_cast<const char *>(msg->payload), msg->payloadlen);
    {
        std::lock_guard<std::mutex> lock(b->lock_);
        // A flood of writes cannot grow the queue without bound.
        if (b->setQueue_.size() >= 1024) return;
        b->setQueue_.emplace_back(topic, payload);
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

void MqttBridge::PublishStatus() {
    // The exchange thread (the PLC came or went) and the worker (a new
    // connection) both publish it: the later one must carry the later state.
    std::lock_guard<std::mutex> lock(statusLock_);
    Publish(settings_.prefix + "/status", gateway_.LinkState() == 1 ? "online" : "offline", kWriteQos, true);
}

void MqttBridge::RepublishAll() {
    PublishStatus();
    for (const TagState &t : gateway_.Tags())
        if (t.status == TagState::Ok)
            Publish(TagTopic(settings_.prefix, t.station, t.tag), TagPayload(t), kValueQos, true);
}

void MqttBridge::TagChanged(const TagState &tag) {
    Publish(TagTopic(settings_.prefix, tag.station, tag.tag), TagPayload(tag), kValueQos, true);
}

void MqttBridge::LinkChanged(bool) {
    PublishStatus();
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
            HandleSet(message.first, message.second);
            lock.lock();
        }
    }
}

// PREFIX/STATION/ELEMENT/set with a number or a JSON array: written to the
// elements from ELEMENT on, which must lie inside a tag the gateway polls
// on that station.
void MqttBridge::HandleSet(const QString &topic, const QByteArray &payload) {
    ++sets_;
    const QString head = settings_.prefix + "/";
    QString resultTopic = topic + "/result";
    const auto answer = [&](const QString &text) {
        Publish(resultTopic, text.toUtf8(), kWriteQos, false);
        if (verbose_)
            Notice(QString("mqtt: %1 %2: %3").arg(topic, QString::fromUtf8(payload.left(200)), text));
    };
    if (!topic.startsWith(head)) return;
    const QStringList parts = topic.mid(head.size()).split('/');
    if (parts.size() != 3 || parts[2] != "set") return;
    bool ok = false;
    const int station = parts[0].toInt(&ok);
    if (!ok || station < 1 || station > 254) return answer("error: bad station in the topic");
    if (parts[1].contains(':') || parts[1].contains('@'))
        return answer("error: the topic names one element, e.g. D100; the payload gives the values");

    // The values as "ELEMENT=V,V,...", checked by the tag parser.
    QString list;
    const QByteArray body = payload.trimmed();
    if (body.startsWith('[')) {
        QJsonParseError e;
        const QJsonDocument d = QJsonDocument::fromJson(body, &e);
        if (e.error != QJsonParseError::NoError || !d.isArray() || d.array().isEmpty())
            return answer("error: payload is not a number or a JSON array of numbers");
        QStringList items;
        for (const QJsonValue &v : d.array()) {
            const double x = v.toDouble(NAN);
            if (!v.isDouble() || std::floor(x) != x || std::fabs(x) > 4294967295.0)
                return answer("error: payload is not a number or a JSON array of numbers");
            items << QString::number(static_cast<qint64>(x));
        }
        list = items.join(',');
    } else {
        list = QString::fromUtf8(body);
    }
    fbhost::Tag tag;
    QVector<int64_t> values;
    QString error;
    if (!fbhost::ParseWrite(parts[1] + "=" + list, &tag, &values, &error)) return answer("error: " + error);
    if (!WritableArea(tag.area))
        return answer(QString("error: %1 points cannot be written").arg(fbhost::AreaName(tag.area)));
    bool inside = false;
    for (const TagState &t : gateway_.Tags()) {
        inside = inside || (t.station == station && t.tag.area == tag.area && t.tag.first <= tag.first &&
                            tag.first + tag.count <= t.tag.first + t.tag.count);
    }
    if (!inside) return answer("error: not inside a tag this gateway publishes on that station");

    QVector<uint32_t> words;
    for (const int64_t v : values)
        words.append(static_cast<uint32_t>(tag.area == AreaDRC ? v : (v & 0xFFFF)));
    QString detail;
    const Outcome o = gateway_.Write(Span{station, tag.area, tag.first, tag.count}, words, &detail);
    if (o == Outcome::Ok) return answer("ok");
    answer(QString("error: %1%2").arg(OutcomeText(o), detail.isEmpty() ? QString() : ": " + detail));
}

} // namespace fbgate
