#include "host/gate/mqtt/sparkplug.h"

#include "host/core/thread_name.h"
#include "host/gate/core/typed_write.h"
#include "host/gate/mqtt/mqtt_client.h"
#include "sparkplug_b.pb.h"

#include "protocol/areas.h"
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include <mosquitto.h>

namespace fbgate {
namespace {

namespace sp = fbgate::sparkplug;
using fbhost::TagValue;
using fbhost::ValueKind;

const char kNamespace[] = "spBv1.0";
const char kBdSeq[] = "bdSeq";
const char kRebirth[] = "Node Control/Rebirth";
constexpr int kDataQos = 0;  // births, data and device deaths
constexpr int kDeathQos = 1; // NDEATH, and the commands subscribed to
constexpr size_t kMaxQueuedCommands = 256;

uint64_t NowMs() {
    return static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch());
}

QByteArray Serialize(const sp::Payload &p) {
    std::string s;
    p.SerializeToString(&s);
    return QByteArray(s.data(), static_cast<int>(s.size()));
}

// A metric's value in its Sparkplug type: signed types of 32 bits or less
// go in int_value as their 32-bit two's complement; UInt32 in int_value
// (Sparkplug 3.0) or, with uint32InLong, in long_value.
void SetValue(sp::Payload_Metric *m, int datatype, const TagValue &v, bool uint32InLong) {
    switch (datatype) {
    case sp::Boolean:
        m->set_boolean_value(v.number != 0);
        break;
    case sp::Int16:
    case sp::Int32:
        m->set_int_value(static_cast<uint32_t>(static_cast<int32_t>(v.number)));
        break;
    case sp::UInt32:
        if (uint32InLong) {
            m->set_long_value(static_cast<uint32_t>(v.number));
            break;
        }
        m->set_int_value(static_cast<uint32_t>(v.number));
        break;
    case sp::UInt16:
        m->set_int_value(static_cast<uint32_t>(v.number));
        break;
    case sp::Float:
        m->set_float_value(static_cast<float>(v.number));
        break;
    case sp::String:
        m->set_string_value(v.text.toStdString());
        break;
    default:
        m->set_double_value(v.number);
        break;
    }
}

// The value a command carries, read as the metric's type.
bool CommandValue(const sp::Payload_Metric &m, int datatype, TagValue *v) {
    switch (m.value_case()) {
    case sp::Payload_Metric::kBooleanValue:
        v->number = m.boolean_value() ? 1 : 0;
        return true;
    case sp::Payload_Metric::kIntValue: {
        const int type = m.has_datatype() ? static_cast<int>(m.datatype()) : datatype;
        const bool isSigned = type == sp::Int8 || type == sp::Int16 || type == sp::Int32;
        v->number = isSigned ? static_cast<double>(static_cast<int32_t>(m.int_value()))
                             : static_cast<double>(m.int_value());
        return true;
    }
    case sp::Payload_Metric::kLongValue: {
        const int type = m.has_datatype() ? static_cast<int>(m.datatype()) : datatype;
        v->number = type == sp::Int64 ? static_cast<double>(static_cast<int64_t>(m.long_value()))
                                      : static_cast<double>(m.long_value());
        return true;
    }
    case sp::Payload_Metric::kFloatValue:
        v->number = m.float_value();
        return true;
    case sp::Payload_Metric::kDoubleValue:
        v->number = m.double_value();
        return true;
    case sp::Payload_Metric::kStringValue:
        v->isText = true;
        v->text = QString::fromStdString(m.string_value());
        return true;
    default:
        return false;
    }
}

} // namespace

bool ReadCommand(const QByteArray &payload,
                 const std::function<int(uint64_t alias, const QString &name)> &datatypeOf,
                 QVector<CommandMetric> *metrics) {
    metrics->clear();
    sp::Payload p;
    if (!p.ParseFromArray(payload.constData(), payload.size())) return false;
    for (const sp::Payload_Metric &pm : p.metrics()) {
        CommandMetric m;
        m.name = QString::fromStdString(pm.name());
        m.alias = pm.has_alias() ? pm.alias() : 0;
        m.boolean = pm.value_case() == sp::Payload_Metric::kBooleanValue;
        m.hasValue = CommandValue(pm, datatypeOf(m.alias, m.name), &m.value);
        metrics->append(m);
    }
    return true;
}

int SparkplugDataType(const fbhost::Tag &tag) {
    if (tag.type.Scaled()) return sp::Double;
    switch (tag.type.kind) {
    case ValueKind::U16:
        return sp::UInt16;
    case ValueKind::S16:
        return sp::Int16;
    case ValueKind::U32:
        return sp::UInt32;
    case ValueKind::S32:
        return sp::Int32;
    case ValueKind::F32:
        return sp::Float;
    case ValueKind::Str:
        return sp::String;
    case ValueKind::Bit:
    case ValueKind::Bool:
        break;
    }
    return sp::Boolean;
}

QString SparkplugDevice(int station) {
    return QString("station%1").arg(station);
}

struct SparkplugNode::Metric {
    int station = 0;
    int tagIndex = 0; // in the tag list the table was made from
    int valueIndex = 0;
    QString name;
    QString tagText; // its tag's text: the tag found again in a list that moved it
    int datatype = 0;
    uint64_t alias = 0;
    QString unit;
    // The same metric as a host knows it from a birth.
    bool SameAs(const Metric &o) const {
        return station == o.station && name == o.name && datatype == o.datatype && alias == o.alias &&
               unit == o.unit;
    }
};

// The metrics of every tag value of one tag list, in the order of its
// tags; aliases unique across the node.
struct SparkplugNode::Table {
    QVector<Metric> metrics;
    QHash<QString, int> byName; // "station/name" -> index
    QHash<uint64_t, int> byAlias;
    QVector<std::pair<int, QString>> tags; // station and text of each tag of the list
    uint64_t nextAlias = 1;                // none at or above it was ever given

    // Whether a snapshot of the cache is of this table's tag list.
    bool Matches(const QVector<TagState> &snapshot) const {
        if (snapshot.size() != tags.size()) return false;
        for (int i = 0; i < tags.size(); ++i)
            if (snapshot[i].station != tags[i].first || snapshot[i].tag.text != tags[i].second) return false;
        return true;
    }
    bool SameMetrics(const Table &o) const {
        if (metrics.size() != o.metrics.size()) return false;
        for (int i = 0; i < metrics.size(); ++i)
            if (!metrics[i].SameAs(o.metrics[i])) return false;
        return true;
    }
    bool HasStation(int station) const {
        for (const Metric &m : metrics)
            if (m.station == station) return true;
        return false;
    }
};

namespace {
QString MetricKey(int station, const QString &name) {
    return QString("%1/%2").arg(station).arg(name);
}
} // namespace

std::shared_ptr<const SparkplugNode::Table> SparkplugNode::MakeTable(const QVector<TagState> &tags,
                                                                     const Table *before) {
    auto table = std::make_shared<Table>();
    table->nextAlias = before ? before->nextAlias : 1;
    for (int t = 0; t < tags.size(); ++t) {
        table->tags.append({tags[t].station, tags[t].tag.text});
        for (int i = 0; i < fbhost::ValueCount(tags[t].tag); ++i) {
            Metric m;
            m.station = tags[t].station;
            m.tagIndex = t;
            m.valueIndex = i;
            m.name = fbhost::ValueName(tags[t].tag, i);
            m.tagText = tags[t].tag.text;
            m.datatype = SparkplugDataType(tags[t].tag);
            m.unit = tags[t].tag.type.unit;
            const QString key = MetricKey(m.station, m.name);
            // A value two tags both hold is published once, from the first.
            if (table->byName.contains(key)) continue;
            // A metric that stays keeps its alias: a host's command by the
            // old alias still reaches it; a removed one's is never given
            // again, so that a late command by it reaches nothing.
            const int old = before ? before->byName.value(key, -1) : -1;
            m.alias = old >= 0 && before->metrics[old].datatype == m.datatype ? before->metrics[old].alias
                                                                              : table->nextAlias++;
            table->byName.insert(key, table->metrics.size());
            table->byAlias.insert(m.alias, table->metrics.size());
            table->metrics.append(m);
        }
    }
    return table;
}

SparkplugNode::SparkplugNode(Gateway &gateway, const MqttSettings &settings)
    : gateway_(gateway), settings_(settings), backlog_(settings.backlogMessages) {
    current_ = latest_ = announced_ = MakeTable(gateway_.Tags(), nullptr);
    sent_ = QVector<Sent>(current_->metrics.size());
}

SparkplugNode::~SparkplugNode() {
    Stop();
}

QString SparkplugNode::Topic(const char *type, const QString &device) const {
    QString t = QString("%1/%2/%3/%4").arg(kNamespace, settings_.groupId, type, settings_.edgeNodeId);
    return device.isEmpty() ? t : t + "/" + device;
}

QString SparkplugNode::State() const {
    return QString("sparkplug %1/%2 %3 %4:%5 (%6 connects, %7 published, %8 commands)")
        .arg(settings_.groupId, settings_.edgeNodeId)
        .arg(connected_.load() ? "connected to" : "connecting to")
        .arg(settings_.host)
        .arg(settings_.port)
        .arg(connects_.load())
        .arg(published_.load())
        .arg(commands_.load());
}

QByteArray SparkplugNode::DeathPayload() const {
    sp::Payload p;
    p.set_timestamp(NowMs());
    sp::Payload_Metric *m = p.add_metrics();
    m->set_name(kBdSeq);
    m->set_timestamp(p.timestamp());
    m->set_datatype(sp::Int64);
    m->set_long_value(bdSeq_.load());
    return Serialize(p);
}

void SparkplugNode::SetWill() {
    const QByteArray topic = Topic("NDEATH").toUtf8(), payload = DeathPayload();
    mosquitto_will_set(mosq_, topic.constData(), payload.size(), payload.constData(), kDeathQos, false);
}

bool SparkplugNode::Start(QString *error) {
    // A clean session: commands are not kept for an edge node that is away.
    reasons_ = std::make_unique<ReasonLog>();
    reasons_->SetNotice([this](const QString &text) { Notice(text); });
    mosq_ = NewClient(this, settings_,
                      {&SparkplugNode::OnConnect, &SparkplugNode::OnDisconnect, &SparkplugNode::OnMessage,
                       &SparkplugNode::OnPublish,
                       [](mosquitto *, void *self, int level, const char *text) {
                           static_cast<SparkplugNode *>(self)->reasons_->Heard(level, text);
                       }},
                      error);
    if (!mosq_) return false;
    SetWill();
    const QByteArray host = settings_.host.toUtf8();
    const int rc = mosquitto_connect_async(mosq_, host.constData(), settings_.port, settings_.keepaliveS);
    if (rc != MOSQ_ERR_SUCCESS) ConnectFailed(rc);
    worker_ = std::thread([this] {
        fbhost::NameThisThread("fbgate-spb");
        Work();
    });
    commander_ = std::thread([this] {
        fbhost::NameThisThread("fbgate-spbcmd");
        Command();
    });
    if (!StartLoop()) {
        *error = "cannot start the MQTT client's thread";
        Stop();
        return false;
    }
    return true;
}

void SparkplugNode::Stop() {
    if (!mosq_) return;
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    commandWake_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (commander_.joinable()) commander_.join();
    if (connected_.load()) {
        // A clean disconnect sends no will: the node says its death itself.
        AwaitPublished(Publish(Topic("NDEATH"), DeathPayload(), kDeathQos));
    }
    loop_->Stop();
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

bool SparkplugNode::Restart(const MqttSettings &settings, QString *error) {
    const uint64_t session = bdSeq_.load();
    const bool started = mosq_ != nullptr; // else a start with other settings failed: no session to end
    Stop();
    // The session ended with its NDEATH: the next one has the next bdSeq
    // (the disconnect may have counted it already).
    if (started && bdSeq_.load() == session) bdSeq_.store((session + 1) % 256);
    settings_ = settings;
    backlog_.store(settings.backlogMessages);
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = false;
        connectedEvent_ = rebirth_ = dirty_ = hostChanged_ = retag_ = false;
        hostOnline_ = false;
        hostTimestamp_ = 0;
        lastPublished_ = -1;
        commandQueue_.clear();
    }
    // Nothing of the old session is born on the new one; changes from here
    // to its births are kept and sent after them.
    live_.store(false);
    connected_.store(false);
    born_ = false;
    deviceBorn_.clear();
    return Start(error);
}

void SparkplugNode::AwaitPublished(int mid) {
    std::unique_lock<std::mutex> lock(lock_);
    wake_.wait_for(lock, std::chrono::seconds(2),
                   [&] { return mid < 0 || lastPublished_ == mid || !connected_.load(); });
}

bool SparkplugNode::StartLoop() {
    if (!loop_) loop_ = std::make_unique<ClientLoop>();
    return loop_->Start(mosq_, "fbgate-spbmosq", [this](int rc) { ConnectFailed(rc); });
}

// An attempt the library refused at once: said once for each reason until
// a connection is made.
void SparkplugNode::ConnectFailed(int rc) {
    reasons_->Say(QString("sparkplug: cannot connect to %1:%2 (%3); retrying")
                      .arg(settings_.host)
                      .arg(settings_.port)
                      .arg(mosquitto_strerror(rc)));
}

// The client's loop (fbgate-spbmosq) calls these.
void SparkplugNode::OnConnect(mosquitto *, void *self, int rc) {
    SparkplugNode *n = static_cast<SparkplugNode *>(self);
    if (rc != 0) {
        n->reasons_->Say(QString("sparkplug: %1:%2 refused the connection: %3 (CONNACK %4)")
                             .arg(n->settings_.host)
                             .arg(n->settings_.port)
                             .arg(mosquitto_connack_string(rc))
                             .arg(rc));
        return;
    }
    n->reasons_->Connected();
    n->loop_->Connected();
    n->connected_.store(true);
    ++n->connects_;
    n->Notice(QString("sparkplug: connected to %1:%2 as %3/%4, bdSeq %5")
                  .arg(n->settings_.host)
                  .arg(n->settings_.port)
                  .arg(n->settings_.groupId, n->settings_.edgeNodeId)
                  .arg(n->bdSeq_.load()));
    const QByteArray ncmd = n->Topic("NCMD").toUtf8(), dcmd = (n->Topic("DCMD") + "/+").toUtf8();
    mosquitto_subscribe(n->mosq_, nullptr, ncmd.constData(), kDeathQos);
    mosquitto_subscribe(n->mosq_, nullptr, dcmd.constData(), kDeathQos);
    if (!n->settings_.primaryHost.isEmpty()) {
        const QByteArray state = QString("%1/STATE/%2").arg(kNamespace, n->settings_.primaryHost).toUtf8();
        mosquitto_subscribe(n->mosq_, nullptr, state.constData(), kDeathQos);
    }
    {
        std::lock_guard<std::mutex> lock(n->lock_);
        n->connectedEvent_ = true;
        // Every session waits for the primary host's STATE anew (the
        // broker hands its retained one at once).
        if (!n->settings_.primaryHost.isEmpty()) n->hostOnline_ = false;
    }
    n->wake_.notify_all();
}

void SparkplugNode::OnDisconnect(mosquitto *, void *self, int rc) {
    SparkplugNode *n = static_cast<SparkplugNode *>(self);
    const bool was = n->connected_.exchange(false);
    n->live_.store(false);
    if (!was) {
        // An attempt that failed (refused, or a TLS alert): no session
        // began, the next attempt keeps its bdSeq. Said once until a
        // connection is made, however the library words it.
        if (rc != 0)
            n->reasons_->Say(QString("sparkplug: cannot connect to %1:%2 (%3); retrying")
                                 .arg(n->settings_.host)
                                 .arg(n->settings_.port)
                                 .arg(mosquitto_strerror(rc)),
                             "attempt failed");
        n->wake_.notify_all();
        return;
    }
    // The next session has the next bdSeq, in its will and its NBIRTH.
    n->bdSeq_.store((n->bdSeq_.load() + 1) % 256);
    n->SetWill();
    if (rc != 0)
        n->Notice(QString("sparkplug: connection to %1:%2 lost (%3); reconnecting")
                      .arg(n->settings_.host)
                      .arg(n->settings_.port)
                      .arg(mosquitto_strerror(rc)));
    n->wake_.notify_all();
}

void SparkplugNode::OnPublish(mosquitto *, void *self, int mid) {
    SparkplugNode *n = static_cast<SparkplugNode *>(self);
    {
        std::lock_guard<std::mutex> lock(n->lock_);
        n->lastPublished_ = mid;
    }
    n->wake_.notify_all();
}

void SparkplugNode::OnMessage(mosquitto *, void *self, const mosquitto_message *msg) {
    SparkplugNode *n = static_cast<SparkplugNode *>(self);
    const QString topic = QString::fromUtf8(msg->topic);
    const QByteArray payload(static_cast<const char *>(msg->payload), msg->payloadlen);
    if (topic == n->Topic("NCMD")) {
        n->HandleNodeCommand(payload);
    } else if (topic.startsWith(n->Topic("DCMD") + "/")) {
        {
            std::lock_guard<std::mutex> lock(n->lock_);
            // A flood of commands cannot grow the queue without bound.
            if (n->commandQueue_.size() >= kMaxQueuedCommands) return;
            n->commandQueue_.emplace_back(topic.section('/', -1), payload);
        }
        n->commandWake_.notify_all();
    } else if (topic.contains("/STATE/")) {
        n->HandleState(payload);
    }
}

void SparkplugNode::HandleNodeCommand(const QByteArray &payload) {
    QVector<CommandMetric> metrics;
    if (!ReadCommand(
            payload, [](uint64_t, const QString &) { return static_cast<int>(sp::Boolean); }, &metrics)) {
        Notice("sparkplug: NCMD that is not a Sparkplug payload, ignored");
        return;
    }
    ++commands_;
    for (const CommandMetric &m : metrics) {
        if (m.name == kRebirth && m.boolean && m.value.number != 0) {
            Notice("sparkplug: rebirth asked for");
            {
                std::lock_guard<std::mutex> lock(lock_);
                rebirth_ = true;
            }
            wake_.notify_all();
        } else {
            Notice(QString("sparkplug: NCMD metric \"%1\" is not one this node takes").arg(m.name));
        }
    }
}

void SparkplugNode::HandleState(const QByteArray &payload) {
    // {"online": true, "timestamp": ...}
    const QJsonObject o = QJsonDocument::fromJson(payload).object();
    if (!o.contains("online") || !o["online"].isBool()) return;
    const double timestamp = o["timestamp"].toDouble(0);
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A STATE older than the last one seen is stale news.
        if (timestamp < hostTimestamp_) return;
        hostTimestamp_ = timestamp;
        hostOnline_ = o["online"].toBool();
        hostChanged_ = true;
    }
    wake_.notify_all();
}

void SparkplugNode::Command() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping_) {
        commandWake_.wait(lock, [&] { return stopping_ || !commandQueue_.empty(); });
        if (stopping_) break;
        const auto c = commandQueue_.front();
        commandQueue_.pop_front();
        lock.unlock();
        HandleDeviceCommand(c.first, c.second);
        lock.lock();
    }
}

void SparkplugNode::HandleDeviceCommand(const QString &device, const QByteArray &payload) {
    ++commands_;
    int station = 0;
    for (int s = fatek::kFirstAnsweringStation; s <= fatek::kLastAnsweringStation && station == 0; ++s)
        if (SparkplugDevice(s) == device && gateway_.Serves(s)) station = s;
    // The metrics as the latest births announced them.
    std::shared_ptr<const Table> table;
    {
        std::lock_guard<std::mutex> lock(tableLock_);
        table = announced_;
    }
    const QVector<Metric> &metrics = table->metrics;
    // A metric by alias, or by name (an alias the births did not give
    // falls back to the name the command carries).
    const auto find = [&](uint64_t alias, const QString &name) {
        const int byAlias = alias != 0 ? table->byAlias.value(alias, -1) : -1;
        return byAlias >= 0 ? byAlias : table->byName.value(MetricKey(station, name), -1);
    };
    QVector<CommandMetric> commands;
    if (!ReadCommand(
            payload,
            [&](uint64_t alias, const QString &name) {
                const int index = find(alias, name);
                return index >= 0 ? metrics[index].datatype : 0;
            },
            &commands)) {
        Notice(QString("sparkplug: DCMD for %1 that is not a Sparkplug payload, ignored").arg(device));
        return;
    }
    if (station == 0) {
        Notice(QString("sparkplug: DCMD for %1, which is no station of this node").arg(device));
        return;
    }
    const QVector<TagState> tags = gateway_.Tags();
    for (const CommandMetric &c : commands) {
        const int index = find(c.alias, c.name);
        const QString name = index >= 0 ? metrics[index].name : c.name;
        // Each metric of a command is a write on record.
        AuditRecord record;
        record.front = Front::Sparkplug;
        record.source = QString("DCMD %1 %2").arg(device, name.left(64));
        record.station = station;
        const auto refused = [&](const QString &why) {
            if (!audit_) return;
            record.result = WriteResult::Invalid;
            record.detail = why;
            audit_->Record(record);
        };
        // Its tag in the cache, which may hold a newer list than the
        // births (moved, or gone).
        int tagIndex = -1;
        if (index >= 0 && metrics[index].station == station) {
            const Metric &m = metrics[index];
            const auto same = [&](int t) {
                return tags[t].station == m.station && tags[t].tag.text == m.tagText;
            };
            if (m.tagIndex < tags.size() && same(m.tagIndex)) tagIndex = m.tagIndex;
            for (int t = 0; t < tags.size() && tagIndex < 0; ++t)
                if (same(t)) tagIndex = t;
        }
        if (tagIndex < 0) {
            Notice(QString("sparkplug: DCMD %1 %2: no such metric").arg(device, name));
            refused("no such metric");
            continue;
        }
        const Metric &m = metrics[index];
        ValueRef ref{tags[tagIndex], m.valueIndex};
        record.elements = fbhost::ValueName(ref.tag.tag, ref.index);
        const TagValue v = c.value;
        if (!c.hasValue) {
            Notice(QString("sparkplug: DCMD %1 %2: no value of a type this metric takes").arg(device, name));
            refused("no value of a type this metric takes");
            continue;
        }
        record.values = Audit::ValuesText({v});
        QString error;
        bool badValue = false;
        const Outcome o = WriteValues(gateway_, ref, {v}, &error, &badValue);
        if (audit_) {
            record.result = badValue ? WriteResult::Invalid : ResultOf(o);
            if (o != Outcome::Ok)
                record.detail = badValue ? error : OutcomeText(o) + (error.isEmpty() ? "" : ": " + error);
            audit_->Record(record);
        }
        if (o != Outcome::Ok || verbose_)
            Notice(QString("sparkplug: DCMD %1 %2: %3%4")
                       .arg(device, name, badValue ? QString("bad write") : OutcomeText(o),
                            error.isEmpty() ? QString() : ": " + error));
    }
}

int SparkplugNode::Publish(const QString &topic, const QByteArray &payload, int qos) {
    if (!mosq_ || !connected_.load()) return -1;
    const QByteArray t = topic.toUtf8();
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, t.constData(), payload.size(), payload.constData(), qos, false) !=
        MOSQ_ERR_SUCCESS)
        return -1;
    ++published_;
    return mid;
}

uint64_t SparkplugNode::NextSeq() {
    const uint64_t s = seq_;
    seq_ = (seq_ + 1) % 256;
    return s;
}

bool SparkplugNode::StationUp(int station, const QVector<TagState> &tags) const {
    // A DBIRTH needs values: none before the station's tags were read.
    bool read = false;
    for (const TagState &t : tags)
        read = read || (t.station == station && t.Answered());
    if (stationHealth_) return read && stationHealth_(station);
    // Up while the PLC answers and its tags have been read (a refusal is
    // an answer too).
    if (gateway_.LinkState() != StationState::Up) return false;
    for (const TagState &t : tags)
        if (t.station == station && (t.quality == Quality::Good || t.quality == Quality::Refused))
            return true;
    return false;
}

void SparkplugNode::TagChanged(const TagState &t) {
    const int backlog = backlog_.load();
    if (!live_.load() && t.tag.count > 0 && backlog > 0) {
        // Every change past the deadband, with its time, for the host's
        // history once the node is born again.
        // The time of the change itself, as the tag cache has it.
        const int64_t now = t.changedAtMs ? t.changedAtMs : static_cast<int64_t>(NowMs());
        std::shared_ptr<const Table> table;
        {
            std::lock_guard<std::mutex> lock(tableLock_);
            table = latest_;
        }
        std::lock_guard<std::mutex> lock(historyLock_);
        for (int i = 0; i < fbhost::ValueCount(t.tag); ++i) {
            const QString metric = MetricKey(t.station, fbhost::ValueName(t.tag, i));
            if (!table->byName.contains(metric)) continue;
            const bool null = t.quality != Quality::Good;
            const TagValue v = fbhost::DecodeValue(t.tag, t.values, i);
            const auto last = historyLast_.find(metric);
            if (last != historyLast_.end() && last->second == null &&
                (null || !fbhost::BeyondDeadband(t.tag, last->first, v)))
                continue;
            historyLast_[metric] = {v, null};
            if (static_cast<int>(history_.size()) >= backlog) {
                history_.pop_front();
                ++historyDropped_;
            }
            history_.push_back(Past{metric, v, null, now});
        }
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        dirty_ = true;
    }
    wake_.notify_all();
}

void SparkplugNode::StationChanged(int, bool) {
    TagChanged(TagState());
}

void SparkplugNode::TagsReplaced() {
    std::shared_ptr<const Table> before;
    {
        std::lock_guard<std::mutex> lock(tableLock_);
        before = latest_;
    }
    // Made outside the lock; only this thread replaces latest_.
    std::shared_ptr<const Table> next = MakeTable(gateway_.Tags(), before.get());
    {
        std::lock_guard<std::mutex> lock(tableLock_);
        latest_ = std::move(next);
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        retag_ = true;
    }
    wake_.notify_all();
}

bool SparkplugNode::Adopt() {
    std::shared_ptr<const Table> next;
    {
        std::lock_guard<std::mutex> lock(tableLock_);
        next = latest_;
    }
    if (next == current_) return false;
    const bool differs = !current_->SameMetrics(*next);
    if (differs) {
        // A station whose every tag went: its DDEATH, in this session's
        // seq order, before the births of the new list.
        for (auto it = deviceBorn_.begin(); it != deviceBorn_.end(); ++it) {
            if (!it.value() || next->HasStation(it.key())) continue;
            sp::Payload p;
            p.set_timestamp(NowMs());
            p.set_seq(NextSeq());
            Publish(Topic("DDEATH", SparkplugDevice(it.key())), Serialize(p), kDataQos);
            Notice(QString("sparkplug: DDEATH %1: no tag of it left").arg(SparkplugDevice(it.key())));
            it.value() = false;
        }
        sent_ = QVector<Sent>(next->metrics.size());
    }
    // The same metrics: what was sent of each stays (they are in one order).
    current_ = next;
    {
        std::lock_guard<std::mutex> lock(tableLock_);
        announced_ = current_;
    }
    return differs;
}

void SparkplugNode::BirthWithHistory() {
    // From here changes go out live; what came before waits for the births.
    live_.store(true);
    std::deque<Past> past;
    {
        std::lock_guard<std::mutex> lock(historyLock_);
        past.swap(history_);
        historyLast_.clear();
    }
    Birth();
    if (!born_) {
        live_.store(false);
        std::lock_guard<std::mutex> lock(historyLock_);
        history_.insert(history_.begin(), past.begin(), past.end());
        return;
    }
    SendHistory(past);
}

// DDATA of historical metrics, in time order, a payload per station and
// up to 500 metrics; a station not born (down) keeps its DDEATH.
void SparkplugNode::SendHistory(const std::deque<Past> &past) {
    constexpr int kPerPayload = 500;
    std::map<int, sp::Payload> open;
    size_t sent = 0;
    const auto flush = [&](int station, sp::Payload &p) {
        if (p.metrics_size() == 0) return;
        p.set_timestamp(NowMs());
        p.set_seq(NextSeq());
        Publish(Topic("DDATA", SparkplugDevice(station)), Serialize(p), kDataQos);
        sent += static_cast<size_t>(p.metrics_size());
        p.Clear();
    };
    for (const Past &x : past) {
        // A metric of a tag removed meanwhile is not sent.
        const int index = current_->byName.value(x.metric, -1);
        if (index < 0) continue;
        const Metric &m = current_->metrics[index];
        if (!deviceBorn_.value(m.station, false)) continue;
        sp::Payload &p = open[m.station];
        sp::Payload_Metric *pm = p.add_metrics();
        pm->set_alias(m.alias);
        pm->set_timestamp(static_cast<uint64_t>(x.timeMs));
        pm->set_datatype(static_cast<uint32_t>(m.datatype));
        pm->set_is_historical(true);
        if (x.null)
            pm->set_is_null(true);
        else
            SetValue(pm, m.datatype, x.value, settings_.sparkplugUInt32InLong);
        if (p.metrics_size() >= kPerPayload) flush(m.station, p);
    }
    for (auto &kv : open)
        flush(kv.first, kv.second);
    if (sent > 0)
        Notice(QString("sparkplug: %1 changes kept while the broker was away sent as historical metrics")
                   .arg(sent));
}

void SparkplugNode::Birth() {
    // The births announce the latest tag list.
    Adopt();
    seq_ = 0;
    sp::Payload p;
    p.set_timestamp(NowMs());
    p.set_seq(NextSeq());
    sp::Payload_Metric *bd = p.add_metrics();
    bd->set_name(kBdSeq);
    bd->set_timestamp(p.timestamp());
    bd->set_datatype(sp::Int64);
    bd->set_long_value(bdSeq_.load());
    sp::Payload_Metric *rebirth = p.add_metrics();
    rebirth->set_name(kRebirth);
    rebirth->set_timestamp(p.timestamp());
    rebirth->set_datatype(sp::Boolean);
    rebirth->set_boolean_value(false);
    if (Publish(Topic("NBIRTH"), Serialize(p), kDataQos) < 0) return;
    if (verbose_) Notice(QString("sparkplug: NBIRTH bdSeq %1").arg(bdSeq_.load()));
    born_ = true;
    deviceBorn_.clear();
    Update();
}

void SparkplugNode::Update() {
    if (!born_) return;
    const QVector<TagState> tags = gateway_.Tags();
    // The cache took a new list that this node has not announced yet:
    // nothing of the old metrics goes out with the new list's values; the
    // retag's rebirth comes next.
    if (!current_->Matches(tags)) return;
    std::set<int> stations;
    for (const TagState &t : tags)
        stations.insert(t.station);
    for (const int s : stations) {
        const bool up = StationUp(s, tags);
        const bool born = deviceBorn_.value(s, false);
        if (up && !born) {
            PublishDevice(s, "DBIRTH", true, tags);
            deviceBorn_[s] = true;
        } else if (!up && born) {
            sp::Payload p;
            p.set_timestamp(NowMs());
            p.set_seq(NextSeq());
            Publish(Topic("DDEATH", SparkplugDevice(s)), Serialize(p), kDataQos);
            if (verbose_) Notice(QString("sparkplug: DDEATH %1 seq %2").arg(SparkplugDevice(s)).arg(p.seq()));
            deviceBorn_[s] = false;
        } else if (up) {
            PublishDevice(s, "DDATA", false, tags);
        }
    }
}

void SparkplugNode::PublishDevice(int station, const char *type, bool all, const QVector<TagState> &tags) {
    sp::Payload p;
    p.set_timestamp(NowMs());
    for (int i = 0; i < current_->metrics.size(); ++i) {
        const Metric &m = current_->metrics[i];
        Sent &last = sent_[i];
        if (m.station != station || m.tagIndex >= tags.size()) continue;
        const TagState &t = tags[m.tagIndex];
        const bool null = t.quality != Quality::Good;
        const TagValue v = fbhost::DecodeValue(t.tag, t.values, m.valueIndex);
        if (!all && null == last.null && (null || !fbhost::BeyondDeadband(t.tag, last.value, v))) continue;
        sp::Payload_Metric *pm = p.add_metrics();
        // Births name every metric with its alias; data gives the alias only.
        if (all) pm->set_name(m.name.toStdString());
        pm->set_alias(m.alias);
        pm->set_timestamp(p.timestamp());
        pm->set_datatype(static_cast<uint32_t>(m.datatype));
        if (null)
            pm->set_is_null(true);
        else
            SetValue(pm, m.datatype, v, settings_.sparkplugUInt32InLong);
        if (all && !t.tag.type.unit.isEmpty()) {
            sp::Payload_PropertySet *props = pm->mutable_properties();
            props->add_keys("engUnit");
            sp::Payload_PropertyValue *pv = props->add_values();
            pv->set_type(sp::String);
            pv->set_string_value(t.tag.type.unit.toStdString());
        }
        last.value = v;
        last.null = null;
    }
    if (!all && p.metrics_size() == 0) return;
    p.set_seq(NextSeq());
    Publish(Topic(type, SparkplugDevice(station)), Serialize(p), kDataQos);
    if (verbose_)
        Notice(QString("sparkplug: %1 %2 seq %3, %4 metrics")
                   .arg(type, SparkplugDevice(station))
                   .arg(p.seq())
                   .arg(p.metrics_size()));
}

// The primary host went offline: NDEATH, a new MQTT session (the next
// bdSeq), and no births until the host's STATE says it is online again.
void SparkplugNode::Reconnect() {
    born_ = false;
    live_.store(false);
    deviceBorn_.clear();
    AwaitPublished(Publish(Topic("NDEATH"), DeathPayload(), kDeathQos));
    const uint64_t session = bdSeq_.load();
    // The loop ends with the disconnect; it starts again for the new
    // session.
    loop_->Stop();
    if (bdSeq_.load() == session) {
        connected_.store(false);
        bdSeq_.store((session + 1) % 256);
        SetWill();
    }
    mosquitto_reconnect_async(mosq_);
    StartLoop();
}

void SparkplugNode::Work() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping_) {
        wake_.wait(lock, [&] {
            return stopping_ || connectedEvent_ || rebirth_ || dirty_ || hostChanged_ || retag_;
        });
        if (stopping_) break;
        const bool connected = connectedEvent_, rebirth = rebirth_, dirty = dirty_, host = hostChanged_;
        const bool retag = retag_;
        const bool hostOnline = hostOnline_;
        connectedEvent_ = rebirth_ = dirty_ = hostChanged_ = retag_ = false;
        lock.unlock();
        const bool hostAllows = settings_.primaryHost.isEmpty() || hostOnline;
        if (connected) {
            born_ = false;
            deviceBorn_.clear();
            if (hostAllows) BirthWithHistory();
        }
        if (host && !settings_.primaryHost.isEmpty()) {
            if (hostOnline && !born_ && connected_.load()) {
                BirthWithHistory();
            } else if (!hostOnline && born_) {
                Notice("sparkplug: primary host offline; NDEATH, reconnecting to wait for it");
                Reconnect();
            }
        }
        if (rebirth && hostAllows && connected_.load()) {
            Birth();
        } else if (retag && !connected) {
            // A new tag list: born, its metrics announced at once (from
            // here no data of the old ones); else at the next births.
            const bool born = born_ && connected_.load();
            if (Adopt() && born) {
                Notice(QString("sparkplug: new tag list, %1 metrics: rebirth").arg(current_->metrics.size()));
                Birth();
            }
        }
        if (dirty) Update();
        lock.lock();
    }
}

} // namespace fbgate
