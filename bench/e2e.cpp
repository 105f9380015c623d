// The breakdown of the end-to-end rows, in one process: fbpoll's exchange
// loop, with the driver loaded from the shipped library as fbpoll loads it,
// polling fbsim over TCP loopback (fbsim's server as a thread) and
// in-process; beside each, a bare ping-pong of the same byte counts over
// the same kind of link, which is what the machine allows.
//
//   fatekfb_e2e --library build/x86_64/libfatekfb.so [--seconds S] [--repetitions R]
//
// Prints one JSON object. Figures are exchanges per second, the median of
// R runs of S seconds each, driver and bare runs taking turns.
#include "host/core/driver_api.h"
#include "host/core/exchange.h"
#include "host/core/sim_transport.h"
#include "host/core/transport.h"
#include "replies.h"
#include "sim/fbsim.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

QString LibraryPath;

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "fatekfb_e2e: %s\n", what.c_str());
    std::exit(2);
}

// Runs `step` (one exchange, true when it succeeded) for `seconds`;
// returns the successful exchanges per second. A stall of the machine can
// make an odd reply late; more than one failure in a hundred is an error.
double Rate(double seconds, const std::function<bool()> &step) {
    const auto start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long n = 0, failed = 0;
    auto now = start;
    while (now < until) {
        for (int i = 0; i < 64; ++i)
            failed += step() ? 0 : 1;
        n += 64;
        now = Clock::now();
    }
    if (failed * 100 > n) Fail("too many exchanges failed");
    return (n - failed) / std::chrono::duration<double>(now - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
}

// --- the driver through fbpoll's exchange loop --------------------------

struct DriverLoop {
    fbhost::DriverApi api;
    ComInfo info{};
    std::unique_ptr<fbhost::Exchanger> exchanger;
    int requestBytes = 0;
    int replyBytes = 0;

    void Start(fbhost::Transport &link) {
        QString error;
        if (!api.Loaded() && !api.Load(LibraryPath, &error))
            Fail("loading the driver: " + error.toStdString());
        info = ComInfo{};
        info.maxUnitsPerFrame = 32;
        info.defaultStation = 1;
        info.retryLimit = 2;
        info.linkId = 1;
        api.SetComInfo(&info);
        // One 32-register block: D100..D131.
        QList<ReadVarItem> items;
        ReadVarItem d;
        d.areaType = AreaD;
        d.addressText = QStringLiteral("100");
        d.nameText = QStringLiteral("D100");
        d.count = 32;
        items.append(d);
        api.ReCreatReadVarList(&items);
        exchanger = std::make_unique<fbhost::Exchanger>(api, link);
        SendFrame *f = api.ComCommunication(); // the frame the loop will send first
        if (!f) Fail("no frame");
        requestBytes = f->frameLength;
        replyBytes = f->replyLength;
        if (!Step()) Fail("the first exchange failed");
    }
    bool Step() {
        const fbhost::ExchangeStep s = exchanger->Step();
        // The host keeps no latency list for hours: drop it as it grows.
        if (exchanger->Counters().latencyMs.size() > 100000) exchanger->ResetCounters();
        return s.kind == fbhost::ExchangeStep::Completed;
    }
};

// --- bare TCP ping-pong ----------------------------------------------------

bool ReadAll(int fd, char *p, int n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, static_cast<size_t>(n));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<int>(r);
    }
    return true;
}

bool WriteAll(int fd, const char *p, int n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, static_cast<size_t>(n));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<int>(r);
    }
    return true;
}

void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A server thread that answers every `in` bytes with the bytes of `reply`.
class PingPongServer {
public:
    PingPongServer(int in, const QByteArray &reply) : in_(in), reply_(reply) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            Fail("ping-pong server");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = accept(listen_, nullptr, nullptr);
            if (c < 0) return;
            NoDelay(c);
            std::vector<char> req(static_cast<size_t>(in_));
            while (ReadAll(c, req.data(), in_) && WriteAll(c, reply_.constData(), reply_.size())) {
            }
            ::close(c);
        });
    }
    ~PingPongServer() {
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    uint16_t Port() const { return port_; }

private:
    int in_;
    QByteArray reply_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

int ConnectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Fail("ping-pong connect");
    NoDelay(fd);
    return fd;
}

void Disconnect(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

double BareTcp(int in, int out, double seconds) {
    PingPongServer server(in, QByteArray(out, '0'));
    const int fd = ConnectTo(server.Port());
    std::vector<char> req(static_cast<size_t>(in), '0'), rep(static_cast<size_t>(out));
    const double rate =
        Rate(seconds, [&] { return WriteAll(fd, req.data(), in) && ReadAll(fd, rep.data(), out); });
    Disconnect(fd);
    return rate;
}

// The driver with the smallest host loop there is, over the same bare
// socket: the server answers every request with a correct reply to it.
double DriverOverBareTcp(DriverLoop &loop, double seconds) {
    PingPongServer server(loop.requestBytes, bench::FatekReply(1, "46", bench::HexWords(32, 1)));
    const int fd = ConnectTo(server.Port());
    QByteArray reply(loop.replyBytes, '\0');
    const fbhost::DriverApi &api = loop.api;
    const double rate = Rate(seconds, [&] {
        SendFrame *f = api.ComCommunication();
        if (!f || !WriteAll(fd, f->frameBytes.constData(), f->frameLength)) return false;
        if (!ReadAll(fd, reply.data(), f->replyLength)) return false;
        return api.DataCom(&reply, f->replyLength)->resultCode == ResultDone;
    });
    Disconnect(fd);
    return rate;
}

// --- bare in-process ping-pong: the same transport and simulator --------

double BareInProcess(const QByteArray &request, int replyBytes, double seconds) {
    fbsim::Config config;
    fbhost::SimTransport link(config, fbhost::SimTransport::Clock::Virtual, 0.0);
    QString error;
    if (!link.Open(&error)) Fail("in-process link");
    const auto complete = [replyBytes](const QByteArray &b) { return b.size() >= replyBytes; };
    return Rate(seconds, [&] {
        link.Discard();
        if (!link.Send(request)) return false;
        QByteArray reply;
        return link.Collect(&reply, complete, 1000) == fbhost::CollectResult::Complete;
    });
}

struct Run {
    explicit Run(const char *n) : name(n) {}
    const char *name;
    int requestBytes = 0, replyBytes = 0;
    std::vector<double> driver, bare;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    double seconds = 2.0;
    int repetitions = 5;
    // One of the runs alone, for tracing it: tcp-driver, tcp-bare,
    // tcp-minimal, local-driver or local-bare.
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (option == "--repetitions") {
            repetitions = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--library") {
            LibraryPath = QString::fromLocal8Bit(argv[i + 1]);
        } else if (option == "--only") {
            only = argv[i + 1];
        } else {
            Fail("unknown option " + option);
        }
    }

    if (LibraryPath.isEmpty()) Fail("--library PATH is required");
    DriverLoop loop;
    Run tcp("TCP loopback"), minimal("TCP loopback, the driver in a minimal host loop"), local("in-process");

    // TCP: fbsim's server thread on 127.0.0.1, fbpoll's TCP transport.
    fbsim::Config config;
    fbsim::Simulator sim(config);
    fbsim::Server server(sim, fbsim::Server::Kind::Tcp, QStringLiteral("127.0.0.1"), 0);
    QString error;
    if (!server.Start(&error)) Fail("fbsim server: " + error.toStdString());
    std::unique_ptr<fbhost::Transport> tcpLink =
        fbhost::MakeTcpTransport(QStringLiteral("127.0.0.1"), server.Port());
    if (!tcpLink->Open(&error)) Fail("fbpoll TCP transport: " + error.toStdString());

    // In-process: fbpoll's simulator transport, no line time.
    fbhost::SimTransport simLink(config, fbhost::SimTransport::Clock::Virtual, 0.0);
    if (!simLink.Open(&error)) Fail("in-process link: " + error.toStdString());

    const auto want = [&](const char *name) { return only.empty() || only == name; };
    QByteArray request;
    for (int r = 0; r < repetitions; ++r) {
        loop.Start(*tcpLink);
        tcp.requestBytes = loop.requestBytes;
        tcp.replyBytes = loop.replyBytes;
        tcp.driver.push_back(want("tcp-driver") ? Rate(seconds, [&] { return loop.Step(); }) : 0);
        tcp.bare.push_back(want("tcp-bare") ? BareTcp(tcp.requestBytes, tcp.replyBytes, seconds) : 0);
        minimal.requestBytes = tcp.requestBytes;
        minimal.replyBytes = tcp.replyBytes;
        minimal.driver.push_back(want("tcp-minimal") ? DriverOverBareTcp(loop, seconds) : 0);
        minimal.bare.push_back(tcp.bare.back());

        loop.Start(simLink);
        local.requestBytes = loop.requestBytes;
        local.replyBytes = loop.replyBytes;
        if (request.isEmpty()) request = loop.api.ComCommunication()->frameBytes;
        local.driver.push_back(want("local-driver") ? Rate(seconds, [&] { return loop.Step(); }) : 0);
        local.bare.push_back(want("local-bare") ? BareInProcess(request, local.replyBytes, seconds) : 0);
    }
    server.Stop();

    std::printf(
        "{\n  \"library\": \"%s\",\n  \"note\": \"fbpoll's Exchanger with the driver loaded by dlopen, "
        "polling one 32-register "
        "block (D100..D131) of fbsim: over TCP loopback (fbsim's server thread, fbpoll's TCP transport) "
        "and in-process (fbpoll's simulator transport, no line time). References: over TCP a bare "
        "blocking ping-pong of the same byte counts between two threads (TCP_NODELAY), and the driver's "
        "exchange in the smallest host loop over that same ping-pong (its server answering with a canned "
        "correct reply); in-process "
        "the same request bytes sent through the same simulator transport by a bare loop, without "
        "the driver and the Exchanger. Medians of %d runs of %.1f s.\",\n  \"runs\": [\n",
        LibraryPath.toLocal8Bit().constData(), repetitions, seconds);
    const Run *runs[] = {&tcp, &minimal, &local};
    for (int i = 0; i < 3; ++i) {
        const Run &r = *runs[i];
        std::printf("    {\"name\": \"%s\", \"request_bytes\": %d, \"reply_bytes\": %d, \"driver\": %.0f, "
                    "\"bare\": %.0f}%s\n",
                    r.name, r.requestBytes, r.replyBytes, Median(r.driver), Median(r.bare),
                    i + 1 < 3 ? "," : "");
    }
    std::printf("  ]\n}\n");
    return 0;
}
