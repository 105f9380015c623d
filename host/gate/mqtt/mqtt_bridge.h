// The MQTT side: every tag's values as retained messages on
// PREFIX/STATION/ELEMENT, writes taken from PREFIX/STATION/ELEMENT/set with
// their outcome on .../set/result, and PREFIX/status ("online" while the
// PLC answers, "offline" otherwise and as the last will). libmosquitto runs
// the connection on a thread of its own and reconnects with back-off.
#ifndef FBGATE_MQTT_BRIDGE_H
#define FBGATE_MQTT_BRIDGE_H

#include "host/gate/core/audit.h"
#include "host/gate/core/backlog_spill.h"
#include "host/gate/core/gateway.h"
#include "host/gate/mqtt/mqtt_settings.h"

#include <QSet>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace fbgate {

// "fbgate-HOST-PREFIX" (Sparkplug: "fbgate-HOST-GROUP-NODE"): two gateways
// with the default never knock each other off the broker.
QString DefaultClientId(const MqttSettings &settings);
// The client id a gateway of these settings connects with: the configured
// one, else the default (plain MQTT and Sparkplug differ).
QString ClientIdOf(const MqttSettings &settings);

// A payload as a log line shows it: its first bytes only.
QString PayloadForLog(const QByteArray &payload);

class ClientLoop;
class PayloadFormatter;
class ReasonLog;
struct MqttMessage;

class MqttBridge {
public:
    // Time stamps and the republishing run on clock.
    MqttBridge(Gateway &gateway, const MqttSettings &settings, const Clock &clock = SystemClock());
    ~MqttBridge();
    MqttBridge(const MqttBridge &) = delete;
    MqttBridge &operator=(const MqttBridge &) = delete;

    bool Start(QString *error);
    // Publishes "offline" and disconnects.
    void Stop();

    // Connects again with new settings (a new broker, prefix, format or
    // credentials): "offline" on the old prefix, then the new session,
    // which sends every value again. Tag news meanwhile is not published
    // (the new session's first round has it); a station's news is kept.
    bool Restart(const MqttSettings &settings, QString *error);

    void TagChanged(const TagState &tag);
    // Tags no longer polled: their retained values are cleared, so that
    // no subscriber takes them for live ones (a topic a remaining tag
    // still publishes is left alone).
    void TagsRemoved(const QVector<TagState> &removed);
    // Value messages kept for the broker's return, and those dropped for room.
    size_t Backlog() const;
    uint64_t BacklogDropped() const { return backlogDropped_.load(); }
    // A station came up or went down: its PREFIX/STATION/status.
    void StationChanged(int station, bool up);

    bool Connected() const { return connected_.load(); }
    QString State() const;
    uint64_t Published() const { return published_.load(); }
    uint64_t SetsHandled() const { return sets_.load(); }

    // Every command that writes goes on record there (set before Start).
    void SetAudit(Audit *audit) { audit_ = audit; }
    // Where the backlog goes when the memory's mqtt.backlog is full (set
    // before Start; the worker alone uses it).
    void SetSpill(BacklogSpill *spill) { spill_ = spill; }
    void SetNotice(std::function<void(const QString &)> f, bool verbose) {
        notice_ = std::move(f);
        verbose_ = verbose;
    }

private:
    static void OnConnect(mosquitto *m, void *self, int rc);
    static void OnDisconnect(mosquitto *m, void *self, int rc);
    static void OnMessage(mosquitto *m, void *self, const mosquitto_message *msg);
    static void OnPublish(mosquitto *m, void *self, int mid);
    static void OnLog(mosquitto *m, void *self, int level, const char *text);
    void HandleConnect(int rc);
    void HandleDisconnect(int rc);
    void Work();
    // oversize: the size of a payload over the limit (then not kept), else -1.
    void HandleSet(const QString &topic, const QByteArray &payload, int oversize);
    // At QoS 1: the message id, or -1 when it could not be queued.
    int Publish(const QString &topic, const QByteArray &payload, bool retain);
    // The worker, before a publish: waits while the broker has too many
    // messages to confirm; false when the connection went or Stop() came.
    bool AwaitRoom();
    void RepublishAll(const QSet<QString> &skip = QSet<QString>());
    // A value message now, or into the backlog while the broker is away
    // or the backlog is being sent (so that the order holds).
    void PublishValue(const MqttMessage &m);
    // Publishes the backlog in order (the file's, then the memory's); the
    // topics it carried into *sent.
    void SendBacklog(QSet<QString> *sent, bool afterConnect);
    // The worker: the oldest of a full memory backlog into the spill file.
    void SpillOverflow();
    void PublishStatus();
    int PublishStationStatus(int station, bool up);
    void SendStationStatus(int station);
    void Notice(const QString &text) {
        if (notice_) notice_(text);
    }

    Gateway &gateway_;
    mutable std::mutex settingsLock_; // settings_ against State() while Restart replaces them
    MqttSettings settings_;
    const Clock &clock_;
    std::unique_ptr<PayloadFormatter> formatter_; // topics and payloads of the values
    mosquitto *mosq_ = nullptr;
    std::unique_ptr<ClientLoop> loop_; // runs mosq_'s connection on fbgate-mosq
    // The exchange thread publishes through mosq_ while Stop() may end it:
    // Stop() sets closing_ and waits for the publishes under way (users_)
    // before it destroys the client; a publish that sees closing_ sends
    // nothing.
    std::atomic<bool> closing_{false};
    std::atomic<int> users_{0};
    // The same for the exchange thread's calls while Restart replaces the
    // client and the formatter: Restart sets paused_ and waits for the
    // calls under way (callers_); a call that sees paused_ publishes nothing.
    std::atomic<bool> paused_{false};
    std::atomic<int> callers_{0};
    bool Enter() {
        ++callers_;
        if (!paused_.load()) return true;
        --callers_;
        return false;
    }
    void Leave() { --callers_; }
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopped_{false}; // Stop() ended the connection
    std::atomic<uint64_t> published_{0}, sets_{0}, connects_{0};
    std::function<void(const QString &)> notice_;
    bool verbose_ = false;
    std::unique_ptr<ReasonLog> reasons_;                // the client thread's
    std::chrono::steady_clock::time_point connectedAt_; // the client thread's
    int shortConnections_ = 0;                          // lost within seconds, in a row
    Audit *audit_ = nullptr;

    // /set messages, handled in order on a worker thread: a write waits
    // for the PLC, and libmosquitto's thread must not.
    std::mutex lock_;
    std::condition_variable wake_;
    struct SetMessage {
        QString topic;
        QByteArray payload;
        int oversize;
    };
    std::deque<SetMessage> setQueue_;
    // Each station's status topic: what it should say (1 online, 0
    // offline, -1 not heard yet), what was last sent (-1 nothing since the
    // connect), and a count of the sendings.
    struct StationStatus {
        int wanted = -1, sent = -1;
        uint64_t version = 0;
    };
    std::map<int, StationStatus> stationStatus_;
    bool statusAnnounced_ = false; // the round after a connect has said "online"
    int lastPublished_ = -1;       // message id of the last message the broker took
    // Messages published and not yet confirmed by the broker's PUBACK (they
    // are the library's to send again); changed under lock_ when it falls.
    std::atomic<int> unconfirmed_{0};
    bool drainBacklog_ = false; // connected, and values wait for the broker to catch up
    bool spillBacklog_ = false; // the memory backlog is full: the worker spills
    // The backlog: any thread that publishes a value, and the worker.
    mutable std::mutex valuesLock_;
    std::deque<MqttMessage> backlog_;
    bool sendingBacklog_ = false;
    bool spillAsked_ = false; // the worker has been asked to spill and has not yet
    BacklogSpill *spill_ = nullptr;
    bool spillFailed_ = false, spilledSaid_ = false; // the worker's
    QSet<QString> liveSinceConnect_;                 // topics published live since the last connect
    std::atomic<uint64_t> backlogDropped_{0};
    bool stopping_ = false;
    bool republishAll_ = false;
    std::thread worker_;
};

} // namespace fbgate

#endif
