// A Sparkplug node taking a new tag list and new settings while the
// gateway polls, seen by a subscriber on a real mosquitto broker that
// decodes every payload with the schema's own classes: the rebirth within
// the session (DDEATH of a station left without tags, NBIRTH with the
// session's bdSeq and seq 0, the DBIRTHs of the new metrics), data by the
// new births' aliases only, commands by them, and for new settings the old
// session's NDEATH and the next one's births.
#include "host/gate/mqtt/sparkplug.h"
#include "sparkplug_b.pb.h"
#include "tests/host/gate/gateway_fixture.h"
#include "tests/host/gate/rig.h"

#include <QSet>
#include <atomic>
#include <mosquitto.h>
#include <mutex>
#include <vector>

using namespace fbgate;

namespace {

namespace sp = fbgate::sparkplug;

bool Eventually(const std::function<bool()> &done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(5);
    }
    return true;
}

// One message as the subscriber decoded it.
struct Seen {
    struct Metric {
        QString name;
        uint64_t alias = 0;
        bool isNull = false;
        double number = 0;
    };
    QString type, node, device;
    int seq = -1; // -1: none
    QVector<Metric> metrics;

    const Metric *Named(const QString &name) const {
        for (const Metric &m : metrics)
            if (m.name == name) return &m;
        return nullptr;
    }
    QSet<uint64_t> Aliases() const {
        QSet<uint64_t> out;
        for (const Metric &m : metrics)
            out.insert(m.alias);
        return out;
    }
};

// spBv1.0/Plant/# on the broker, every message decoded as it comes.
class Subscriber {
public:
    ~Subscriber() {
        if (!m_) return;
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    bool Start(int port) {
        mosquitto_lib_init();
        m_ = mosquitto_new("sparkplug-reload-test", true, this);
        mosquitto_connect_callback_set(m_, [](mosquitto *m, void *, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, "spBv1.0/Plant/#", 1);
        });
        mosquitto_subscribe_callback_set(m_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Subscriber *>(self)->subscribed_.store(true);
        });
        mosquitto_message_callback_set(m_, [](mosquitto *, void *self, const mosquitto_message *msg) {
            static_cast<Subscriber *>(self)->Heard(msg);
        });
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
        mosquitto_loop_start(m_);
        return Eventually([&] { return subscribed_.load(); });
    }
    // A copy of its own: a vector shared with the one appended to would be
    // written in place once this thread lets go of it.
    QVector<Seen> Messages() {
        std::lock_guard<std::mutex> lock(lock_);
        return QVector<Seen>(seen_.begin(), seen_.end());
    }
    // The first message after `after` that satisfies `match`; -1 after 10 s.
    int WaitFor(int after, const std::function<bool(const Seen &)> &match) {
        int found = -1;
        Eventually(
            [&] {
                const QVector<Seen> m = Messages();
                for (int i = after; i < m.size() && found < 0; ++i)
                    if (match(m[i])) found = i;
                return found >= 0;
            },
            10000);
        return found;
    }
    void Publish(const QString &topic, const sp::Payload &p) {
        std::string bytes;
        p.SerializeToString(&bytes);
        const QByteArray t = topic.toUtf8();
        mosquitto_publish(m_, nullptr, t.constData(), static_cast<int>(bytes.size()), bytes.data(), 1, false);
    }

private:
    void Heard(const mosquitto_message *msg) {
        const QStringList parts = QString::fromUtf8(msg->topic).split('/');
        Seen s;
        s.type = parts.value(2);
        s.node = parts.value(3);
        s.device = parts.value(4);
        sp::Payload p;
        if (!p.ParseFromArray(msg->payload, msg->payloadlen)) s.type = "undecodable " + s.type;
        if (p.has_seq()) s.seq = static_cast<int>(p.seq());
        for (const sp::Payload_Metric &pm : p.metrics()) {
            Seen::Metric m;
            m.name = QString::fromStdString(pm.name());
            m.alias = pm.alias();
            m.isNull = pm.is_null();
            switch (pm.value_case()) {
            case sp::Payload_Metric::kIntValue:
                m.number = pm.int_value();
                break;
            case sp::Payload_Metric::kLongValue:
                m.number = static_cast<double>(pm.long_value());
                break;
            case sp::Payload_Metric::kBooleanValue:
                m.number = pm.boolean_value();
                break;
            default:
                break;
            }
            s.metrics.append(m);
        }
        std::lock_guard<std::mutex> lock(lock_);
        seen_.push_back(s);
    }

    mosquitto *m_ = nullptr;
    std::atomic<bool> subscribed_{false};
    std::mutex lock_;
    std::vector<Seen> seen_;
};

bool Is(const Seen &m, const char *type, const char *device = "") {
    return m.type == type && m.device == device;
}

// What every session must hold, message by message: seq 0 at NBIRTH and
// one more at each next message of the node (DDEATH too), and each DDATA
// only by aliases of its device's latest DBIRTH of the latest NBIRTH.
void ExpectConsistent(const QVector<Seen> &all, const QString &node) {
    int expect = -1;
    QHash<QString, QSet<uint64_t>> born;
    for (int i = 0; i < all.size(); ++i) {
        const Seen &m = all[i];
        if (m.node != node || m.type == "NDEATH" || m.type.endsWith("CMD")) continue;
        SCOPED_TRACE(QString("message %1: %2 %3").arg(i).arg(m.type, m.device).toStdString());
        EXPECT_FALSE(m.type.startsWith("undecodable"));
        if (m.type == "NBIRTH") {
            EXPECT_EQ(m.seq, 0);
            born.clear();
        } else if (expect >= 0) {
            EXPECT_EQ(m.seq, expect);
        }
        expect = (m.seq + 1) % 256;
        if (m.type == "DBIRTH") born[m.device] = m.Aliases();
        if (m.type == "DDEATH") born.remove(m.device);
        if (m.type == "DDATA") {
            EXPECT_TRUE(born.contains(m.device)) << "DDATA of a device not born";
            for (const uint64_t a : m.Aliases())
                EXPECT_TRUE(born.value(m.device).contains(a)) << "alias " << a << " is not in the DBIRTH";
        }
    }
}

class SparkplugRetag : public gatetest::InProcessGateway {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
        ASSERT_TRUE(subscriber.Start(broker.port));
        mqtt.host = "127.0.0.1";
        mqtt.port = static_cast<uint16_t>(broker.port);
        mqtt.format = MqttSettings::Format::Sparkplug;
        mqtt.groupId = "Plant";
        mqtt.edgeNodeId = "gate1";
        mqtt.clientId = "fbgate-retag-test";
        linkStations = {1, 2};
        StartGateway({"D0:2", "M0", "D10@2"});
    }
    void BeforeStart() override {
        node = std::make_unique<SparkplugNode>(*gateway, mqtt);
        node->SetNotice(
            [this](const QString &text) {
                std::lock_guard<std::mutex> lock(noticeLock);
                notices.append(text);
            },
            false);
        gateway->SetTagListener([this](const TagState &t) { node->TagChanged(t); });
        gateway->SetStationListener(
            [this](int station, bool up, const QString &) { node->StationChanged(station, up); });
        gateway->SetRetagListener([this](const QVector<int> &, const QVector<TagState> &) {
            if (holdRetag.load()) HoldRetag();
            node->TagsReplaced();
        });
        QString error;
        ASSERT_TRUE(node->Start(&error)) << error.toStdString();
    }
    void TearDown() override {
        // No listener calls the node once the exchange thread has ended.
        if (gateway) gateway->Stop();
        if (node) node->Stop();
        InProcessGateway::TearDown();
    }
    QVector<PollGroup> Groups(const QStringList &texts) {
        PollGroup group;
        group.intervalMs = 20;
        for (const QString &text : texts) {
            fbhost::Tag t;
            QString error;
            EXPECT_TRUE(fbhost::ParseTypedTag(text, &t, &error)) << error.toStdString();
            group.tags.append(t);
        }
        return {group};
    }
    void Retag(const QStringList &texts) {
        QString why;
        ASSERT_TRUE(gateway->Retag(Groups(texts), &why)) << why.toStdString();
    }
    bool Noticed(const QString &text) {
        return Becomes([&] {
            std::lock_guard<std::mutex> lock(noticeLock);
            for (const QString &n : notices)
                if (n.contains(text)) return true;
            return false;
        });
    }
    // Waits for the node's births: NBIRTH, then the DBIRTH of each device.
    int Births(int after, const QStringList &devices) {
        const int nbirth = subscriber.WaitFor(after, [](const Seen &m) { return Is(m, "NBIRTH"); });
        for (const QString &d : devices)
            if (subscriber.WaitFor(nbirth,
                                   [&](const Seen &m) { return m.type == "DBIRTH" && m.device == d; }) < 0)
                return -1;
        return nbirth;
    }

    // What the node publishes while the cache holds a new list that it has
    // not been handed yet (the exchange thread held in the listener): it
    // is woken, and must send nothing of its old metrics with the new
    // list's values.
    int Published() {
        const QString state = node->State();
        return state.section(" published", 0, 0).section(' ', -1).toInt();
    }
    void HoldRetag() {
        QThread::msleep(50); // a step the worker took before the new list, ended
        const int before = Published();
        node->StationChanged(1, true);
        QThread::msleep(150);
        heldPublished.store(Published() - before);
    }
    std::atomic<bool> holdRetag{false};
    std::atomic<int> heldPublished{-1};

    gatetest::Broker broker;
    Subscriber subscriber;
    MqttSettings mqtt;
    std::unique_ptr<SparkplugNode> node;
    std::mutex noticeLock;
    QStringList notices;
};

TEST_F(SparkplugRetag, ANewTagListIsAnnouncedByARebirthInTheSession) {
    const int first = Births(0, {"station1", "station2"});
    ASSERT_GE(first, 0);
    const QVector<Seen> before = subscriber.Messages();
    const int bdSeq = static_cast<int>(before[first].Named("bdSeq")->number);
    const int dbirth1 = subscriber.WaitFor(first, [](const Seen &m) { return Is(m, "DBIRTH", "station1"); });
    const Seen old = subscriber.Messages()[dbirth1];
    ASSERT_TRUE(old.Named("D0") && old.Named("D1") && old.Named("M0"));
    // D0 counts scans: data flows before the change.
    ASSERT_GE(subscriber.WaitFor(dbirth1, [](const Seen &m) { return Is(m, "DDATA", "station1"); }), 0);

    // M0 and station 2's only tag go, D20 comes.
    const int mark = subscriber.Messages().size();
    Retag({"D0:2", "D20"});
    const int ddeath = subscriber.WaitFor(mark, [](const Seen &m) { return Is(m, "DDEATH", "station2"); });
    ASSERT_GE(ddeath, 0) << "no DDEATH for station 2, left without tags";
    const int nbirth = subscriber.WaitFor(mark, [](const Seen &m) { return Is(m, "NBIRTH"); });
    ASSERT_GT(nbirth, ddeath) << "the DDEATH comes before the rebirth";
    const int dbirth = subscriber.WaitFor(nbirth, [](const Seen &m) { return Is(m, "DBIRTH", "station1"); });
    ASSERT_GE(dbirth, 0);
    QVector<Seen> all = subscriber.Messages();
    EXPECT_EQ(all[nbirth].seq, 0);
    EXPECT_EQ(static_cast<int>(all[nbirth].Named("bdSeq")->number), bdSeq) << "the same MQTT session";
    const Seen &fresh = all[dbirth];
    EXPECT_EQ(fresh.seq, 1);
    ASSERT_TRUE(fresh.Named("D0") && fresh.Named("D1") && fresh.Named("D20"));
    EXPECT_EQ(fresh.Named("M0"), nullptr) << "the removed tag's metric is still announced";
    EXPECT_EQ(fresh.metrics.size(), 3);
    // Metrics that stay keep their aliases; the new one takes none used before.
    EXPECT_EQ(fresh.Named("D0")->alias, old.Named("D0")->alias);
    EXPECT_EQ(fresh.Named("D1")->alias, old.Named("D1")->alias);
    EXPECT_FALSE(old.Aliases().contains(fresh.Named("D20")->alias));
    EXPECT_FALSE(before[subscriber.WaitFor(first, [](const Seen &m) { return Is(m, "DBIRTH", "station2"); })]
                     .Aliases()
                     .contains(fresh.Named("D20")->alias));

    // Data goes on with the new births' aliases only.
    const uint64_t d0 = fresh.Named("D0")->alias;
    ASSERT_GE(
        subscriber.WaitFor(
            dbirth, [&](const Seen &m) { return Is(m, "DDATA", "station1") && m.Aliases().contains(d0); }),
        0);

    // A command by the new metric's alias writes it; one by the removed
    // metric's alias reaches nothing.
    sp::Payload cmd;
    sp::Payload_Metric *w = cmd.add_metrics();
    w->set_alias(fresh.Named("D20")->alias);
    w->set_datatype(sp::UInt16);
    w->set_int_value(77);
    subscriber.Publish("spBv1.0/Plant/DCMD/gate1/station1", cmd);
    EXPECT_GE(subscriber.WaitFor(dbirth,
                                 [&](const Seen &m) {
                                     for (const Seen::Metric &x : m.metrics)
                                         if (x.alias == fresh.Named("D20")->alias && x.number == 77)
                                             return true;
                                     return false;
                                 }),
              0);
    cmd.mutable_metrics(0)->set_alias(old.Named("M0")->alias);
    cmd.mutable_metrics(0)->set_datatype(sp::Boolean);
    cmd.mutable_metrics(0)->set_boolean_value(true);
    subscriber.Publish("spBv1.0/Plant/DCMD/gate1/station1", cmd);
    EXPECT_TRUE(Noticed(": no such metric"));

    QThread::msleep(200);
    all = subscriber.Messages();
    for (int i = nbirth; i < all.size(); ++i) {
        EXPECT_NE(all[i].device, "station2") << all[i].type.toStdString() << " of station 2 after its DDEATH";
        if (all[i].type == "DDATA") {
            EXPECT_FALSE(all[i].Aliases().contains(old.Named("M0")->alias));
        }
    }
    ExpectConsistent(all, "gate1");
}

TEST_F(SparkplugRetag, NothingOfTheOldMetricsGoesOutWithTheNewListsValues) {
    ASSERT_GE(Births(0, {"station1", "station2"}), 0);
    // The old metrics' tags at other places in the new list: D0 and D1
    // would be read from D20's place, M0 from D0's.
    holdRetag.store(true);
    Retag({"D20", "D0:2"});
    EXPECT_EQ(heldPublished.load(), 0) << "data published between the cache's new list and the rebirth";
    const int rebirth = Births(0, {"station1"});
    ASSERT_GE(rebirth, 0);
    ExpectConsistent(subscriber.Messages(), "gate1");
}

// New lists one after the other while values change and the node is
// reborn: every message stays consistent with the births before it, and
// the last births are of the last list.
TEST_F(SparkplugRetag, ListsInQuickSuccessionStayConsistent) {
    ASSERT_GE(Births(0, {"station1", "station2"}), 0);
    const QStringList lists[] = {{"D0:2", "D10@2", "D30"}, {"D0", "M0:4"}, {"D0:2", "D10@2", "DRC200"}};
    for (int round = 0; round < 5; ++round)
        Retag(lists[round % 3]);
    // The last list is {"D0", "M0:4"}: station 2 dies, station 1 has D0, M0-M3.
    const int last = subscriber.WaitFor(0, [](const Seen &m) {
        return Is(m, "DBIRTH", "station1") && m.metrics.size() == 5 && m.Named("M3") && !m.Named("D1");
    });
    ASSERT_GE(last, 0);
    ASSERT_TRUE(Becomes([&] {
        const QVector<Seen> all = subscriber.Messages();
        int lastBirth = -1;
        for (int i = 0; i < all.size(); ++i)
            if (Is(all[i], "DBIRTH", "station1")) lastBirth = i;
        return lastBirth >= 0 && all[lastBirth].metrics.size() == 5 && all[lastBirth].Named("M3");
    }));
    QThread::msleep(200);
    const QVector<Seen> all = subscriber.Messages();
    int lastDeath = -1, lastBirth2 = -1;
    for (int i = 0; i < all.size(); ++i) {
        if (Is(all[i], "DDEATH", "station2")) lastDeath = i;
        if (Is(all[i], "DBIRTH", "station2")) lastBirth2 = i;
    }
    EXPECT_GT(lastDeath, lastBirth2) << "station 2 has no tag in the last list";
    ExpectConsistent(all, "gate1");
}

// New settings: the old session's NDEATH (its bdSeq), then the new node's
// births with the next bdSeq; nothing more of the old node.
TEST_F(SparkplugRetag, NewSettingsEndTheSessionAndStartTheNext) {
    const int first = Births(0, {"station1", "station2"});
    ASSERT_GE(first, 0);
    const int bdSeq = static_cast<int>(subscriber.Messages()[first].Named("bdSeq")->number);
    const int mark = subscriber.Messages().size();
    MqttSettings next = mqtt;
    next.edgeNodeId = "gate2";
    QString error;
    ASSERT_TRUE(node->Restart(next, &error)) << error.toStdString();
    const int ndeath = subscriber.WaitFor(mark, [](const Seen &m) { return m.type == "NDEATH"; });
    ASSERT_GE(ndeath, 0);
    const int nbirth = Births(mark, {"station1", "station2"});
    ASSERT_GT(nbirth, ndeath);
    QVector<Seen> all = subscriber.Messages();
    EXPECT_EQ(all[ndeath].node, "gate1");
    EXPECT_EQ(static_cast<int>(all[ndeath].Named("bdSeq")->number), bdSeq);
    EXPECT_EQ(all[nbirth].node, "gate2");
    EXPECT_EQ(all[nbirth].seq, 0);
    EXPECT_EQ(static_cast<int>(all[nbirth].Named("bdSeq")->number), (bdSeq + 1) % 256);
    ASSERT_GE(
        subscriber.WaitFor(nbirth, [](const Seen &m) { return m.node == "gate2" && m.type == "DDATA"; }), 0);
    all = subscriber.Messages();
    for (int i = ndeath + 1; i < all.size(); ++i)
        EXPECT_NE(all[i].node, "gate1") << all[i].type.toStdString() << " of the old node after its NDEATH";
    ExpectConsistent(all, "gate2");
    EXPECT_TRUE(node->State().startsWith("sparkplug Plant/gate2 ")) << node->State().toStdString();

    // Settings the client cannot start with: refused, said why; the node
    // takes the ones before again, the session after the NDEATH of gate2
    // with the bdSeq after it.
    MqttSettings bad = next;
    bad.user = "operator";
    const int refused = subscriber.Messages().size();
    EXPECT_FALSE(node->Restart(bad, &error));
    EXPECT_TRUE(error.contains("only over TLS")) << error.toStdString();
    ASSERT_TRUE(node->Restart(next, &error)) << error.toStdString();
    const int death2 = subscriber.WaitFor(refused, [](const Seen &m) { return m.type == "NDEATH"; });
    ASSERT_GE(death2, 0);
    EXPECT_EQ(static_cast<int>(subscriber.Messages()[death2].Named("bdSeq")->number), (bdSeq + 1) % 256);
    const int again = Births(death2, {"station1", "station2"});
    ASSERT_GE(again, 0);
    EXPECT_EQ(static_cast<int>(subscriber.Messages()[again].Named("bdSeq")->number), (bdSeq + 2) % 256);
    ExpectConsistent(subscriber.Messages().mid(death2), "gate2");
}

} // namespace
