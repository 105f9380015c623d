// The transports, started by the test itself on ephemeral ports and a pty,
// and the fbsim executable run as a child with a readiness handshake.
#include "../support/frames.h"
#include "fbsim.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using fbsim::Config;
using fbsim::Server;
using fbsim::Simulator;
using testframes::Fatek;

namespace {

// Drives fbsim::Server through real sockets and a pseudo-terminal, and the fbsim executable as a
// child process. A test starts a server on a Simulator, sends framed requests through a plain
// descriptor and checks what arrives within a time limit. The Simulator stays in the test's hands,
// so memory and fault counts can be compared with the replies; of the child only its output, exit
// code and dump file can be seen. Servers are started on port 0 and the port the system chose is
// read back before a client connects.
const QByteArray Status = Fatek("0140C7");
const QByteArray StatusReply = Fatek("0140000000017");

// The steady clock does not jump when the system time is set, so differences between two calls can
// be used as durations.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Reads from `fd` until `want` bytes have come or `timeoutMs` has passed.
QByteArray ReadBytes(int fd, int want, int timeoutMs = 2000) {
    QByteArray got;
    // One deadline covers the whole read. Each poll gets only the time still left, so bytes
    // trickling in cannot stretch the wait.
    const int64_t end = NowMs() + timeoutMs;
    while (got.size() < want) {
        const int64_t left = end - NowMs();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) break;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        // Zero is the end of the stream and a negative value an error; either way the bytes so far
        // are returned and the caller's comparison shows the shortfall.
        if (n <= 0) break;
        // A read takes up to 512 bytes, so the result can be longer than want when more has
        // already arrived.
        got.append(buf, int(n));
    }
    return got;
}

// True when nothing at all arrives within `ms`.
bool Silent(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // Only a timeout gives 0. A closed connection makes the descriptor readable and so does not
    // count as silence.
    return poll(&p, 1, ms) == 0;
}

void Send(int fd, const QByteArray &bytes) {
    ASSERT_EQ(write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int ConnectTcp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Tcp : public ::testing::Test {
protected:
    // The server works on the Simulator by reference, so the Simulator is made first. Call this
    // before Client, which needs the port.
    void Start(const Config &c = Config{}) {
        sim.reset(new Simulator(c));
        server.reset(new Server(*sim, Server::Kind::Tcp, "127.0.0.1", 0));
        QString error;
        ASSERT_TRUE(server->Start(&error)) << error.toStdString();
        ASSERT_NE(server->Port(), 0);
    }
    // The fixture owns the descriptors handed out by Client, so tests must not close them. The
    // check for a server covers a test that never called Start.
    void TearDown() override {
        for (int fd : fds)
            close(fd);
        if (server) server->Stop();
    }
    int Client() {
        const int fd = ConnectTcp(server->Port());
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    // Declared before the server so that it is destroyed after it: members go in reverse order.
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<Server> server;
    std::vector<int> fds;
};

TEST_F(Tcp, NoiseSplitAndPackedRequests) {
    Start();
    const int fd = Client();
    // The literal is split because the hexadecimal escape would otherwise take the digits 01 as
    // part of itself. The length is 2 + 5 + 1 + 2 = 10 bytes, and the request breaks off inside
    // its text; the next Send completes it.
    Send(fd, QByteArray("\r\nnoise\x02"
                        "01",
                        10));
    Send(fd, "40C7\x03");
    // Three requests in one write. The last ends in 65 where the sum is 64, so only two replies
    // follow.
    Send(fd, Fatek("01423M00050E") + Fatek("014401M00053E") + Fatek("014602D0010065"));
    const QByteArray expected = StatusReply + Fatek("01420F9") + Fatek("0144012C");
    EXPECT_EQ(ReadBytes(fd, expected.size()), expected);
    // The bad-checksum request got nothing.
    EXPECT_TRUE(Silent(fd, 50));
}

TEST_F(Tcp, ClientsAreServedApart) {
    Start();
    const int a = Client(), b = Client();
    // STX and four characters: client a's request stays unfinished while b is served, and must
    // still be complete when the rest arrives.
    Send(a, QByteArray("\x02"
                       "0147",
                       5));
    Send(b, Status);
    EXPECT_EQ(ReadBytes(b, StatusReply.size()), StatusReply);
    Send(a, "01D00100BEEF76\x03");
    EXPECT_EQ(ReadBytes(a, 9), Fatek("01470FE"));
    uint32_t v = 0;
    EXPECT_TRUE(sim->Read(1, "D100", v));
    EXPECT_EQ(v, 0xBEEFu);
}

TEST_F(Tcp, DelayedByteByByteRepliesKeepTheirOrder) {
    Config c;
    c.faults.delay.every = 1;
    c.faults.delayMs = 60;
    // Of the three replies only the second goes byte by byte, hence the count of 1 at the end. It
    // must not be overtaken by the third, which is sent whole.
    c.faults.byteByByte.every = 2;
    c.faults.byteGapMs = 1;
    Start(c);
    const int fd = Client();
    const int64_t t0 = NowMs();
    Send(fd, Status + Fatek("01411F9") + Status);
    const QByteArray expected = StatusReply + Fatek("01410F8") + Fatek("0140001000018");
    EXPECT_EQ(ReadBytes(fd, expected.size()), expected);
    // Only a lower bound is checked, since a busy machine can make the replies later but not
    // earlier.
    EXPECT_GE(NowMs() - t0, 60);
    EXPECT_EQ(sim->FaultCounts().at("byteByByte"), 1u);
}

TEST(Udp, OneReplyDatagramPerRequest) {
    Config c;
    c.faults.garbageBefore.every = 2;
    c.faults.garbageLength = 3;
    Simulator sim{c};
    Server server(sim, Server::Kind::Udp, "127.0.0.1", 0);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = Loopback(server.Port());
    auto exchange = [&](const QByteArray &request) {
        sendto(fd, request.constData(), size_t(request.size()), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return QByteArray();
        char buf[1024];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A failed recv gives -1, which becomes an empty array instead of a negative length.
        return QByteArray(buf, int(std::max<ssize_t>(n, 0)));
    };
    EXPECT_EQ(exchange(Status), StatusReply);
    const QByteArray second = exchange(Fatek("014E0PING3A"));
    // The echo is STX, 11 characters and ETX, 13 bytes, with 3 bytes of garbage before them. Being
    // the second reply, it is the one the every=2 rule strikes.
    EXPECT_EQ(second.size(), 3 + 13);
    EXPECT_TRUE(second.endsWith(Fatek("014E0PING3A"))) << second.constData();
    // A request for another station: no datagram back.
    sendto(fd, Fatek("0240C8").constData(), 8, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    EXPECT_TRUE(Silent(fd, 50));
    close(fd);
}

// One datagram from `fd`, or an empty array after `timeoutMs`.
QByteArray Datagram(int fd, int timeoutMs = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return QByteArray();
    char buf[1024];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return QByteArray(buf, int(std::max<ssize_t>(n, 0)));
}

void SendTo(int fd, uint16_t port, const QByteArray &bytes) {
    const sockaddr_in to = Loopback(port);
    ASSERT_EQ(sendto(fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to),
              bytes.size());
}

// Each peer address has a reply queue of its own: a reply held back for one
// peer leaves the other peer's reply on its way at once.
TEST(Udp, DelayedReplyHoldsBackOnlyItsOwnPeer) {
    Config c;
    c.faults.delay.every = 1;
    c.faults.delayMs = 400;
    Simulator sim{c};
    Server server(sim, Server::Kind::Udp, "127.0.0.1", 0);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    const int slow = socket(AF_INET, SOCK_DGRAM, 0);
    const int quick = socket(AF_INET, SOCK_DGRAM, 0);
    const int64_t t0 = NowMs();
    SendTo(slow, server.Port(), Status);
    // The first request has taken its delay; the next one goes without.
    for (int i = 0; i < 100 && sim.FaultCounts()["delay"] == 0; ++i)
        usleep(2000);
    // Has to wait until the delay is counted: cleared sooner, the first request could escape its
    // delay. Faults are now off for the second peer.
    sim.SetFaults(fbsim::FaultConfig{});
    SendTo(quick, server.Port(), Fatek("01411F9"));
    EXPECT_EQ(Datagram(quick, 1000), Fatek("01410F8"));
    // Well below the 400 ms delay, so a reply queued behind the slow one would be caught.
    EXPECT_LT(NowMs() - t0, 300) << "the other peer's reply waited for the delayed one";
    // With a timeout of 0 this asks about this very moment: the slow reply must still be pending.
    EXPECT_TRUE(Silent(slow, 0));
    EXPECT_EQ(Datagram(slow), StatusReply);
    EXPECT_GE(NowMs() - t0, 400);
    close(slow);
    close(quick);
}

// A datagram cannot be cut: byte-by-byte sends the whole reply in one.
TEST(Udp, ByteByByteSendsTheWholeReplyInOneDatagram) {
    Config c;
    c.faults.byteByByte.every = 1;
    c.faults.byteGapMs = 1;
    Simulator sim{c};
    Server server(sim, Server::Kind::Udp, "127.0.0.1", 0);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    SendTo(fd, server.Port(), Status);
    EXPECT_EQ(Datagram(fd), StatusReply);
    EXPECT_TRUE(Silent(fd, 50));
    EXPECT_EQ(sim.FaultCounts().at("byteByByte"), 1u);
    close(fd);
}

TEST(Pty, SerialSideAnswers) {
    Simulator sim{Config{}};
    Server server(sim, Server::Kind::Pty);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    ASSERT_TRUE(server.PtyPath().startsWith("/dev/")) << server.PtyPath().toStdString();
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    const int fd = open(server.PtyPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    // Raw mode is needed: otherwise the terminal layer would hold input back until a line end, and
    // could echo or translate bytes of the frames.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    ASSERT_TRUE(sim.Write(1, "D12", 0x1234));
    Send(fd, QByteArray("\x02"
                        "014603D",
                        8));
    Send(fd, "0001267\x03");
    // STX, 19 characters and ETX make 21 bytes: D12 with 1234 and two registers of zero.
    EXPECT_EQ(ReadBytes(fd, 21), Fatek("0146012340000000047"));
    Send(fd, Status);
    EXPECT_EQ(ReadBytes(fd, StatusReply.size()), StatusReply);
    close(fd);
}

// The executable as a child: "tcp ADDRESS:PORT" on its standard output tells
// that it is ready; SIGTERM ends it and the memory is dumped.
class Executable : public ::testing::Test {
protected:
    // Starts the executable with its standard output on a pipe and hands the read end over in out,
    // which the caller must close. The caller must also call Wait for the returned pid.
    pid_t Spawn(const std::vector<std::string> &args, int &out) {
        int p[2];
        if (pipe(p) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2); // the child's log would only clutter the test output
            close(p[0]);
            close(p[1]);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(FBSIM_PATH));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            execv(FBSIM_PATH, argv.data());
            // Reached only when execv fails. _exit leaves without running the test program's exit
            // handlers or flushing its copied buffers.
            _exit(127);
        }
        // With the parent's copy of the write end still open, reading would never reach the end of
        // the stream after the child exits.
        close(p[1]);
        out = p[0];
        return pid;
    }
    int Wait(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, so expecting 0 after SIGTERM means that it has to
        // catch the signal and exit by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(Executable, ServesTcpAndDumpsOnExit) {
    QTemporaryDir dir;
    const QString memory = dir.filePath("memory.json"), dump = dir.filePath("dump.json");
    QFile m(memory);
    ASSERT_TRUE(m.open(QIODevice::WriteOnly));
    m.write(R"({"2": {"D100": 4660}})");
    // Closing flushes the file before the child is started to read it.
    m.close();
    int out = -1;
    const pid_t pid = Spawn({"--tcp", "127.0.0.1:0", "--station", "2", "--run", "--memory",
                             memory.toStdString(), "--dump", dump.toStdString()},
                            out);
    ASSERT_GT(pid, 0);
    QByteArray ready;
    // The ready line may come in pieces, so they are collected up to the line end. An end of
    // stream or 5 s without output stops the loop.
    while (!ready.contains('\n')) {
        const QByteArray more = ReadBytes(out, 1, 5000);
        if (more.isEmpty()) break;
        ready += more;
    }
    ASSERT_TRUE(ready.startsWith("tcp 127.0.0.1:")) << ready.constData();
    const int port = ready.mid(14, ready.indexOf('\n') - 14).toInt();
    const int fd = ConnectTcp(uint16_t(port));
    ASSERT_GE(fd, 0);
    Send(fd, Fatek("024601D0010064") + Fatek("0247CF"));
    const QByteArray expected = Fatek("024601234C8");
    EXPECT_EQ(ReadBytes(fd, expected.size() + 9), expected + Fatek("0247403"));
    Send(fd, Fatek("024701D0020000AB49"));
    EXPECT_EQ(ReadBytes(fd, 9), Fatek("02470FF"));
    close(fd);
    kill(pid, SIGTERM);
    // The dump is opened only after the child has ended, when it is complete.
    EXPECT_EQ(Wait(pid), 0);
    close(out);
    QFile d(dump);
    ASSERT_TRUE(d.open(QIODevice::ReadOnly));
    const QJsonObject station = QJsonDocument::fromJson(d.readAll()).object().value("2").toObject();
    EXPECT_EQ(station.value("D100").toInt(), 4660);
    EXPECT_EQ(station.value("D200").toInt(), 0xAB);
    EXPECT_TRUE(station.value("run").toBool());
}

TEST_F(Executable, HelpAndBadOptions) {
    int out = -1;
    pid_t pid = Spawn({"--help"}, out);
    // Asks for far more than the help text holds, so that reading runs until the child exits and
    // closes the pipe.
    const QByteArray help = ReadBytes(out, 100000, 3000);
    EXPECT_EQ(Wait(pid), 0);
    close(out);
    EXPECT_TRUE(help.startsWith("Usage: fbsim")) << help.left(100).constData();
    pid = Spawn({"--tcp", "127.0.0.1:0", "--frobnicate"}, out);
    // Bad options end in code 2, which cannot be mistaken for the 127 of a failed start.
    EXPECT_EQ(Wait(pid), 2);
    close(out);
}

} // namespace
