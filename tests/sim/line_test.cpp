// The serial line model: character times, turnaround, one RS-485 pair for
// every station, echo and lost bytes, on a clock the test moves; then the
// paced servers against the wall clock, whose rate must be the baud's.
#include "../support/frames.h"
#include "fbsim.h"
#include "line.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using fbsim::LineModel;
using fbsim::LineSettings;
using testframes::Fatek;

namespace {

const QByteArray Status = Fatek("0140C7");             // 8 characters
const QByteArray StatusReply = Fatek("0140000000017"); // 15 characters
const QByteArray Status2 = Fatek("0240C8");            // station 2
const QByteArray Status2Reply = Fatek("0240000000018");

LineSettings Line(int baud, const char *format = "7E1") {
    LineSettings l;
    l.baud = baud;
    EXPECT_TRUE(fbsim::ParseLineFormat(QString::fromLatin1(format), &l));
    return l;
}

// Everything the stations receive by `now`, with the time of the last byte.
QByteArray Received(LineModel &m, double now, double *lastAt = nullptr) {
    QByteArray got;
    char b;
    double at;
    while (m.NextReceived(now, &b, &at)) {
        got.append(b);
        if (lastAt) *lastAt = at;
    }
    return got;
}

QByteArray Due(LineModel &m, double now) {
    QByteArray out;
    m.TakeDue(now, &out);
    return out;
}

TEST(LineModel, CharacterTimes) {
    struct Case {
        int baud;
        const char *format;
        double charMs;
    };
    for (const Case &c :
         {Case{9600, "7E1", 10.0 / 9.6}, Case{9600, "8N1", 10.0 / 9.6}, Case{9600, "8E1", 11.0 / 9.6},
          Case{1200, "7E2", 11.0 / 1.2}, Case{115200, "8N1", 10.0 / 115.2}}) {
        LineModel m(Line(c.baud, c.format));
        EXPECT_NEAR(m.CharMs(), c.charMs, 1e-9) << c.baud << " " << c.format;
    }
}

TEST(LineModel, RequestTakenAsItArrivesReplyAfterTurnaround) {
    LineModel m(Line(9600)); // 1.0417 ms a character
    const double c = 10.0 / 9.6, e = 1e-6;
    m.Arrive(Status.constData(), Status.size(), 100.0);
    // Character i has arrived once its i + 1 character times have passed.
    EXPECT_TRUE(Received(m, 100.0 + c - e).isEmpty());
    EXPECT_EQ(Received(m, 100.0 + c + e), Status.left(1));
    double end = 0;
    EXPECT_EQ(Received(m, 100.0 + 7 * c + e, &end), Status.mid(1, 6));
    EXPECT_TRUE(Received(m, 100.0 + 8 * c - e).isEmpty());
    EXPECT_EQ(Received(m, 100.0 + 8 * c + e, &end), Status.right(1));
    EXPECT_NEAR(end, 100.0 + 8 * c, e);
    m.Reply(StatusReply, end);
    // Turnaround 2 ms, then 15 characters one after another.
    EXPECT_TRUE(Due(m, end + 2.0 + c - e).isEmpty());
    EXPECT_EQ(Due(m, end + 2.0 + c + e), StatusReply.left(1));
    EXPECT_EQ(Due(m, end + 2.0 + 14 * c + e), StatusReply.mid(1, 13));
    EXPECT_NEAR(m.NextDueMs(), end + 2.0 + 15 * c, e);
    EXPECT_EQ(Due(m, end + 2.0 + 15 * c + e), StatusReply.right(1));
    EXPECT_EQ(m.NextDueMs(), -1);
    EXPECT_NEAR(m.FreeAtMs(), end + 2.0 + 15 * c, e);
}

TEST(LineModel, OnePairOneTalkerAtATime) {
    LineSettings l = Line(19200, "8N1");
    l.turnaroundMs = 1.0;
    LineModel m(l);
    const double c = 10.0 / 19.2;
    // Two requests written at once go out one after the other.
    QByteArray both = Status + Status2;
    m.Arrive(both.constData(), both.size(), 0.0);
    double end1 = 0;
    EXPECT_EQ(Received(m, 8 * c, &end1), Status);
    // Station 1 would answer 1 ms after its request, but station 2's
    // request is still on the line: the reply waits for the line.
    m.Reply(StatusReply, end1);
    double end2 = 0;
    EXPECT_EQ(Received(m, 16 * c, &end2), Status2);
    EXPECT_NEAR(end2, 16 * c, 1e-9);
    m.Reply(Status2Reply, end2);
    const double first = 16 * c + 15 * c; // station 1's reply right after the line frees
    EXPECT_EQ(Due(m, first + 1e-6), StatusReply);
    // Station 2's turnaround has passed by then: it talks once the line is quiet.
    EXPECT_TRUE(Due(m, first + 15 * c - 1e-6).size() == 14);
    EXPECT_EQ(Due(m, first + 15 * c + 1e-6), Status2Reply.right(1));
    // A host byte sent while a reply is on the line waits for it too.
    m.Reply(StatusReply, 1000.0);
    m.Arrive(Status.constData(), 1, 1001.5);
    double at = 0;
    Received(m, 2000.0, &at);
    EXPECT_NEAR(at, 1001.0 + 15 * c + c, 1e-9);
}

TEST(LineModel, EchoComesBackAsEachCharacterGoesOut) {
    LineSettings l = Line(9600);
    l.echo = true;
    LineModel m(l);
    const double c = 10.0 / 9.6;
    m.Arrive(Status.constData(), Status.size(), 0.0);
    EXPECT_EQ(Due(m, 3 * c), Status.left(3));
    double end = 0;
    Received(m, 8 * c, &end);
    m.Reply(StatusReply, end);
    EXPECT_EQ(Due(m, 8 * c + 2.0 + 15 * c + 1e-6), Status.mid(3) + StatusReply);
}

TEST(LineModel, LostBytesTakeTheirTimeButNeverArrive) {
    LineSettings l = Line(9600);
    l.loseByte.every = 1; // every frame on the line loses a byte
    LineModel m(l);
    m.Arrive(Status.constData(), Status.size(), 0.0);
    double end = 0;
    const QByteArray got = Received(m, 100.0, &end);
    EXPECT_EQ(got.size(), Status.size() - 1);
    EXPECT_EQ(got.at(0), '\x02'); // never the STX
    EXPECT_NEAR(end, 8 * 10.0 / 9.6, 1e-9);
    m.Reply(StatusReply, end);
    const QByteArray reply = Due(m, 1000.0);
    EXPECT_EQ(reply.size(), StatusReply.size() - 1);
    EXPECT_EQ(reply.at(0), '\x02');
    EXPECT_EQ(m.LostBytes(), 2u);
    // every=3: one frame in three.
    l.loseByte.every = 3;
    LineModel third(l);
    int lost = 0;
    for (int i = 0; i < 6; ++i) {
        third.Arrive(Status.constData(), Status.size(), 1000.0 * i);
        lost += Status.size() - Received(third, 1000.0 * i + 500).size();
    }
    EXPECT_EQ(lost, 2);
}

// ---- the paced servers, against the wall clock ----

double WallMs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 1e6;
}

int ConnectTcp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads `want` bytes or until `timeoutMs`; *firstAt and *lastAt: when the
// first and the last byte came.
QByteArray ReadTimed(int fd, int want, int timeoutMs, double *firstAt, double *lastAt) {
    QByteArray got;
    const double end = WallMs() + timeoutMs;
    while (got.size() < want && WallMs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, std::max(1, int(end - WallMs()))) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (got.isEmpty()) *firstAt = WallMs();
        got.append(buf, int(n));
        *lastAt = WallMs();
    }
    return got;
}

// A loop-back request (4E) whose data comes back verbatim.
QByteArray LoopBack(int station, int dataLength) {
    QByteArray body = QByteArray::number(station, 16).rightJustified(2, '0').toUpper() + "4E";
    for (int i = 0; i < dataLength; ++i)
        body.append(char('A' + i % 6));
    return testframes::WithSum(body);
}

// Requests packed into one write keep the line busy; the bytes on the line
// (requests and replies, nothing between them but the turnaround, here 0)
// over the time they took must be the line's character rate within 2 %.
TEST(PacedLine, RateIsTheBaudsOverAFewSeconds) {
    fbsim::Config config;
    fbsim::Simulator sim(config);
    fbsim::Server server(sim, fbsim::Server::Kind::Tcp, "127.0.0.1", 0);
    LineSettings line = Line(9600); // the factory setting: 960 characters a second
    line.turnaroundMs = 0;
    server.SetLine(line);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    const int fd = ConnectTcp(server.Port());
    ASSERT_GE(fd, 0);
    QByteArray requests;
    const QByteArray one = LoopBack(1, 130); // 138 characters, its reply as long
    for (int i = 0; i < 10; ++i)
        requests += one;
    const double sentAt = WallMs();
    ASSERT_EQ(write(fd, requests.constData(), size_t(requests.size())), requests.size());
    double first = 0, last = 0;
    const QByteArray got = ReadTimed(fd, requests.size(), 6000, &first, &last);
    close(fd);
    ASSERT_EQ(got, requests); // a loop-back reply is its request
    const double seconds = (last - sentAt) / 1000.0;
    const double rate = (requests.size() + got.size()) / seconds;
    EXPECT_NEAR(rate, 960.0, 960.0 * 0.02) << seconds << " s";
    // The first reply could not start before its request had arrived.
    EXPECT_GE(first - sentAt, one.size() * 10.0 / 9.6 * 2 - 1.0);
}

TEST(PacedLine, StationsOnOnePtyShareThePair) {
    fbsim::Config config;
    config.stations = {1, 2};
    fbsim::Simulator sim(config);
    fbsim::Server server(sim, fbsim::Server::Kind::Pty);
    LineSettings line = Line(115200, "8N1");
    line.echo = true;
    server.SetLine(line);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    const int fd = open(server.PtyPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Each request waits for the line to be quiet, as a host does: its echo
    // comes back, then the reply of the station it names, if any.
    const QByteArray broadcast = Fatek("00411F8"); // run, to every station
    const QByteArray silent = Fatek("0740CD");     // station 7 is not on the line
    const QByteArray runningReply = Fatek("0140001000018");
    struct Exchange {
        QByteArray request, reply;
    };
    for (const Exchange &x : {Exchange{Status2, Status2Reply}, Exchange{broadcast, {}}, Exchange{silent, {}},
                              Exchange{Status, runningReply}}) {
        ASSERT_EQ(write(fd, x.request.constData(), size_t(x.request.size())), x.request.size());
        double first = 0, last = 0;
        const QByteArray want = x.request + x.reply;
        const QByteArray got = ReadTimed(fd, want.size() + 1, 60, &first, &last);
        EXPECT_EQ(testframes::Printable(got), testframes::Printable(want));
    }
    close(fd);
    EXPECT_FALSE(config.run);
    EXPECT_TRUE(sim.Running(1));
    EXPECT_TRUE(sim.Running(2));
}

} // namespace
