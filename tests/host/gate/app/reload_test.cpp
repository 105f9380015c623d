// SIGHUP's reload, in-process: RunGate on the embedded simulator with a
// file, the file replaced by one with errors (refused with each of them,
// the gateway still serving) and then by a sound one (its tags taken up at
// once), each after the reload flag is raised; and what a reload takes up
// live and what it leaves for the next start.
#include "host/gate/app/app.h"
#include "host/gate/app/config.h"
#include "host/gate/app/reload.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace {

void Write(const QString &path, const QByteArray &text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

QString ReadAll(FILE *f) {
    fflush(f);
    rewind(f);
    QByteArray b;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.append(buf, static_cast<int>(n));
    return QString::fromUtf8(b);
}

// Waits until the log holds `text` (or 5 s pass).
bool WaitFor(FILE *log, const QString &text) {
    for (int i = 0; i < 100; ++i) {
        if (ReadAll(log).contains(text)) return true;
        QThread::msleep(50);
    }
    return false;
}

TEST(GateReload, ABadFileIsRefusedAndTheGatewayKeepsServing) {
    QTemporaryDir dir;
    const QString path = dir.filePath("gate.json");
    Write(path, R"({"driver": ")" FATEKFB_LIBRARY_PATH R"(", "poll": [{"tags": ["D0:4"]}],
                    "modbus": {"listen": "127.0.0.1:0"}})");
    FILE *out = tmpfile(), *err = tmpfile();
    ASSERT_TRUE(out && err);
    std::atomic<bool> stop{false}, reload{false};
    int status = -1;
    std::thread gate([&] { status = fbgate::RunGate({"--config", path}, out, err, &stop, &reload); });
    EXPECT_TRUE(WaitFor(err, "fbgate: serving ")) << ReadAll(err).toStdString();

    Write(path, "{\"poll\": [{\"tags\": [\"D0:4\", \"Q9\"]}],\n \"modbus\": {\"listen\": 5}}");
    reload = true;
    EXPECT_TRUE(WaitFor(err, "reload refused: 2 errors in " + path + "; the running configuration is kept"))
        << ReadAll(err).toStdString();
    const QString log = ReadAll(err);
    EXPECT_TRUE(log.contains("reload refused: " + path + ":1: poll[0].tags[1]: bad tag \"Q9\""))
        << log.toStdString();
    EXPECT_TRUE(log.contains("reload refused: " + path + ":2: modbus.listen: must be a non-empty text"))
        << log.toStdString();

    Write(path, R"({"driver": ")" FATEKFB_LIBRARY_PATH R"(", "poll": [{"tags": ["D0:8"]}],
                    "modbus": {"listen": "127.0.0.1:0"}})");
    reload = true;
    EXPECT_TRUE(WaitFor(err, "reload: " + path + ": now in effect: 1 tag in 1 poll group"))
        << ReadAll(err).toStdString();
    reload = true;
    EXPECT_TRUE(WaitFor(err, "reload: " + path + " checks out; nothing in it changed"))
        << ReadAll(err).toStdString();

    // Still serving: the exit report counts poll cycles run after both reloads.
    stop = true;
    gate.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ReadAll(err).contains("PLC answering")) << ReadAll(err).toStdString();
    fclose(out);
    fclose(err);
}

fbgate::GateConfig ConfigOf(const QByteArray &text) {
    QTemporaryDir dir;
    const QString path = dir.filePath("gate.json");
    Write(path, text);
    fbgate::GateConfig c;
    QStringList errors;
    EXPECT_TRUE(fbgate::LoadConfig(path, &c, &errors)) << errors.join("\n").toStdString();
    return c;
}

TEST(GateReloadPlan, LiveChangesAreTakenUpAndTheRestIsNamed) {
    const QByteArray base = R"({"link": {"type": "tcp", "address": "10.0.0.5"}, "poll": [{"tags": ["D0:4"]}],
        "modbus": {"listen": "127.0.0.1:1502"}, "mqtt": {"host": "broker", "prefix": "a"}})";
    const fbgate::GateConfig running = ConfigOf(base);
    const struct {
        const char *what;
        QByteArray text;
        bool tags, mapping, mqtt;
        QStringList waiting;
    } cases[] = {
        {"the same file", base, false, false, false, {}},
        {"a tag more", QByteArray(base).replace(R"(["D0:4"])", R"(["D0:4", "M0"])"), true, false, false, {}},
        {"a poll interval",
         QByteArray(base).replace(R"([{"tags")", R"([{"interval_ms": 500, "tags")"),
         true,
         false,
         false,
         {}},
        {"a tag of a station not served",
         QByteArray(base).replace(R"(["D0:4"])", R"(["D0:4@3"])"),
         false,
         false,
         false,
         {"the tags (D0:4@3 is on station 3, not served since the start)"}},
        {"a Modbus range",
         QByteArray(base).replace(R"("127.0.0.1:1502")",
                                  R"("127.0.0.1:1502", "registers": [{"address": 9000, "element": "D9"}])"),
         false,
         true,
         false,
         {}},
        {"the MQTT prefix",
         QByteArray(base).replace(R"("prefix": "a")", R"("prefix": "b")"),
         false,
         false,
         true,
         {}},
        {"the link and the listen address",
         QByteArray(base).replace("10.0.0.5", "10.0.0.6").replace("1502", "1503"),
         false,
         false,
         false,
         {"the link", "modbus.listen"}},
        {"the retries",
         QByteArray(base).replace(R"("10.0.0.5")", R"("10.0.0.5", "retries": 4)"),
         false,
         false,
         false,
         {"link.retries"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fbgate::ReloadPlan plan = fbgate::PlanReload(running, ConfigOf(c.text), {1});
        EXPECT_EQ(plan.tags, c.tags);
        EXPECT_EQ(plan.mapping, c.mapping);
        EXPECT_EQ(plan.mqtt, c.mqtt);
        EXPECT_EQ(plan.waiting, c.waiting) << plan.waiting.join(" | ").toStdString();
    }
}

TEST(GateReloadPlan, SparkplugTagsAndSettingsAreTakenUpLive) {
    const QByteArray base =
        R"({"poll": [{"tags": ["D0:4"]}], "mqtt": {"host": "broker", "format": "sparkplug",
        "group_id": "Plant", "edge_node_id": "gate1"}})";
    const fbgate::GateConfig running = ConfigOf(base);
    const struct {
        const char *what;
        QByteArray text;
        bool tags, mqtt;
        QStringList waiting;
    } cases[] = {
        {"a tag more", QByteArray(base).replace(R"(["D0:4"])", R"(["D0:4", "M0"])"), true, false, {}},
        {"the edge node id", QByteArray(base).replace("gate1", "gate2"), false, true, {}},
        {"the broker and the primary host",
         QByteArray(base).replace(R"("broker")", R"("broker2", "primary_host": "scada")"),
         false,
         true,
         {}},
        {"both",
         QByteArray(base).replace("gate1", "gate2").replace(R"(["D0:4"])", R"(["D1"])"),
         true,
         true,
         {}},
        {"to plain MQTT",
         QByteArray(base).replace(R"("format": "sparkplug",
        "group_id": "Plant", "edge_node_id": "gate1")",
                                  R"("format": "plain")"),
         false,
         false,
         {"mqtt (turned on or off, or to or from Sparkplug)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fbgate::ReloadPlan plan = fbgate::PlanReload(running, ConfigOf(c.text), {1});
        EXPECT_EQ(plan.tags, c.tags);
        EXPECT_EQ(plan.mqtt, c.mqtt);
        EXPECT_EQ(plan.waiting, c.waiting) << plan.waiting.join(" | ").toStdString();
    }
}

} // namespace
