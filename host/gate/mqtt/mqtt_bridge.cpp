#include "host/gate/mqtt/mqtt_bridge.h"

#include "host/core/thread_name.h"
#include "host/gate/core/typed_write.h"
#include "host/gate/mqtt/mqtt_client.h"
#include "host/gate/mqtt/mqtt_payload.h"

#include "protocol/areas.h"
#include <QDateTime>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <cmath>
#include <vector>

#include <mosquitto.h>

namespace fbgate {
namespace {

// Every message of the bridge goes with QoS 1: libmosquitto keeps each until
// the broker's PUBACK and sends again, in order, after a reconnect what the
// broker had not confirmed, so a value handed over in the instant the link
// dies is not lost. All at one QoS, none overtakes another in the
// library's queue.
constexpr int kQos = 1;
// Messages the broker has not confirmed yet, at most: past it, value changes
// wait in the backlog, which is bounded, rather than in the library, which
// is not (and a message id is 16 bits).
constexpr int kMaxUnconfirmed = 20000;
// Messages the library sends before it waits for PUBACKs: enough to keep a
// distant broker busy.
constexpr int kSendWindow = 1000;
// After a reconnect, what the last connection left unconfirmed is sent again
// first; what came since waits for it this long at most.
constexpr int64_t kResendWaitMs = 5000;
// Messages read back from the spill file at a time.
constexpr size_t kSpillChunk = 1000;
// Bytes of a payload a log line shows.
constexpr int kPayloadLogBytes = 64;

} // namespace

QString PrefixProblem(const QString &prefix) {
    if (prefix.isEmpty()) return "must not be empty";
    if (prefix.contains('+') || prefix.contains('#') || prefix.endsWith('/'))
        return "must not hold + or # nor end in /";
    return QString();
}

QString PayloadForLog(const QByteArray &payload) {
    if (payload.size() <= kPayloadLogBytes) return QString::fromUtf8(payload);
    return QString("%1... (%2 bytes)")
        .arg(QString::fromUtf8(payload.left(kPayloadLogBytes)))
        .arg(payload.size());
}

MqttBridge::MqttBridge(Gateway &gateway, const MqttSettings &settings, const Clock &clock)
    : gateway_(gateway), settings_(settings), clock_(clock),
      formatter_(std::make_unique<PayloadFormatter>(settings)), loop_(std::make_unique<ClientLoop>()) {}

MqttBridge::~MqttBridge() {
    Stop();
}

QString MqttBridge::State() const {
    std::lock_guard<std::mutex> lock(settingsLock_);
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
    reasons_ = std::make_unique<ReasonLog>();
    reasons_->SetNotice([this](const QString &text) { Notice(text); });
    mosq_ = NewClient(this, settings_,
                      {&MqttBridge::OnConnect, &MqttBridge::OnDisconnect, &MqttBridge::OnMessage,
                       &MqttBridge::OnPublish, &MqttBridge::OnLog},
                      error);
    if (!mosq_) return false;
    const QByteArray will = (settings_.prefix + "/status").toUtf8();
    mosquitto_will_set(mosq_, will.constData(), 7, "offline", kQos, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kSendWindow);
    unconfirmed_.store(0);
    const QByteArray host = settings_.host.toUtf8();
    const int rc = mosquitto_connect_async(mosq_, host.constData(), settings_.port, settings_.keepaliveS);
    // Said once for each reason until a connection is made.
    const auto failed = [this](int code) {
        reasons_->Say(QString("mqtt: cannot connect to %1:%2 (%3); retrying")
                          .arg(settings_.host)
                          .arg(settings_.port)
                          .arg(mosquitto_strerror(code)));
    };
    if (rc != MOSQ_ERR_SUCCESS) failed(rc);
    if (!loop_->Start(mosq_, "fbgate-mosq", failed)) {
        *error = "cannot start the MQTT client's thread";
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    worker_ = std::thread([this] {
        fbhost::NameThisThread("fbgate-mqtt");
        Work();
    });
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
        const int mid = Publish(settings_.prefix + "/status", "offline", true);
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait_for(lock, std::chrono::seconds(2),
                       [&] { return mid < 0 || lastPublished_ == mid || !connected_.load(); });
    }
    // No publish starts from now on; those under way end first.
    closing_.store(true);
    while (users_.load() != 0)
        std::this_thread::yield();
    loop_->Stop();
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    stopped_.store(true);
}

// The client's loop (fbgate-mosq), which runs the connection, calls these.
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
        --b->unconfirmed_;
    }
    b->wake_.notify_all();
}

void MqttBridge::OnLog(mosquitto *, void *self, int level, const char *text) {
    static_cast<MqttBridge *>(self)->reasons_->Heard(level, text);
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
        reasons_->Say(QString("mqtt: %1:%2 refused the connection: %3 (CONNACK %4)")
                          .arg(settings_.host)
                          .arg(settings_.port)
                          .arg(mosquitto_connack_string(rc))
                          .arg(rc));
        return;
    }
    {
        // Values wait in the backlog until the worker has sent what the last
        // connection left unconfirmed, then the backlog, in that order.
        std::lock_guard<std::mutex> values(valuesLock_);
        liveSinceConnect_.clear();
        sendingBacklog_ = true;
    }
    connected_.store(true);
    ++connects_;
    reasons_->Connected();
    loop_->Connected();
    connectedAt_ = std::chrono::steady_clock::now();
    Notice(QString("mqtt: connected to %1:%2").arg(settings_.host).arg(settings_.port));
    const QByteArray sub = (settings_.prefix + "/+/+/set").toUtf8();
    mosquitto_subscribe(mosq_, nullptr, sub.constData(), kQos);
    {
        std::lock_guard<std::mutex> lock(lock_);
        republishAll_ = true;
    }
    wake_.notify_all();
}

void MqttBridge::HandleDisconnect(int rc) {
    const bool was = connected_.exchange(false);
    // A broker that closes the connection soon after each connect most
    // often has another client with the same client id.
    const bool soon = was && std::chrono::steady_clock::now() - connectedAt_ < std::chrono::seconds(5);
    shortConnections_ = soon ? shortConnections_ + 1 : 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        statusAnnounced_ = false;
    }
    if (rc == 0) {
        // The disconnect asked for.
    } else if (was) {
        Notice(
            QString("mqtt: connection to %1:%2 lost (%3); reconnecting%4")
                .arg(settings_.host)
                .arg(settings_.port)
                .arg(mosquitto_strerror(rc))
                .arg(shortConnections_ == 2
                         ? QString(" (the broker closed it soon after connecting twice in a row: is another "
                                   "client using client id %1?)")
                               .arg(ClientIdOf(settings_))
                         : QString()));
    } else {
        // An attempt that failed (refused, or a TLS alert): said once until
        // a connection is made, like the library's reasons, however the
        // library words it ("Protocol error" one time, "The connection was
        // lost" the next).
        reasons_->Say(QString("mqtt: cannot connect to %1:%2 (%3); retrying")
                          .arg(settings_.host)
                          .arg(settings_.port)
                          .arg(mosquitto_strerror(rc)),
                      "attempt failed");
    }
    wake_.notify_all();
}

int MqttBridge::Publish(const QString &topic, const QByteArray &payload, bool retain) {
    // Nothing is handed to the library while disconnected: value changes
    // wait in the backlog (bounded), the rest is sent again on connect.
    // users_ before closing_: Stop() sets them the other way round, so
    // either it waits for this publish or this publish sees it closing.
    ++users_;
    if (closing_.load() || !mosq_ || !connected_.load()) {
        --users_;
        return -1;
    }
    const QByteArray t = topic.toUtf8();
    int mid = 0;
    const int rc =
        mosquitto_publish(mosq_, &mid, t.constData(), payload.size(), payload.constData(), kQos, retain);
    --users_;
    // A QoS 1 message the library took is kept until its PUBACK, also when
    // the connection was found gone as it was written (MOSQ_ERR_NO_CONN):
    // the library sends it after the reconnect.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) return -1;
    ++unconfirmed_;
    ++published_;
    return mid;
}

// The gateway's own status: online while it runs and is connected; the
// broker publishes the last will ("offline") when it vanishes.
void MqttBridge::PublishStatus() {
    Publish(settings_.prefix + "/status", "online", true);
}

int MqttBridge::PublishStationStatus(int station, bool up) {
    return Publish(QString("%1/%2/status").arg(settings_.prefix).arg(station), up ? "online" : "offline",
                   true);
}

// The exchange thread (a station came or went) and the worker (a new
// connection) both send a station's status, and no lock is held while
// publishing. So that the last status the broker gets carries the latest
// state, the state to send and the one sent are kept under lock_: a
// sender that finds another sent after it picked its value sends the
// latest again (a repeat, never an older state last).
void MqttBridge::SendStationStatus(int station) {
    for (;;) {
        int up;
        uint64_t version;
        {
            std::lock_guard<std::mutex> lock(lock_);
            StationStatus &s = stationStatus_[station];
            // Until the round after a connect has said the gateway's own
            // "online", station status is left to that round.
            if (!statusAnnounced_ || s.wanted < 0 || s.wanted == s.sent) return;
            s.sent = up = s.wanted;
            version = ++s.version;
        }
        const bool published = PublishStationStatus(station, up != 0) >= 0;
        std::lock_guard<std::mutex> lock(lock_);
        StationStatus &s = stationStatus_[station];
        if (!published) {
            // Not connected: the next connection sends it.
            if (s.version == version) s.sent = -1;
            return;
        }
        if (s.version == version) return;
        s.sent = -1;
    }
}

void MqttBridge::RepublishAll(const QSet<QString> &skip) {
    PublishStatus();
    // Every station heard of, again: the broker may have lost what it kept.
    // A station not heard yet has no status.
    std::vector<int> stations;
    {
        std::lock_guard<std::mutex> lock(lock_);
        statusAnnounced_ = connected_.load();
        for (auto &kv : stationStatus_) {
            kv.second.sent = -1;
            stations.push_back(kv.first);
        }
    }
    for (const int station : stations)
        SendStationStatus(station);
    // A topic the backlog has just carried has its latest value already.
    const qint64 now = clock_.WallMs();
    for (const TagState &t : gateway_.Tags())
        for (const MqttMessage &m : formatter_->Messages(t, now, true))
            if (!skip.contains(m.topic) && AwaitRoom()) Publish(m.topic, m.payload, true);
}

void MqttBridge::PublishValue(const MqttMessage &m) {
    bool drain = false, spill = false;
    {
        // The decision and the publish under one lock: a value never
        // overtakes the backlog (in memory or in the file). mosquitto_publish
        // only queues (a non-blocking write).
        std::lock_guard<std::mutex> lock(valuesLock_);
        if (connected_.load() && !sendingBacklog_ && backlog_.empty() && (!spill_ || spill_->Size() == 0) &&
            unconfirmed_.load() < kMaxUnconfirmed && Publish(m.topic, m.payload, true) >= 0) {
            liveSinceConnect_.insert(m.topic);
            return;
        }
        const size_t limit = static_cast<size_t>(std::max(0, settings_.backlogMessages));
        if (limit == 0) return;
        // With a file to spill to, the worker moves the oldest there once
        // the memory is full; only if it cannot keep up are changes dropped.
        if (backlog_.size() >= (spill_ ? 2 * limit : limit)) {
            backlog_.pop_front();
            if (backlogDropped_++ == 0)
                Notice(QString("mqtt: the backlog is full (%1 messages): the oldest changes are dropped")
                           .arg(backlog_.size()));
        }
        backlog_.push_back(m);
        if (spill_ && backlog_.size() >= limit && !spillAsked_) spill = spillAsked_ = true;
        // Connected but the broker is behind: the worker sends the backlog
        // as it confirms. (After a connect the worker sends it anyway.)
        drain = connected_.load() && !sendingBacklog_;
    }
    if (drain || spill) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            drainBacklog_ = drainBacklog_ || drain;
            spillBacklog_ = spillBacklog_ || spill;
        }
        wake_.notify_all();
    }
}

void MqttBridge::SpillOverflow() {
    if (!spill_) return;
    std::vector<SpilledMessage> out;
    {
        std::lock_guard<std::mutex> lock(valuesLock_);
        spillAsked_ = false;
        const size_t limit = static_cast<size_t>(std::max(0, settings_.backlogMessages));
        if (limit == 0 || backlog_.size() < limit) return;
        // The oldest go, half the memory stays: never empty, so that no
        // live value finds an empty backlog while these are on their way.
        const size_t n = backlog_.size() - std::max<size_t>(1, limit / 2);
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            out.push_back(SpilledMessage{backlog_.front().topic, backlog_.front().payload});
            backlog_.pop_front();
        }
    }
    size_t dropped = 0;
    QString error;
    if (!spill_->Put(out, &dropped, &error)) {
        dropped = out.size();
        if (!spillFailed_)
            Notice(QString("mqtt: cannot keep the backlog in the history file (%1): changes are dropped")
                       .arg(error));
        spillFailed_ = true;
    } else {
        if (spillFailed_) Notice("mqtt: the backlog is kept in the history file again");
        spillFailed_ = false;
        if (!spilledSaid_)
            Notice(QString("mqtt: the backlog holds %1 messages in memory; more are kept in the history file")
                       .arg(settings_.backlogMessages));
        spilledSaid_ = true;
    }
    if (dropped > 0) {
        if (backlogDropped_.load() == 0 && !spillFailed_)
            Notice("mqtt: the backlog in the history file is full: the oldest changes are dropped");
        backlogDropped_ += dropped;
    }
}

bool MqttBridge::AwaitRoom() {
    std::unique_lock<std::mutex> lock(lock_);
    if (unconfirmed_.load() >= kMaxUnconfirmed)
        wake_.wait(lock, [&] {
            return stopping_ || !connected_.load() || unconfirmed_.load() < kMaxUnconfirmed / 2;
        });
    return !stopping_ && connected_.load();
}

void MqttBridge::SendBacklog(QSet<QString> *sent, bool afterConnect) {
    size_t total = 0;
    // First what went to the file, the oldest, while the memory keeps
    // taking (and spilling) what comes meanwhile.
    while (spill_ && spill_->Size() > 0) {
        {
            std::lock_guard<std::mutex> lock(valuesLock_);
            sendingBacklog_ = true;
        }
        SpillOverflow();
        const std::vector<SpilledMessage> chunk = spill_->Peek(kSpillChunk);
        if (chunk.empty()) break;
        size_t i = 0;
        while (i < chunk.size() && AwaitRoom() && Publish(chunk[i].topic, chunk[i].payload, true) >= 0)
            sent->insert(chunk[i++].topic);
        spill_->Drop(i);
        total += i;
        if (i < chunk.size()) return; // gone again: the rest waits for the next connection, first
    }
    for (;;) {
        std::deque<MqttMessage> batch;
        {
            std::lock_guard<std::mutex> lock(valuesLock_);
            if (backlog_.empty()) {
                sendingBacklog_ = false;
                break;
            }
            sendingBacklog_ = true;
            batch.swap(backlog_);
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!AwaitRoom() || Publish(batch[i].topic, batch[i].payload, true) < 0) {
                // Gone again: the rest waits for the next connection, first.
                std::lock_guard<std::mutex> lock(valuesLock_);
                backlog_.insert(backlog_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i),
                                batch.end());
                return;
            }
            sent->insert(batch[i].topic);
            ++total;
        }
    }
    if (total > 0 && afterConnect)
        Notice(QString("mqtt: %1 changes kept while the broker was away published").arg(total));
}

size_t MqttBridge::Backlog() const {
    std::lock_guard<std::mutex> lock(valuesLock_);
    return backlog_.size() + (spill_ ? spill_->Size() : 0);
}

bool MqttBridge::Restart(const MqttSettings &settings, QString *error) {
    paused_.store(true);
    while (callers_.load() != 0)
        std::this_thread::yield();
    Stop();
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        settings_ = settings;
    }
    formatter_ = std::make_unique<PayloadFormatter>(settings);
    if (spill_) spill_->Clear(); // the old session's topics
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = false;
        republishAll_ = false;
        statusAnnounced_ = false;
        lastPublished_ = -1;
        drainBacklog_ = spillBacklog_ = false;
        setQueue_.clear();
        for (auto &kv : stationStatus_)
            kv.second.sent = -1;
    }
    {
        // Kept for the old session's topics: not the new one's.
        std::lock_guard<std::mutex> lock(valuesLock_);
        backlog_.clear();
        liveSinceConnect_.clear();
        sendingBacklog_ = spillAsked_ = false;
    }
    closing_.store(false);
    stopped_.store(false);
    connected_.store(false);
    const bool started = Start(error);
    paused_.store(false);
    return started;
}

void MqttBridge::TagsRemoved(const QVector<TagState> &removed) {
    if (!Enter()) return;
    QSet<QString> live;
    for (const TagState &t : gateway_.Tags())
        for (const QString &topic : formatter_->Topics(t))
            live.insert(topic);
    QStringList gone;
    for (const TagState &t : removed)
        for (const QString &topic : formatter_->Topics(t))
            if (!live.contains(topic)) gone.append(topic);
    // An empty retained message deletes the broker's retained one; kept
    // in the backlog like a value while the broker is away.
    for (const QString &topic : formatter_->Forget(gone))
        PublishValue(MqttMessage{topic, QByteArray()});
    Leave();
}

void MqttBridge::TagChanged(const TagState &tag) {
    if (!Enter()) return;
    const qint64 now = clock_.WallMs();
    for (const MqttMessage &m : formatter_->Messages(tag, now, false))
        PublishValue(m);
    Leave();
}

void MqttBridge::StationChanged(int station, bool up) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stationStatus_[station].wanted = up ? 1 : 0;
    }
    if (!Enter()) return; // the new session sends it
    SendStationStatus(station);
    Leave();
    // The station's values now have another quality: the tag cache tells
    // each tag's change (JSON says so).
}

void MqttBridge::Work() {
    int64_t nextRepublish = clock_.SteadyMs() + 1000LL * settings_.republishS;
    std::unique_lock<std::mutex> lock(lock_);
    const auto woken = [&] {
        return stopping_ || republishAll_ || drainBacklog_ || spillBacklog_ || !setQueue_.empty();
    };
    while (!stopping_) {
        if (settings_.republishS > 0)
            clock_.WaitUntil(wake_, lock, nextRepublish, woken);
        else
            wake_.wait(lock, woken);
        if (stopping_) break;
        if (spillBacklog_) {
            spillBacklog_ = false;
            lock.unlock();
            SpillOverflow();
            lock.lock();
            continue;
        }
        const bool due = settings_.republishS > 0 && clock_.SteadyMs() >= nextRepublish;
        if (republishAll_ || due || drainBacklog_) {
            const bool connect = republishAll_;
            const bool all = republishAll_ || due;
            republishAll_ = drainBacklog_ = false;
            if (due) nextRepublish = clock_.SteadyMs() + 1000LL * settings_.republishS;
            if (connect) {
                // The library sends first what the last connection left
                // unconfirmed; nothing newer goes before the broker has it.
                const int64_t until = clock_.SteadyMs() + kResendWaitMs;
                if (!clock_.WaitUntil(wake_, lock, until, [&] {
                        return stopping_ || !connected_.load() || unconfirmed_.load() <= 0;
                    }))
                    Notice(QString("mqtt: %1 messages of the last connection not confirmed after %2 s; "
                                   "sending on")
                               .arg(unconfirmed_.load())
                               .arg(kResendWaitMs / 1000));
                if (stopping_) break;
                if (!connected_.load()) continue; // the next connect starts again
            }
            lock.unlock();
            // First what changed while the broker was away or behind, in
            // order, then every other value. A topic that has had a live
            // value since the connect has its latest one already: sending
            // it again would repeat a change.
            QSet<QString> sent;
            SendBacklog(&sent, connect);
            if (connect) {
                std::lock_guard<std::mutex> values(valuesLock_);
                sent.unite(liveSinceConnect_);
            }
            if (all) RepublishAll(connect ? sent : QSet<QString>());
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
    // Every /set is on record with its outcome, as the result topic has it.
    AuditRecord record;
    record.front = Front::Mqtt;
    record.source = topic.left(128);
    record.values =
        oversize >= 0 ? QString("(%1 bytes)").arg(oversize) : QString::fromUtf8(payload.left(256));
    const auto answer = [&](const QString &text, WriteResult result = WriteResult::Invalid) {
        Publish(resultTopic, text.toUtf8(), false);
        if (audit_) {
            record.result = text == "ok" ? WriteResult::Ok : result;
            if (text != "ok") record.detail = text.mid(text.startsWith("error: ") ? 7 : 0);
            audit_->Record(record);
        }
        if (verbose_)
            Notice(QString("mqtt: %1 %2: %3")
                       .arg(topic,
                            oversize >= 0 ? QString("(%1 bytes)").arg(oversize) : PayloadForLog(payload),
                            text));
    };
    if (!topic.startsWith(head)) return;
    const QStringList parts = topic.mid(head.size()).split('/');
    if (parts.size() != 3 || parts[2] != "set") return;
    if (oversize >= 0)
        return answer(QString("error: %1: payload of %2 bytes is over the limit of %3")
                          .arg(topic.section('/', -2, -2))
                          .arg(oversize)
                          .arg(settings_.maxPayload));
    bool ok = false;
    const int station = parts[0].toInt(&ok);
    if (!ok || station < fatek::kFirstAnsweringStation || station > fatek::kLastAnsweringStation)
        return answer("error: bad station in the topic");
    record.station = station;
    if (parts[1].contains(':') || parts[1].contains('@'))
        return answer("error: the topic names one element, e.g. D100; the payload gives the values");
    ValueRef ref;
    QString error, name;
    if (!FindValue(gateway_.Tags(), station, parts[1], &ref, &name, &error))
        return answer(QString("error: %1: %2").arg(name, error));
    record.elements = name;
    QVector<fbhost::TagValue> values;
    if (!ParseSetPayload(payload, settings_.format, ref.tag.tag, &values, &error, ref.index))
        return answer(QString("error: %1: %2").arg(name, error));
    record.values = Audit::ValuesText(values);
    if (values.size() > 1) record.elements += QString(" and %1 more").arg(values.size() - 1);
    bool badValue = false;
    const Outcome o = WriteValues(gateway_, ref, values, &error, &badValue);
    if (o == Outcome::Ok) return answer("ok");
    if (badValue) return answer(QString("error: %1: %2").arg(name, error));
    answer(QString("error: %1: %2%3").arg(name, OutcomeText(o), error.isEmpty() ? QString() : ": " + error),
           ResultOf(o));
}

} // namespace fbgate
