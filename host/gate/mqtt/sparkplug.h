// fbgate as a Sparkplug B edge node: the gateway is the node, each station
// a device. Topics spBv1.0/GROUP/TYPE/NODE[/DEVICE]:
//   NBIRTH on every connect and rebirth (seq 0, bdSeq, Node Control/Rebirth),
//   NDEATH as the last will and before a clean disconnect (the same bdSeq),
//   DBIRTH for a station once it answers, with every metric's name, alias,
//   type and value; DDATA with the values that changed (alias, type, time);
//   DDEATH when the station stops answering; NCMD Node Control/Rebirth and
//   DCMD writes taken; with a primary host, births wait for its STATE.
// Every message after NBIRTH carries the next seq (0-255, wrapping).
// A new tag list (a reload) is announced within the session: DDEATH for a
// station left without tags, then NBIRTH (same bdSeq, seq 0) and the
// DBIRTHs with the new metrics; new settings end the session (NDEATH) and
// start the next one (the next bdSeq).
#ifndef FBGATE_SPARKPLUG_H
#define FBGATE_SPARKPLUG_H

#include "host/core/tag_types.h"
#include "host/gate/core/audit.h"
#include "host/gate/core/gateway.h"
#include "host/gate/mqtt/mqtt_bridge.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace fbgate {

// Sparkplug's data type codes of the value kinds (Int16 2, UInt16 6, ...).
int SparkplugDataType(const fbhost::Tag &tag);
// The device id of a station: "station1".
QString SparkplugDevice(int station);

class ClientLoop;
class ReasonLog;
// One metric of an NCMD or DCMD payload: its name, its alias (0: none),
// and its value read as its own datatype or, when it gives none, as the
// one the node knows the metric by; hasValue false for a value of no
// type a metric takes. boolean: it carried a boolean value.
struct CommandMetric {
    QString name;
    uint64_t alias = 0;
    bool hasValue = false, boolean = false;
    fbhost::TagValue value;
};
// The metrics of a command payload, in order; false when the bytes are no
// Sparkplug payload. datatypeOf(alias, name) gives the type the node knows
// a metric by (Sparkplug's code), or 0 for one it does not know.
bool ReadCommand(const QByteArray &payload,
                 const std::function<int(uint64_t alias, const QString &name)> &datatypeOf,
                 QVector<CommandMetric> *metrics);

class SparkplugNode {
public:
    SparkplugNode(Gateway &gateway, const MqttSettings &settings);
    ~SparkplugNode();
    SparkplugNode(const SparkplugNode &) = delete;
    SparkplugNode &operator=(const SparkplugNode &) = delete;

    bool Start(QString *error);
    // Publishes NDEATH and disconnects.
    void Stop();
    // Ends the session as Stop does and starts the next one (the next
    // bdSeq, its will, its births) with `settings`; false with *error when
    // the client cannot start with them. From the thread that started it.
    bool Restart(const MqttSettings &settings, QString *error);

    // From the exchange thread: values or a station's health changed.
    void TagChanged(const TagState &tag);
    void StationChanged(int station, bool up);
    // From the exchange thread, once the gateway's cache holds a new tag
    // list (its retag listener): the metrics are made anew from it and,
    // when they differ, announced by a rebirth. A metric that stays (its
    // name on its station, its type) keeps its alias; a new one gets an
    // alias never used before in this run.
    void TagsReplaced();

    // Whether a station answers, for its DBIRTH and DDEATH; without one,
    // a station answers while the PLC link does and one of its tags has
    // been read (or refused). Set before Start.
    void SetStationHealth(std::function<bool(int station)> f) { stationHealth_ = std::move(f); }

    QString State() const;
    // Every command that writes goes on record there (set before Start).
    void SetAudit(Audit *audit) { audit_ = audit; }
    void SetNotice(std::function<void(const QString &)> f, bool verbose) {
        notice_ = std::move(f);
        verbose_ = verbose;
    }

private:
    struct Metric;
    struct Table;
    // The last value sent of a metric (report by exception).
    struct Sent {
        fbhost::TagValue value;
        bool null = true;
    };
    static void OnConnect(mosquitto *m, void *self, int rc);
    static void OnDisconnect(mosquitto *m, void *self, int rc);
    static void OnMessage(mosquitto *m, void *self, const mosquitto_message *msg);
    static void OnPublish(mosquitto *m, void *self, int mid);
    void Work();
    void Command();
    void Birth();
    void Reconnect();
    // Starts mosq_'s loop; false when its thread cannot be started.
    bool StartLoop();
    void ConnectFailed(int rc);
    // Waits (up to 2 s) until the broker has taken the message `mid` that
    // Publish returned, or the connection is gone.
    void AwaitPublished(int mid);
    void Update();
    void PublishDevice(int station, const char *type, bool all, const QVector<TagState> &tags);
    // Takes the latest table; true when its metrics differ from those
    // announced. A station born that has no metric in it gets its DDEATH.
    bool Adopt();
    static std::shared_ptr<const Table> MakeTable(const QVector<TagState> &tags, const Table *before);
    void HandleNodeCommand(const QByteArray &payload);
    void HandleDeviceCommand(const QString &device, const QByteArray &payload);
    void HandleState(const QByteArray &payload);
    bool StationUp(int station, const QVector<TagState> &tags) const;
    QString Topic(const char *type, const QString &device = QString()) const;
    QByteArray DeathPayload() const;
    int Publish(const QString &topic, const QByteArray &payload, int qos);
    uint64_t NextSeq();
    void SetWill();
    void Notice(const QString &text) {
        if (notice_) notice_(text);
    }

    Gateway &gateway_;
    MqttSettings settings_;
    mosquitto *mosq_ = nullptr;
    std::unique_ptr<ClientLoop> loop_; // runs mosq_'s connection on fbgate-spbmosq
    std::function<void(const QString &)> notice_;
    std::unique_ptr<ReasonLog> reasons_; // libmosquitto's reasons, each said once
    std::function<bool(int)> stationHealth_;
    bool verbose_ = false;
    Audit *audit_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<int> backlog_{0}; // settings_.backlogMessages, for the exchange thread
    std::atomic<uint64_t> published_{0}, connects_{0}, commands_{0};
    // bdSeq of the current (or next) MQTT session: one more on every connect.
    std::atomic<uint64_t> bdSeq_{0};

    // Handed to the worker, which alone publishes (so seq goes in order).
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool connectedEvent_ = false, rebirth_ = false, dirty_ = false, hostChanged_ = false, retag_ = false;
    bool hostOnline_ = false; // the primary host's last STATE
    double hostTimestamp_ = 0;
    int lastPublished_ = -1;
    std::deque<std::pair<QString, QByteArray>> commandQueue_; // DCMD: device, payload
    std::thread worker_, commander_;
    std::condition_variable commandWake_;

    // Worker only.
    bool born_ = false; // NBIRTH sent in this session
    uint64_t seq_ = 0;
    QHash<int, bool> deviceBorn_;
    // The metrics of the latest births and what was last sent of each.
    std::shared_ptr<const Table> current_;
    QVector<Sent> sent_;

    // The metric tables, each made once and never changed: latest_ from
    // the gateway's latest tag list (written by TagsReplaced), announced_
    // the one the worker took for its births (commands are read by it).
    mutable std::mutex tableLock_;
    std::shared_ptr<const Table> latest_, announced_;

    // Changes while the node is not born on a broker: sent as historical
    // metrics (is_historical, their own time stamps) after the births.
    struct Past {
        QString metric; // "station/name": found again in the table of the births that follow
        fbhost::TagValue value;
        bool null;
        int64_t timeMs;
    };
    std::atomic<bool> live_{false}; // born on a connected broker: values go out as DDATA
    std::mutex historyLock_;        // the exchange thread records, the worker sends
    std::deque<Past> history_;
    QHash<QString, std::pair<fbhost::TagValue, bool>> historyLast_; // per metric: last recorded
    std::atomic<uint64_t> historyDropped_{0};
    // Births, then the changes kept while away (worker only).
    void BirthWithHistory();
    void SendHistory(const std::deque<Past> &past);
};

} // namespace fbgate

#endif
