// The few socket calls that differ between POSIX and Winsock, behind one
// set of names, so that the transports and the simulator's servers keep one
// body of code for both. Header-only; on Windows link ws2_32.
//
// What differs: a socket is a SOCKET, not a descriptor, and is closed with
// closesocket; errors come from WSAGetLastError; there is no MSG_DONTWAIT
// nor MSG_NOSIGNAL (Winsock raises no SIGPIPE); poll is WSAPoll; the receive
// timeout is a DWORD of milliseconds; Winsock must be started once.
#ifndef FATEKFB_PLATFORM_SOCKETS_H
#define FATEKFB_PLATFORM_SOCKETS_H

#ifdef _WIN32
// winsock2.h before windows.h, which would otherwise bring the old winsock.h;
// no min and max macros, which would break std::min and std::max.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

namespace fbplatform {

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
using SocketSize = int; // what send and recv take and return
#else
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
using SocketSize = ssize_t;
#endif

// Winsock is started once per process (a no-op elsewhere); false when it
// cannot be.
inline bool StartSockets() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
#else
    return true;
#endif
}

inline void CloseSocket(SocketHandle s) {
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
}

// The last socket call's error code.
inline int SocketError() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

// The call would have blocked (a non-blocking socket, or a receive timeout).
inline bool WouldBlock(int error) {
#ifdef _WIN32
    return error == WSAEWOULDBLOCK || error == WSAETIMEDOUT;
#else
    return error == EAGAIN || error == EWOULDBLOCK;
#endif
}

inline bool Interrupted(int error) {
#ifdef _WIN32
    return error == WSAEINTR;
#else
    return error == EINTR;
#endif
}

// The peer reset the connection.
inline bool ConnectionReset(int error) {
#ifdef _WIN32
    return error == WSAECONNRESET || error == WSAECONNABORTED;
#else
    return error == ECONNRESET;
#endif
}

// A non-blocking connect still on its way.
inline bool ConnectInProgress(int error) {
#ifdef _WIN32
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
#else
    return error == EINPROGRESS;
#endif
}

// The system's text for a socket error code.
inline std::string SocketErrorText(int error) {
#ifdef _WIN32
    char text[256] = {0};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.'))
        s.pop_back();
    return s.empty() ? "socket error " + std::to_string(error) : s;
#else
    return std::strerror(error);
#endif
}

inline bool SetNonBlocking(SocketHandle s, bool on) {
#ifdef _WIN32
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(s, FIONBIO, &mode) == 0;
#else
    const int flags = ::fcntl(s, F_GETFL, 0);
    return flags >= 0 && ::fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
#endif
}

// Waits up to timeoutMs (-1: for ever) for `events` (POLLIN, POLLOUT) on
// several sockets; the poll result (0 on timeout).
#ifdef _WIN32
using PollEntry = WSAPOLLFD;
#else
using PollEntry = pollfd;
#endif
inline int PollSockets(PollEntry *entries, std::size_t count, int timeoutMs) {
#ifdef _WIN32
    return ::WSAPoll(entries, static_cast<ULONG>(count), timeoutMs);
#else
    return ::poll(entries, static_cast<nfds_t>(count), timeoutMs);
#endif
}

// Bounds each blocking receive on s to ms milliseconds.
inline void SetReceiveTimeout(SocketHandle s, int ms) {
#ifdef _WIN32
    const DWORD timeout = static_cast<DWORD>(ms > 0 ? ms : 1);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
#else
    timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

inline void SetIntOption(SocketHandle s, int level, int name, int value) {
    ::setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value);
}

// send without SIGPIPE on a closed connection.
inline SocketSize SendBytes(SocketHandle s, const char *data, std::size_t n) {
#ifdef _WIN32
    return ::send(s, data, static_cast<int>(n), 0);
#else
    return ::send(s, data, n, MSG_NOSIGNAL);
#endif
}

inline SocketSize ReceiveBytes(SocketHandle s, char *data, std::size_t n) {
#ifdef _WIN32
    return ::recv(s, data, static_cast<int>(n), 0);
#else
    return ::recv(s, data, n, 0);
#endif
}

// A socket that is not inherited by child processes (Windows sockets are
// not inherited by the programs a tool starts unless asked).
inline SocketHandle OpenSocket(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
    return ::socket(family, type, protocol);
#endif
}

inline SocketHandle AcceptSocket(SocketHandle listening, sockaddr *peer, socklen_t *length) {
#ifdef _WIN32
    return ::accept(listening, peer, length);
#else
    return ::accept4(listening, peer, length, SOCK_CLOEXEC);
#endif
}

// Ends both directions of a connection, waking a thread blocked on it.
inline void ShutdownSocket(SocketHandle s) {
#ifdef _WIN32
    ::shutdown(s, SD_BOTH);
#else
    ::shutdown(s, SHUT_RDWR);
#endif
}

// A listening socket's address may be bound again while old connections
// linger (POSIX SO_REUSEADDR). Windows' SO_REUSEADDR would also let a
// second server take a port in use; its SO_EXCLUSIVEADDRUSE keeps the port
// to one server, and Windows rebinds over lingering connections anyway.
inline void SetListenAddressReuse(SocketHandle s) {
#ifdef _WIN32
    SetIntOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
    SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
}

// TCP keepalive: probes after idleS seconds of silence, intervalS apart,
// `probes` of them (Windows sends its own number, 10).
inline void SetKeepAlive(SocketHandle s, int idleS, int intervalS, int probes) {
    SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef _WIN32
    struct {
        u_long onoff, time, interval; // struct tcp_keepalive of mstcpip.h
    } values{1, static_cast<u_long>(idleS) * 1000u, static_cast<u_long>(intervalS) * 1000u};
    DWORD returned = 0;
    constexpr DWORD kKeepAliveValues = 0x98000004; // SIO_KEEPALIVE_VALS
    ::WSAIoctl(s, kKeepAliveValues, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    (void)probes;
#else
    SetIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE, idleS);
    SetIntOption(s, IPPROTO_TCP, TCP_KEEPINTVL, intervalS);
    SetIntOption(s, IPPROTO_TCP, TCP_KEEPCNT, probes);
#endif
}

// A wake-up for threads waiting in PollSockets: once raised it stays
// readable (POLLIN) for every waiter until closed. An eventfd on Linux; on
// Windows, where only sockets can be waited on, a loopback UDP socket
// connected to itself. kNoSocket when none can be made.
inline SocketHandle OpenWake() {
#ifdef _WIN32
    const SocketHandle s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    if (::bind(s, reinterpret_cast<sockaddr *>(&self), length) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&self), &length) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr *>(&self), length) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
#else
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#endif
}

inline void RaiseWake(SocketHandle wake) {
#ifdef _WIN32
    const char b = 1;
    ::send(wake, &b, 1, 0);
#else
    const uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) { /* already raised as far as it can be */
    }
#endif
}

// One receive or send that never waits: -1 with a WouldBlock error when
// nothing can go at once. Winsock has no per-call flag for it, so the
// socket is asked first.
#ifdef _WIN32
inline bool ReadyNow(SocketHandle s, short events) {
    WSAPOLLFD p{s, events, 0};
    const int r = ::WSAPoll(&p, 1, 0);
    if (r == 0) WSASetLastError(WSAEWOULDBLOCK);
    return r > 0;
}
#endif
inline SocketSize ReceiveNoWait(SocketHandle s, char *data, std::size_t n) {
#ifdef _WIN32
    if (!ReadyNow(s, POLLIN)) return -1;
    return ::recv(s, data, static_cast<int>(n), 0);
#else
    return ::recv(s, data, n, MSG_DONTWAIT);
#endif
}
inline SocketSize SendNoWait(SocketHandle s, const char *data, std::size_t n) {
#ifdef _WIN32
    if (!ReadyNow(s, POLLOUT)) return -1;
    return ::send(s, data, static_cast<int>(n), 0);
#else
    return ::send(s, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
}

} // namespace fbplatform

#endif
