// An fbgate gateway in-process: the driver loaded from the build tree, the
// embedded PLC (its built-in program running) as the link, a few tags
// polled every 20 ms, started and waited for until station 1 answers.
#ifndef FBGATE_TESTS_GATEWAY_FIXTURE_H
#define FBGATE_TESTS_GATEWAY_FIXTURE_H

#include "host/core/driver_api.h"
#include "host/core/link_options.h"
#include "host/core/tag_types.h"
#include "host/gate/core/gateway.h"

#include <QElapsedTimer>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>

namespace gatetest {

class InProcessGateway : public ::testing::Test {
protected:
    // Tags as the command line gives them.
    void StartGateway(const QStringList &tags) {
        QString error;
        ASSERT_TRUE(api.Load(FATEKFB_LIBRARY_PATH, &error)) << error.toStdString();
        // The embedded PLC on a 115200 baud line: a frame of 32 registers
        // takes some 15 ms.
        fbhost::LinkSpec wanted;
        wanted.serial.baud = 115200;
        link = fbhost::MakeLink(wanted, linkStations);
        ASSERT_TRUE(link->Open(&error)) << error.toStdString();
        fbgate::PollGroup group;
        group.intervalMs = 20;
        for (const QString &text : tags) {
            fbhost::Tag t;
            ASSERT_TRUE(fbhost::ParseTypedTag(text, &t, &error)) << error.toStdString();
            group.tags.append(t);
        }
        settings.groups = {group};
        gateway =
            std::make_unique<fbgate::Gateway>(api, *link, settings, clock ? *clock : fbgate::SystemClock());
        BeforeStart();
        ASSERT_TRUE(gateway->Start(&error)) << error.toStdString();
        if (!clock) {
            ASSERT_TRUE(Becomes([&] {
                return gateway->LinkState() == fbgate::StationState::Up && gateway->Stats().cycles > 2;
            }));
        }
    }
    // Listeners to set before the exchange thread runs.
    virtual void BeforeStart() {}
    void TearDown() override {
        if (gateway) gateway->Stop();
        if (link) link->Close();
    }
    static bool Becomes(const std::function<bool()> &done, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QThread::msleep(2);
        }
        return true;
    }

    fbhost::DriverApi api;
    std::set<int> linkStations{1}; // the stations the embedded PLC answers
    std::unique_ptr<fbhost::Transport> link;
    fbgate::GateSettings settings;
    // The gateway's clock; the system's when null. A test that gives one
    // moves it itself (the fixture then waits for nothing).
    const fbgate::Clock *clock = nullptr;
    std::unique_ptr<fbgate::Gateway> gateway;
};

} // namespace gatetest

#endif
