// fbgate --check against what a plant's files get wrong: a field given
// twice, a tag listed twice, a password that would travel in clear, and
// tags that overlap (allowed, and noted).
#include "host/gate/app/config.h"
#include "tests/host/gate/rig.h"

#include <QHostInfo>
#include <gtest/gtest.h>

using namespace gatetest;

namespace {

TEST(PlantConfig, DuplicatesAndPlainPasswordsAreErrors) {
    const struct {
        const char *what;
        const char *json;
        QStringList errors;
    } cases[] = {
        {"a key twice",
         "{\"modbus\": {\"listen\": \"127.0.0.1:0\"},\n \"poll\": [{\"tags\": [\"D0\"]}],\n \"modbus\": "
         "{\"max_clients\": 2}}",
         {":3: modbus: given twice (first on line 1)"}},
        {"a nested key twice",
         "{\"modbus\": {\"listen\": \"1502\",\n \"listen\": \"1503\"}}",
         {":2: modbus.listen: given twice (first on line 1)"}},
        {"a tag twice, also in another group and by its station",
         "{\"modbus\": {\"listen\": \"127.0.0.1:0\"},\n \"poll\": [{\"tags\": [\"D0:4\",\n   \"D0:4\"]},\n"
         "  {\"interval_ms\": 500, \"tags\": [\"D0:4@1\", \"D0:4@2\"]}]}",
         {":3: poll[0].tags[1]: D0:4 is listed twice (also poll[0].tags[0])",
          ":4: poll[1].tags[0]: D0:4@1 is listed twice (also poll[0].tags[0])"}},
        {"a user without TLS",
         "{\"poll\": [{\"tags\": [\"D0\"]}],\n \"mqtt\": {\"host\": \"h\", \"user\": \"u\"}}",
         {":2: mqtt.user: a user and password go only over TLS"}},
        {"a client certificate without a CA",
         "{\"poll\": [{\"tags\": [\"D0\"]}],\n \"mqtt\": {\"host\": \"h\",\n"
         "  \"cert_file\": \"/etc/hostname\", \"key_file\": \"/etc/hostname\"}}",
         {":2: mqtt: a client certificate needs ca_file"}},
        {"neither front end, no tags", "{\"link\": {}}", {":1: (file): serves nothing"}},
    };
    QTemporaryDir dir;
    for (const auto &c : cases) {
        const QString path = WriteFile(dir, "gate.json", c.json);
        fbgate::GateConfig config;
        QStringList errors;
        EXPECT_FALSE(fbgate::LoadConfig(path, &config, &errors)) << c.what;
        ASSERT_EQ(errors.size(), c.errors.size()) << c.what << ":\n" << errors.join('\n').toStdString();
        for (int i = 0; i < errors.size(); ++i)
            EXPECT_TRUE(errors[i].startsWith(path + c.errors[i]))
                << c.what << ": " << errors[i].toStdString() << "\nexpected " << c.errors[i].toStdString();
    }
}

TEST(PlantConfig, OverlappingTagsAreNoted) {
    QTemporaryDir dir;
    const QString path =
        WriteFile(dir, "gate.json",
                  "{\"modbus\": {\"listen\": \"127.0.0.1:0\"},\n \"poll\": [{\"tags\": [\"D0:4\",\n   "
                  "\"D2:4\", \"D2:4@2\"]}],\n"
                  " \"mqtt\": {\"host\": \"h\", \"user\": \"u\", \"allow_plain_password\": true}}");
    const ToolRun r = RunTool(FBGATE_PATH, {"--check", path});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out,
              path + ":3: poll[0].tags[1]: note: D2:4 overlaps D0:4 (poll[0].tags[0]); both are polled\n" +
                  path + ": modbus.listen 127.0.0.1:0: a free port is picked at start\n" + path +
                  ": ok: 3 tags in 1 poll group, 12 Modbus ranges, MQTT h:1883 as client id fbgate-" +
                  QHostInfo::localHostName() + "-fatek\n");
}

TEST(PlantConfig, TheOldSharedClientIdIsWarnedOf) {
    QTemporaryDir dir;
    const QString path = WriteFile(
        dir, "gate.json", R"({"poll": [{"tags": ["D0"]}], "mqtt": {"host": "h", "client_id": "fbgate"}})");
    const ToolRun r = RunTool(FBGATE_PATH, {"--check", path});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(
        r.out.contains("as client id fbgate\nwarning: mqtt.client_id \"fbgate\" is what every gateway"))
        << r.out.toStdString();
}

} // namespace
