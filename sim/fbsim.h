// fbsim: a model of a Fatek FBs-series PLC answering the Fatek ASCII protocol.
//
// The simulator holds the memory of one or several PLC stations and answers
// request frames (STX, station, command, data, checksum, ETX) the way a PLC on
// an RS-485 line or behind an Ethernet module would. It has its own codec and
// shares no code with the driver, so that a mistake on either side shows up as
// a disagreement between the two.
//
// Built-in program (Config::run; the PLC then starts in RUN and the program
// runs while a station is in RUN, one scan per 10 ms of PLC time, see
// Simulator::Advance):
//   D0      counts scans (16 bits, wraps)
//   Y0      blinks: toggles every 500 ms
//   RT0/T0  a timer of 10 ms ticks: RT0 counts 0 to 199 and starts again, T0 is
//           on while RT0 is 100 or more (on from 1 s, period 2 s)
//   RC0/C0  counts the rising edges of Y0; C0 is on at 10, the next edge
//           restarts the count at 0
//   DRC200  a 32-bit counter of scans (wraps at 2^32)
// Points that are disabled (command 42 action 1) are left alone by the program.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace fbsim {

// When one kind of fault strikes. Requests are counted per simulator, from 1,
// over every request that would be answered (broadcasts and frames not
// addressed to a simulated station are not counted). A rule strikes when any
// of its parts matches: the probability draw, every `every`th request, or one
// of the `count` requests following request number `after`.
struct FaultRule {
    double probability = 0.0;
    int every = 0;
    int after = 0;
    int count = 0;
    bool Active() const { return probability > 0.0 || every > 0 || count > 0; }
};

struct FaultConfig {
    FaultRule drop;          // no reply at all
    FaultRule corrupt;       // one checksum digit changed
    FaultRule truncate;      // reply cut short (at least its ETX missing)
    FaultRule wrongStation;  // reply carries another station number (checksum valid)
    FaultRule errorCode;     // reply replaced by an error reply with errorChar
    FaultRule delay;         // reply held back delayMs +/- jitterMs
    FaultRule byteByByte;    // reply sent one byte at a time, byteGapMs apart
    FaultRule garbageBefore; // garbageLength noise bytes before the reply
    FaultRule garbageAfter;  // garbageLength noise bytes after the reply
    char errorChar = '4';
    int delayMs = 100;
    int jitterMs = 0;
    int byteGapMs = 2;
    int garbageLength = 4;
    bool Any() const;
};

// One fault for one reply, queued with Simulator::QueueFault: the next
// replies go wrong in the order queued, each in one fixed form (tests state
// them byte for byte). A queued fault takes the place of the rules' draw for
// its request.
enum class Fault {
    ReplyLost,    // no reply; the request was carried out
    RequestLost,  // no reply; the request never reached the station
    BadChecksum,  // the checksum one more than the byte sum
    Truncated,    // the reply without its ETX
    WrongStation, // the reply names another station (checksum valid)
    WrongCommand, // the reply names another command (checksum valid)
    ErrorReply,   // refused: an error reply of nine bytes
    ErrorInPlace, // refused: the error character where "0" goes, the data of a read kept
};

struct Config {
    std::vector<int> stations{1}; // stations answered
    // Every station number 1-254 answered, each station's memory made when
    // first used (`stations` then lists the ones made at the start).
    bool anyStation = false;
    // "default" or "wide"; for tests also "flat" (10000 elements of every
    // kind, DRC200-DRC9999 apart from RC) and "fbs-flat" (the points and
    // counters of "default" with 10000 registers of every kind).
    QString profile = "default";
    bool run = false; // built-in program running while in RUN
    uint64_t seed = 1;
    FaultConfig faults; // none by default
    // Command 4E: false echoes the request's data verbatim after the
    // command; true puts the error character "0" before the echo.
    bool loopbackErrorChar = false;
    // The value each element of a station starts with, by its kind ("X",
    // "D", "RT", "DRC", ...) and number; unset, every element starts at 0.
    // Lets a test tell apart values stored in the wrong place.
    std::function<uint32_t(int station, const char *kind, int number)> initialValue;
};

// The serial line fbsim stands behind (a pty, or a TCP connection standing
// for a serial-to-Ethernet converter). With baud 0 bytes cross at once.
struct LineSettings {
    int baud = 0;
    int dataBits = 7;
    char parity = 'E'; // 'N', 'E' or 'O'
    int stopBits = 1;
    double turnaroundMs = 2.0; // from a request's last character to its reply's first
    bool echo = false;         // the host's own bytes come back to it, as on a 2-wire adapter
    FaultRule loseByte;        // a frame (request or reply) loses one of its bytes
    uint64_t seed = 1;
    // Bits a character takes: start, data, parity, stop.
    int BitsPerChar() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
};

struct Response {
    QByteArray bytes; // reply bytes; empty = no reply (broadcast, bad checksum, dropped)
    int delayMs = 0;  // injected delay before the first byte
    bool byteByByte = false;
    int byteGapMs = 0; // pause between bytes when byteByByte is set
};

// Receives log lines (frames with -v, every injected fault always).
using LogSink = std::function<void(const QString &line)>;

class Simulator {
public:
    explicit Simulator(const Config &config);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // One complete request frame (STX..ETX) in; the reply out.
    Response Handle(const QByteArray &request);
    // The same on `size` bytes at `frame`, the reply written into `reply`
    // (its buffer reused when it has the room).
    void Handle(const char *frame, int size, Response &reply);
    // One binary forwarding frame in (the request described in fixed
    // fields, sim/forward.h); the reply of the station behind the link out,
    // laid out like a Fatek one: STX, station, "46" ("44" for contacts) or
    // "47", the error character, a read's data, checksum, ETX. No reply to
    // a frame whose length byte or checksum is off, or to a station that is
    // not simulated. Queued faults and fault rules do not apply here.
    Response HandleForward(const QByteArray &request);
    // Stream form for serial/TCP: feed raw bytes (noise before STX, split or packed
    // requests tolerated); returns the replies of every complete request found, in order
    // (a request that gets no reply, e.g. a broadcast or a dropped reply, adds none).
    std::vector<Response> Feed(const QByteArray &bytes);
    // Advance the built-in program by `ms` milliseconds of PLC time (only while run is set).
    void Advance(int ms);
    // Direct memory access by Fatek element name: "D100", "R5", "M13", "X0", "Y7", "T3", "C4",
    // "RT3", "RC2", "F10", "DRC200". Points read 0/1; registers 16 bits; DRC 32 bits.
    // Word views and 32-bit forms ("WY0", "DD10", "DWM16") work as well.
    // false when the station or the element does not exist in the profile.
    bool Read(int station, const QString &element, uint32_t &value) const;
    bool Write(int station, const QString &element, uint32_t value);
    // Faults may be changed at run time (e.g. switched off after a soak phase).
    void SetFaults(const FaultConfig &faults);
    // Counters of faults injected so far, by kind name ("drop", "corrupt", "truncate",
    // "wrongStation", "errorCode", "delay", "byteByByte", "garbageBefore", "garbageAfter").
    std::map<QString, uint64_t> FaultCounts() const;
    // Queues `fault` for the next `times` replies, after those already
    // queued; `errorChar` is the error character of ErrorReply and ErrorInPlace.
    void QueueFault(Fault fault, int times = 1, char errorChar = '4');
    int QueuedFaults() const;
    // Replies carry their data and checksum digits in lower case.
    void SetLowerCaseReplies(bool lowerCase);
    // Keeps every frame handed to Handle (or found by Feed), in order.
    void KeepRequests(bool keep);
    QList<QByteArray> Requests() const;
    void ClearRequests();

    // Enable flag of a discrete point ("M13"); false when it does not exist.
    bool Disabled(int station, const QString &point, bool &disabled) const;
    bool SetDisabled(int station, const QString &point, bool disabled);
    // RUN state of a station (command 41 and the 40 status).
    bool Running(int station) const;
    void SetRunning(int station, bool running);
    const std::vector<int> &Stations() const;
    // Requests answered (or carried out, for broadcasts) so far.
    uint64_t RequestCount() const;

    // Memory as JSON: { "1": { "run": true, "D100": 5, "D200": [1, 2, 3], "disabled": ["M4"] } }.
    // LoadJson returns false and sets *error on a bad document (memory partly loaded).
    bool LoadJson(const QByteArray &json, QString *error);
    QByteArray DumpJson() const;

    void SetLogSink(LogSink sink);
    void SetVerbose(bool verbose);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Byte sum of `bytes`, low eight bits, as two upper-case hex digits.
QByteArray Checksum(const QByteArray &bytes);
// A complete frame: STX, station, command, data, checksum, ETX.
QByteArray MakeFrame(int station, const QByteArray &command, const QByteArray &data);

// Splits a byte stream into request frames: skips noise before STX, restarts at
// a new STX, keeps a partial frame until the rest arrives.
class FrameSplitter {
public:
    std::vector<QByteArray> Push(const QByteArray &bytes);
    // The same without copies: calls each(frame, size) for every complete
    // frame, in order. A frame lying whole in `bytes` is handed in place; one
    // that came in pieces is handed from a buffer kept for its capacity. The
    // pointer is good during the call only.
    template <typename F> void Split(const char *bytes, int size, F &&each) {
        using Each = std::remove_reference_t<F>;
        Split(
            bytes, size, [](void *f, const char *frame, int n) { (*static_cast<Each *>(f))(frame, n); },
            const_cast<void *>(static_cast<const void *>(&each)));
    }
    void Clear() { pending.clear(); }

private:
    void Split(const char *bytes, int size, void (*each)(void *, const char *, int), void *context);
    std::string pending;
};

// A network or pseudo-terminal front end, run by a thread of its own.
class Server {
public:
    enum class Kind { Tcp, Udp, Pty };
    // `address` and `port` are for TCP and UDP (port 0: an ephemeral port).
    Server(Simulator &sim, Kind kind, const QString &address = "127.0.0.1", uint16_t port = 0);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    // Opens the socket or pty and starts serving; returns once requests can be sent.
    bool Start(QString *error);
    void Stop();
    // The line behind a stream server (TCP, pty); set before Start.
    void SetLine(const LineSettings &line);
    uint16_t Port() const;   // TCP/UDP: the port listened on
    QString PtyPath() const; // Pty: the device path of the serial side

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace fbsim
