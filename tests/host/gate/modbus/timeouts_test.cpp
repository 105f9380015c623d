// The Modbus server's idle and frame timeouts in-process, on a clock the
// test moves: a connection stays open until the clock passes the timeout,
// however long the test takes in real time, and closes once it has.
#include "host/core/driver_api.h"
#include "host/core/link_options.h"
#include "host/gate/modbus/modbus_server.h"

#include <QElapsedTimer>
#include <QThread>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace fbgate;

namespace {

class ModbusTimeouts : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(api.Load(FATEKFB_LIBRARY_PATH, &error)) << error.toStdString();
        link = fbhost::MakeLink(fbhost::LinkSpec{}, {1});
        gateway = std::make_unique<Gateway>(api, *link, GateSettings{}, clock);
        ModbusSettings s;
        s.port = 0;
        s.idleTimeoutS = 60;
        s.frameTimeoutMs = 5000;
        server = std::make_unique<ModbusServer>(*gateway, Mapping::Default(), s, clock);
        ASSERT_TRUE(server->Start(&error)) << error.toStdString();
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server->Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // The server has taken the connection once it counts it.
        QElapsedTimer t;
        t.start();
        while (server->Clients().isEmpty() && t.elapsed() < 5000)
            QThread::msleep(1);
        ASSERT_EQ(server->Clients().size(), 1);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
        if (server) server->Stop();
    }
    // True when the server has closed the connection within `ms` of real time.
    bool Closed(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    // Moves the clock on by stepMs until the server closes the connection;
    // the clock's time then, or -1.
    int64_t AdvanceUntilClosed(int64_t stepMs) {
        for (int i = 0; i < 200; ++i) {
            clock.Advance(stepMs);
            if (Closed(20)) return clock.SteadyMs();
        }
        return -1;
    }

    ManualClock clock;
    fbhost::DriverApi api;
    std::unique_ptr<fbhost::Transport> link;
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<ModbusServer> server;
    int fd = -1;
};

TEST_F(ModbusTimeouts, AnIdleClientIsClosedWhenTheClockPassesTheIdleTimeout) {
    clock.Advance(59 * 1000);
    EXPECT_FALSE(Closed(100)) << "closed before the idle timeout";
    const int64_t closedAt = AdvanceUntilClosed(1000);
    EXPECT_GE(closedAt, 60 * 1000);
    EXPECT_LE(closedAt, 65 * 1000) << "still open after the idle timeout";
}

TEST_F(ModbusTimeouts, AFrameNotCompleteInTimeEndsTheConnection) {
    const uint8_t part[] = {0, 1, 0, 0, 0, 6, 1, 3}; // FC3's header; four bytes to come
    ASSERT_EQ(::send(fd, part, sizeof part, 0), static_cast<ssize_t>(sizeof part));
    QThread::msleep(20);
    clock.Advance(4999);
    EXPECT_FALSE(Closed(100)) << "closed before the frame timeout";
    // The frame's time runs from its first byte's arrival, which the
    // server's thread may see a little after the test's first move.
    const int64_t closedAt = AdvanceUntilClosed(100);
    EXPECT_GE(closedAt, 5000);
    EXPECT_LE(closedAt, 10100) << "still open after the frame timeout";
    EXPECT_LT(closedAt, 60 * 1000) << "closed by the idle timeout, not the frame's";
}

} // namespace
