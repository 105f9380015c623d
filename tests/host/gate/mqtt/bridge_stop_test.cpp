// The MQTT client ended while the exchange thread still publishes through
// it: Stop() waits for the publishes under way and later ones send nothing.
// (The sanitizer trees see a client used after its end; here it may crash.)
#include "host/gate/app/config.h"
#include "host/gate/mqtt/mqtt_bridge.h"
#include "tests/host/gate/rig.h"

#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace fbgate;

namespace {

TEST(MqttBridgeStop, PublishesWhileStoppingEndCleanly) {
    gatetest::Broker broker;
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    GateConfig config;
    GateMode mode;
    QString path;
    ASSERT_TRUE(ParseCommandLine({"--mqtt", QString("127.0.0.1:%1").arg(broker.port), "D0:4"}, &config, &mode,
                                 &path, &error))
        << error.toStdString();
    fbhost::DriverApi api;
    ASSERT_TRUE(api.Load(FATEKFB_LIBRARY_PATH, &error)) << error.toStdString();
    std::unique_ptr<fbhost::Transport> link = fbhost::MakeLink(config.link, {1});
    Gateway gateway(api, *link, config.gate); // not started: the test plays the exchange thread
    for (int round = 0; round < 2; ++round) {
        MqttBridge bridge(gateway, config.mqttSettings);
        ASSERT_TRUE(bridge.Start(&error)) << error.toStdString();
        QElapsedTimer t;
        t.start();
        while (!bridge.Connected() && t.elapsed() < 5000)
            QThread::msleep(10);
        ASSERT_TRUE(bridge.Connected());
        std::atomic<bool> done{false};
        std::thread exchange([&] {
            TagState s = gateway.TagAt(0);
            s.quality = Quality::Good;
            s.goodAtMs = 1;
            for (uint32_t v = 0; !done.load(); ++v) {
                s.values[0] = v;
                bridge.TagChanged(s);
                bridge.StationChanged(1, v % 2);
            }
        });
        QThread::msleep(50);
        bridge.Stop();
        done.store(true);
        exchange.join();
        EXPECT_FALSE(bridge.Connected());
    }
}

} // namespace
