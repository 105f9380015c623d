// The bare two-process ping-pong: the reference of the fbpoll + fbsim rows.
// One process answers every request of IN bytes with OUT bytes, the other
// sends IN bytes and waits for OUT, over TCP loopback (TCP_NODELAY) or a
// pty pair, with blocking reads and writes and nothing else.
//
//   fatekfb_pingpong serve tcp|pty IN OUT
//       prints "tcp 127.0.0.1:PORT" or "pty /dev/pts/N", then answers one
//       client until it goes away
//   fatekfb_pingpong client tcp HOST:PORT|pty PATH IN OUT SECONDS
//       prints {"exchanges_per_s": R, "exchanges": N, "seconds": S}
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "fatekfb_pingpong: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

bool ReadAll(int fd, char *p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) Fail("tcgetattr");
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) Fail("tcsetattr");
}

void Answer(int fd, size_t in, size_t out) {
    std::vector<char> req(in), rep(out, '0');
    while (ReadAll(fd, req.data(), in) && WriteAll(fd, rep.data(), out)) {
    }
}

int ServeTcp(size_t in, size_t out) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        Fail("listen");
    std::printf("tcp 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(a.sin_port)));
    std::fflush(stdout);
    const int c = accept(l, nullptr, nullptr);
    if (c < 0) Fail("accept");
    NoDelay(c);
    Answer(c, in, out);
    ::close(c);
    ::close(l);
    return 0;
}

int ServePty(size_t in, size_t out) {
    const int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) Fail("posix_openpt");
    const char *name = ptsname(m);
    if (!name) Fail("ptsname");
    // Keep the serial side open here too, so that the pty stays in raw mode
    // and reads do not fail before the client opens it.
    const int s = open(name, O_RDWR | O_NOCTTY);
    if (s < 0) Fail("open serial side");
    Raw(s);
    std::printf("pty %s\n", name);
    std::fflush(stdout);
    Answer(m, in, out);
    return 0;
}

int Client(const std::string &kind, const std::string &where, size_t in, size_t out, double seconds) {
    int fd = -1;
    if (kind == "tcp") {
        const size_t colon = where.rfind(':');
        if (colon == std::string::npos) Fail("HOST:PORT expected");
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(where.c_str() + colon + 1)));
        if (inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr) != 1) Fail("address");
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Fail("connect");
        NoDelay(fd);
    } else {
        fd = open(where.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) Fail("open " + where);
        Raw(fd);
    }
    std::vector<char> req(in, '0'), rep(out);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long n = 0;
    auto now = start;
    while (now < until) {
        for (int i = 0; i < 64; ++i) {
            if (!WriteAll(fd, req.data(), in) || !ReadAll(fd, rep.data(), out)) Fail("exchange");
        }
        n += 64;
        now = Clock::now();
    }
    const double s = std::chrono::duration<double>(now - start).count();
    std::printf("{\"exchanges_per_s\": %.1f, \"exchanges\": %ld, \"seconds\": %.3f}\n", n / s, n, s);
    ::close(fd);
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: fatekfb_pingpong serve tcp|pty IN OUT\n"
                         "       fatekfb_pingpong client tcp HOST:PORT|pty PATH IN OUT SECONDS\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    if (mode == "serve" && argc == 5) {
        const size_t in = std::strtoul(argv[3], nullptr, 10), out = std::strtoul(argv[4], nullptr, 10);
        if (in == 0 || out == 0) return Usage();
        if (std::strcmp(argv[2], "tcp") == 0) return ServeTcp(in, out);
        if (std::strcmp(argv[2], "pty") == 0) return ServePty(in, out);
    } else if (mode == "client" && argc == 7) {
        const size_t in = std::strtoul(argv[4], nullptr, 10), out = std::strtoul(argv[5], nullptr, 10);
        const double seconds = std::atof(argv[6]);
        if (in == 0 || out == 0 || seconds <= 0) return Usage();
        return Client(argv[2], argv[3], in, out, seconds);
    }
    return Usage();
}
