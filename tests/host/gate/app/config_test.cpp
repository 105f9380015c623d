// fbgate's configuration: the command line, the JSON file with every
// error reported by line and field, and a password that is never shown.
#include "host/gate/app/config.h"
#include "tests/host/gate/rig.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace gatetest;
using fbgate::GateConfig;
using fbgate::GateMode;

namespace {

TEST(GateConfig, JsonLinesNameTheLineOfEveryField) {
    const QByteArray text = "{\n"
                            "  \"link\": {\"type\": \"tcp\",\n"
                            "           \"address\": \"x:1\"},\n"
                            "  \"poll\": [\n"
                            "    {\"tags\": [\"D0\",\n"
                            "              \"M0:8\"]}\n"
                            "  ]\n"
                            "}\n";
    const QHash<QString, int> lines = fbgate::JsonLines(text);
    EXPECT_EQ(lines.value("link"), 2);
    EXPECT_EQ(lines.value("link.type"), 2);
    EXPECT_EQ(lines.value("link.address"), 3);
    EXPECT_EQ(lines.value("poll[0]"), 5);
    EXPECT_EQ(lines.value("poll[0].tags[0]"), 5);
    EXPECT_EQ(lines.value("poll[0].tags[1]"), 6);
}

// Each bad file gives these errors, in this order.
TEST(GateConfig, EveryErrorWithItsLineAndField) {
    const struct {
        const char *what;
        const char *json;
        QStringList errors;
    } cases[] = {
        {"not JSON", "{\n  \"link\": {\"type\": \"tcp\",,}\n}", {":2: (file): not valid JSON"}},
        {"not an object", "[1]", {":1: (file): must be a JSON object"}},
        {"nothing served", "{\"poll\": [{\"tags\": [\"D0\"]}]}", {":1: (file): serves nothing"}},
        {"unknown fields and a bad link",
         "{\n \"modbus\": {},\n \"linc\": 1,\n \"link\": {\"type\": \"tcp\",\n   \"baud\": \"fast\"}\n}",
         {":3: linc: unknown field", ":4: link: a tcp link needs \"address\"",
          ":5: link.baud: must be a whole number"}},
        {"bad tags",
         "{\"modbus\": {},\n \"poll\": [{\"interval_ms\": -1,\n  \"tags\": [\"D0\", \"Q5\",\n   7]}]}",
         {":2: poll[0].interval_ms: must be a whole number", ":3: poll[0].tags[1]: bad tag \"Q5\"",
          ":4: poll[0].tags[2]: must be a tag text"}},
        {"bad mapping",
         "{\"modbus\": {\"listen\": \"nowhere\",\n"
         "  \"coils\": [{\"address\": 5, \"element\": \"D0\"}],\n"
         "  \"registers\": [{\"address\": 70000, \"element\": \"D0\"},\n"
         "                {\"address\": 100, \"element\": \"D0\", \"count\": 10},\n"
         "                {\"address\": 105, \"element\": \"R0\"},\n"
         "                {\"element\": \"DRC250\", \"count\": 10}],\n"
         "  \"units\": {\"300\": 1, \"2\": 0}}}",
         {":1: modbus.listen: must be [ADDRESS:]PORT", ":2: modbus.coils[0].element: coils map points",
          ":3: modbus.registers[0].address: must be a whole number from 0 to 65535",
          ":5: modbus.registers[2]: register addresses 105 to 105 overlap another range (100 to 109)",
          ":6: modbus.registers[3]: needs \"address\"",
          ":7: modbus.units.2: must be a whole number from 1 to 254",
          ":7: modbus.units.300: the key must be a unit id"}},
        {"across R's gap",
         "{\"modbus\": {\"registers\": [{\"address\": 20000, \"element\": \"R4160\", \"count\": 20}]},\n"
         " \"poll\": [{\"tags\": [\"R4166:3\"]}]}",
         {":1: modbus.registers[0].count: R4160 to R4179 is not inside one region of R (R0-R4167, "
          "R5000-R8071): "
          "the PLC has no R4168-R4999",
          ":2: poll[0].tags[0]: bad tag \"R4166:3\": R4166 to R4168 is not inside one region of R"}},
        {"bad mqtt",
         "{\"mqtt\": {\"prefix\": \"a/#\",\n \"password_env\": \"FBGATE_TEST_NO_SUCH_VARIABLE\",\n \"port\": "
         "0}}",
         {":1: mqtt: needs \"host\"", ":1: mqtt.prefix: must not hold + or #",
          ":1: mqtt: a password needs \"user\"", ":1: poll: MQTT publishes polled tags",
          ":2: mqtt.password_env: the environment has no FBGATE_TEST_NO_SUCH_VARIABLE",
          ":3: mqtt.port: must be a whole number from 1 to 65535"}},
        {"bad typed tags",
         "{\"modbus\": {},\n \"poll\": [{\"tags\": [\"D0/f64\",\n  {\"tag\": \"D1/s16\", \"scale\": 0},\n"
         "  {\"tag\": \"D2.1\", \"scale\": 2},\n  {\"tag\": \"D3\", \"units\": \"V\"},\n  {\"scale\": 1}]}]}",
         {":2: poll[0].tags[0]: bad tag \"D0/f64\": unknown type", ":3: poll[0].tags[1].scale: must not be 0",
          ":4: poll[0].tags[2]: scale, offset and deadband apply to numbers",
          ":5: poll[0].tags[3].units: unknown field", ":6: poll[0].tags[4]: needs \"tag\""}},
        {"bad formats",
         "{\"modbus\": {\"registers\": [{\"address\": 59990, \"element\": \"D0\", \"count\": 20}]},\n"
         " \"mqtt\": {\"host\": \"h\", \"format\": \"xml\", \"group_id\": \"G\"}}",
         {":1: modbus.registers[0]: register addresses 60000 to 60611 are the gateway's diagnostics",
          ":2: mqtt.format: \"xml\" is not plain, json or sparkplug",
          ":2: mqtt.group_id: applies to \"format\": \"sparkplug\" only"}},
        {"sparkplug without ids",
         "{\"poll\": [{\"tags\": [\"D0\"]}],\n \"mqtt\": {\"host\": \"h\", \"format\": \"sparkplug\",\n"
         "  \"edge_node_id\": \"a/b\"}}",
         {":2: mqtt: Sparkplug needs \"group_id\" and \"edge_node_id\"",
          ":3: mqtt.edge_node_id: must not be empty nor hold / + #"}},
        {"bad web side and history",
         "{\"http\": {\"listen\": \"x:y\",\n \"write_token_file\": \"/no/such/token\", \"tls\": true},\n"
         " \"history\": {\"retention_days\": 0},\n \"poll\": [{\"tags\": [\"D0\"], \"deadband\": -1}]}",
         {":1: http.listen: must be [ADDRESS:]PORT", ":2: http.tls: unknown field",
          ":2: http.write_token_file: cannot read /no/such/token", ":3: history: needs \"file\"",
          ":3: history.retention_days: must be a whole number from 1 to 36500",
          ":4: poll[0].deadband: must be a number from 0"}},
        {"the UInt32 field outside Sparkplug",
         "{\"poll\": [{\"tags\": [\"D0\"]}],\n \"mqtt\": {\"host\": \"h\", \"sparkplug_uint32\": "
         "\"long_value\"}}",
         {":2: mqtt.sparkplug_uint32: applies to \"format\": \"sparkplug\" only"}},
        {"bad named tokens and host names",
         "{\"poll\": [{\"tags\": [\"D0\"]}], \"http\": {\"hosts\": [\"a b\"],\n"
         " \"tokens\": {\"op\": \"/no/such/token\",\n \"scada\": {\"file\": \"/no/such\", \"access\": "
         "\"all\"},\n"
         " \"x y\": \"f\", \"ro\": 5}}}",
         {":1: http.hosts[0]: must be a host name", ":2: http.tokens.op: cannot read /no/such/token",
          ":3: http.tokens.scada.access: must be \"read-write\" or \"read-only\"",
          ":3: http.tokens.scada: cannot read /no/such", ":4: http.tokens.ro: must be a token file",
          ":4: http.tokens.x y: a token's name is 1 to 32"}},
    };
    QTemporaryDir dir;
    for (const auto &c : cases) {
        const QString path = WriteFile(dir, "gate.json", c.json);
        GateConfig config;
        QStringList errors;
        EXPECT_FALSE(fbgate::LoadConfig(path, &config, &errors)) << c.what;
        ASSERT_EQ(errors.size(), c.errors.size()) << c.what << ":\n" << errors.join('\n').toStdString();
        for (int i = 0; i < errors.size(); ++i) {
            EXPECT_TRUE(errors[i].startsWith(path + c.errors[i]))
                << c.what << ": " << errors[i].toStdString() << "\nexpected " << c.errors[i].toStdString();
        }
    }
}

TEST(GateConfig, ACompleteFile) {
    QTemporaryDir dir;
    const QString secret = WriteFile(dir, "secret", "s3cr3t-word\n");
    const QString token = WriteFile(dir, "token", "wr1te-t0ken\n");
    const QString path = WriteFile(dir, "gate.json",
                                   QString(R"({
        "link": {"type": "serial", "device": "/dev/ttyS1", "baud": 38400, "parity": "none", "data_bits": 8,
                 "retries": 3, "max_units": 16, "station": 2},
        "poll": [{"interval_ms": 200, "tags": ["D0:4", "M0:16@3",
                  {"tag": "D10/s16", "scale": 0.1, "offset": -40, "unit": "degC", "deadband": 0.5}]},
                 {"interval_ms": 5000, "tags": ["R100"]}],
        "modbus": {"listen": "0.0.0.0:502", "units": {"1": 2, "255": 3}, "default_mapping": false,
                   "coils": [{"address": 0, "element": "M100", "count": 8}],
                   "registers": [{"address": 10, "element": "DRC200", "count": 2, "writable": false}]},
        "mqtt": {"host": "broker", "port": 8883, "client_id": "line-4", "prefix": "plant/line4",
                 "user": "gate", "password_file": "%1", "republish_s": 60,
                 "allow_plain_password": true, "format": "json", "per_element": true},
        "http": {"listen": "0.0.0.0:8081", "write_token_file": "%2"},
        "history": {"file": "/var/lib/fbgate/h.db", "retention_days": 7}
    })")
                                       .arg(secret, token)
                                       .toUtf8());
    GateConfig c;
    QStringList errors;
    ASSERT_TRUE(fbgate::LoadConfig(path, &c, &errors)) << errors.join('\n').toStdString();
    EXPECT_EQ(c.link.kind, fbgate::LinkKind::Serial);
    EXPECT_EQ(c.link.serial.baud, 38400);
    EXPECT_EQ(c.link.serial.parity, 'N');
    EXPECT_EQ(c.gate.retryLimit, 3);
    EXPECT_EQ(c.gate.maxUnitsPerFrame, 16);
    EXPECT_EQ(c.gate.defaultStation, 2);
    ASSERT_EQ(c.gate.groups.size(), 2);
    EXPECT_EQ(c.gate.groups[0].intervalMs, 200);
    EXPECT_EQ(c.gate.groups[0].tags[1].station, 3);
    EXPECT_EQ(c.modbusSettings.host, "0.0.0.0");
    EXPECT_EQ(c.modbusSettings.port, 502);
    EXPECT_EQ(c.modbusSettings.units.value(255), 3);
    ASSERT_EQ(c.mapping.Ranges().size(), 2);
    EXPECT_EQ(c.mapping.Ranges()[1].count, 4); // two counters, two registers each
    EXPECT_FALSE(c.mapping.Ranges()[1].writable);
    EXPECT_EQ(c.mqttSettings.prefix, "plant/line4");
    EXPECT_EQ(c.mqttSettings.password, "s3cr3t-word");
    EXPECT_EQ(c.mqttSettings.republishS, 60);
    EXPECT_EQ(c.mqttSettings.format, fbgate::MqttSettings::Format::Json);
    EXPECT_TRUE(c.mqttSettings.perElement);
    const fbhost::TagType &y = c.gate.groups[0].tags[2].type;
    EXPECT_EQ(y.kind, fbhost::ValueKind::S16);
    EXPECT_EQ(y.scale, 0.1);
    EXPECT_EQ(y.offset, -40);
    EXPECT_EQ(y.unit, "degC");
    EXPECT_EQ(y.deadband, 0.5);
    EXPECT_TRUE(c.http);
    EXPECT_EQ(c.httpSettings.host, "0.0.0.0");
    EXPECT_EQ(c.httpSettings.port, 8081);
    EXPECT_EQ(c.httpSettings.token, "wr1te-t0ken");
    EXPECT_EQ(c.historySettings.path, "/var/lib/fbgate/h.db");
    EXPECT_EQ(c.historySettings.retentionDays, 7);
}

TEST(GateConfig, CommandLine) {
    const struct {
        QStringList args;
        const char *error; // empty: accepted
    } cases[] = {
        {{"--tcp", "127.0.0.1:5500", "--modbus", "127.0.0.1:1502", "--mqtt", "127.0.0.1:1883", "D100:3",
          "M0:8"},
         ""},
        {{"D0"}, ""},
        {{}, "nothing to serve"},
        {{"--tcp", "a:1", "--udp", "b:2", "D0"}, "only one of --port, --tcp and --udp"},
        {{"--modbus", "x:y", "D0"}, "--modbus: \"x:y\" is not"},
        {{"--retries", "101", "D0"}, "--retries: \"101\" is not a number from 0 to 100"},
        {{"--config", "a.json", "D0"}, "tags cannot be given with a configuration file"},
        {{"--config", "a.json", "--tcp", "h:1"}, "--tcp cannot be given with a configuration file"},
        {{"--bogus", "D0"}, "Unknown option 'bogus'"},
        {{"DRC199"}, "bad tag \"DRC199\""},
        {{"D100:2/f32", "D10.3", "D500:4/str-lb"}, ""},
        {{"M0/f32"}, "points (X Y M S T C) are single bits"},
        {{"--mqtt", "h", "--mqtt-format", "xml", "D0"},
         "--mqtt-format: \"xml\" is not plain, json or sparkplug"},
        {{"--mqtt", "h", "--sparkplug", "G", "D0"}, "--sparkplug: \"G\" is not GROUP/NODE"},
        {{"--mqtt", "h", "--mqtt-format", "sparkplug", "D0"}, "needs --sparkplug GROUP/NODE"},
        {{"--mqtt", "h", "--sparkplug", "G/N", "--per-element", "D0"}, "Sparkplug has a metric per value"},
        {{"--mqtt-format", "json", "D0"}, "need --mqtt HOST"},
        {{"--http", "127.0.0.1:x", "D0"}, "--http: \"127.0.0.1:x\" is not [ADDR:]PORT"},
        {{"--history", "h.db", "--retention-days", "0", "D0"}, "--retention-days: \"0\" is not a number"},
        {{"--config", "a.json", "--http", "8080"}, "--http cannot be given with a configuration file"},
    };
    for (const auto &c : cases) {
        GateConfig config;
        GateMode mode;
        QString path, error;
        const bool ok = fbgate::ParseCommandLine(c.args, &config, &mode, &path, &error);
        EXPECT_EQ(ok, QString(c.error).isEmpty())
            << c.args.join(' ').toStdString() << ": " << error.toStdString();
        EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
    }
    GateConfig config;
    GateMode mode;
    QString path, error;
    ASSERT_TRUE(fbgate::ParseCommandLine({"--tcp", "127.0.0.1:5500", "--mqtt", "h", "D100:3@2", "M0:8"},
                                         &config, &mode, &path, &error));
    EXPECT_FALSE(config.modbus); // MQTT alone was asked for
    EXPECT_EQ(config.mqttSettings.port, 1883);
    EXPECT_EQ(config.link.port, 5500);
    ASSERT_TRUE(fbgate::ParseCommandLine({"D0"}, &config, &mode, &path, &error));
    EXPECT_TRUE(config.modbus); // no front end named: Modbus on the loopback
    EXPECT_EQ(config.modbusSettings.host, "127.0.0.1");
    EXPECT_EQ(config.modbusSettings.port, 1502);
    EXPECT_EQ(config.link.kind, fbgate::LinkKind::Sim);
    ASSERT_TRUE(fbgate::ParseCommandLine({"--mqtt", "h", "--sparkplug", "Plant/gate1", "D100:2/f32"}, &config,
                                         &mode, &path, &error));
    EXPECT_EQ(config.mqttSettings.format, fbgate::MqttSettings::Format::Sparkplug);
    EXPECT_EQ(config.mqttSettings.groupId, "Plant");
    EXPECT_EQ(config.mqttSettings.edgeNodeId, "gate1");
    EXPECT_EQ(config.gate.groups[0].tags[0].count, 4); // two floats, four registers
    ASSERT_TRUE(fbgate::ParseCommandLine({"--http", "8080", "--history", "h.db", "D0"}, &config, &mode, &path,
                                         &error));
    EXPECT_FALSE(config.modbus); // the web side alone was asked for
    EXPECT_TRUE(config.http);
    EXPECT_EQ(config.httpSettings.host, "127.0.0.1"); // the loopback unless an address is given
    EXPECT_EQ(config.httpSettings.port, 8080);
    EXPECT_EQ(config.historySettings.path, "h.db");
    EXPECT_EQ(config.historySettings.retentionDays, 30);
}

// A value that one of the two ways of configuring takes, the other takes
// too: the topic prefix through the file and through --prefix.
TEST(GateConfig, FileAndCommandLineAgreeOnThePrefix) {
    const struct {
        const char *prefix;
        bool ok;
    } cases[] = {
        {"fatek", true},  {"plant/line4", true}, {"fatek/", false}, {"a/#", false},
        {"a/+/b", false}, {"", false},           {"/lead", true},
    };
    QTemporaryDir dir;
    for (const auto &c : cases) {
        GateConfig fromArgs;
        GateMode mode;
        QString path, error;
        const bool args = fbgate::ParseCommandLine({"--mqtt", "h", "--prefix", c.prefix, "D0"}, &fromArgs,
                                                   &mode, &path, &error);
        EXPECT_EQ(args, c.ok) << "--prefix \"" << c.prefix << "\": " << error.toStdString();
        const QString file =
            WriteFile(dir, "prefix.json",
                      QString(R"({"mqtt": {"host": "h", "prefix": "%1"}, "poll": [{"tags": ["D0"]}]})")
                          .arg(c.prefix)
                          .toUtf8());
        GateConfig fromFile;
        QStringList errors;
        const bool loaded = fbgate::LoadConfig(file, &fromFile, &errors);
        EXPECT_EQ(loaded, c.ok) << "\"prefix\": \"" << c.prefix << "\": " << errors.join("; ").toStdString();
        if (args && loaded) {
            EXPECT_EQ(fromArgs.mqttSettings.prefix, fromFile.mqttSettings.prefix);
        }
    }
}

TEST(GateCheck, ExitStatusAndMessages) {
    QTemporaryDir dir;
    const QString good =
        WriteFile(dir, "good.json", R"({"poll": [{"tags": ["D0:4"]}], "modbus": {"listen": "127.0.0.1:0"}})");
    const QString bad = WriteFile(dir, "bad.json", "{\n\"modbus\": {\"listen\": 5}}");
    const QString unreadable = WriteFile(dir, "unreadable.json", "{}");
    QFile::setPermissions(unreadable, QFileDevice::Permissions());
    struct {
        QString file;
        int exit;
        QString out, err;
    } cases[] = {
        {good, 0,
         good + ": modbus.listen 127.0.0.1:0: a free port is picked at start\n" + good +
             ": ok: 1 tag in 1 poll group, 12 Modbus ranges\n",
         ""},
        {bad, 2, "", bad + ":2: modbus.listen: must be a non-empty text\nfbgate: 1 error in " + bad + "\n"},
        {dir.filePath("missing.json"), 2, "", dir.filePath("missing.json") + ": cannot read"},
    };
    for (const auto &c : cases) {
        const ToolRun r = RunTool(FBGATE_PATH, {"--check", c.file});
        EXPECT_EQ(r.exitCode, c.exit) << c.file.toStdString() << r.err.toStdString();
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(c.err.isEmpty() || r.err.startsWith(c.err))
            << r.err.toStdString() << "\nexpected " << c.err.toStdString();
    }
    // Root reads any file; everyone else is refused one without permissions.
    if (getuid() != 0) {
        const ToolRun r = RunTool(FBGATE_PATH, {"--check", unreadable});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains("cannot read")) << r.err.toStdString();
    }
}

TEST(GateCheck, ThePasswordIsNeverShown) {
    // Read from the environment, used to log in, never printed: not by
    // --check, not in the log of a run with -v and its status reports.
    QTemporaryDir dir;
    Broker broker;
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    const QString path = WriteFile(dir, "gate.json",
                                   QString(R"({
        "poll": [{"tags": ["D0"]}],
        "mqtt": {"host": "127.0.0.1", "port": %1, "user": "gate", "password_env": "FBGATE_TEST_PASSWORD",
                 "allow_plain_password": true}
    })")
                                       .arg(broker.port)
                                       .toUtf8());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FBGATE_TEST_PASSWORD", "pa55-w0rd-xyz");
    QProcess check;
    check.setProcessEnvironment(env);
    check.start(FBGATE_PATH, {"--check", path});
    ASSERT_TRUE(check.waitForFinished(10000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
    EXPECT_FALSE((check.readAllStandardOutput() + check.readAllStandardError()).contains("pa55"));

    QProcess run;
    run.setProcessEnvironment(env);
    run.start(FBGATE_PATH, {"--driver", FATEKFB_LIBRARY_PATH, "--config", path, "-v", "--status", "1"});
    ASSERT_TRUE(run.waitForStarted(5000));
    QThread::msleep(1500);
    run.terminate();
    ASSERT_TRUE(run.waitForFinished(10000));
    const QByteArray all = run.readAllStandardOutput() + run.readAllStandardError();
    EXPECT_TRUE(all.contains("mqtt: connected")) << all.toStdString();
    EXPECT_FALSE(all.contains("pa55")) << all.toStdString();
}

} // namespace
