#include "fbsim.h"
#include "model.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace fbsim {

namespace {

constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr int MaxDiscretes = 256; // 43, 44, 45
constexpr int MaxWords = 64;      // 46, 47: 16-bit words per frame
constexpr int MaxMixedRead = 64;  // 48
constexpr int MaxMixedWrite = 32; // 49
constexpr int MaxFrame = 1024;    // longer partial frames are dropped as noise
constexpr int ScanMs = 10;        // one scan of the built-in program

const char HexDigits[] = "0123456789ABCDEF";

// The two hex digits of every byte value, high digit first.
struct HexPairTable {
    char digits[256][2];
    constexpr HexPairTable() : digits() {
        for (int i = 0; i < 256; ++i) {
            digits[i][0] = "0123456789ABCDEF"[i >> 4];
            digits[i][1] = "0123456789ABCDEF"[i & 0xF];
        }
    }
};
constexpr HexPairTable HexPairs;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of a request's data field (or of a whole request), not copied.
struct Bytes {
    const char *p;
    int n;
    int size() const { return n; }
    bool isEmpty() const { return n == 0; }
    char operator[](int i) const { return p[i]; }
};

// Reads `digits` upper-case hex digits at `pos`; false when any is not one.
bool ReadHex(Bytes data, int pos, int digits, uint32_t &value) {
    if (pos < 0 || pos + digits > data.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = HexValue(data[pos + i]);
        if (d < 0) return false;
        v = (v << 4) | uint32_t(d);
    }
    value = v;
    return true;
}

// Appends `digits` upper-case hex digits of value, most significant first.
void AppendHex(QByteArray &out, uint32_t value, int digits) {
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = HexDigits[value & 0xF];
        value >>= 4;
    }
    out.append(buf, digits);
}

// The same on the reply being built.
void PutHex(std::string &out, uint32_t value, int digits) {
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = HexDigits[value & 0xF];
        value >>= 4;
    }
    out.append(buf, size_t(digits));
}

QByteArray Hex(uint32_t value, int digits) {
    QByteArray out;
    AppendHex(out, value, digits);
    return out;
}

QString HexAscii(const QByteArray &bytes) {
    QString hex = QString::fromLatin1(bytes.toHex(' ').toUpper());
    QString ascii;
    for (char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 0x02)
            ascii += QLatin1String("<STX>");
        else if (u == 0x03)
            ascii += QLatin1String("<ETX>");
        else if (u >= 0x20 && u < 0x7F)
            ascii += QLatin1Char(c);
        else
            ascii += QStringLiteral("<%1>").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    }
    return hex + QLatin1String("  |") + ascii + QLatin1Char('|');
}

const char *const FaultNames[] = {"drop",  "corrupt",    "truncate",      "wrongStation", "errorCode",
                                  "delay", "byteByByte", "garbageBefore", "garbageAfter"};
constexpr int FaultKinds = 9;

const FaultRule &RuleAt(const FaultConfig &f, int i) {
    const FaultRule *rules[FaultKinds] = {&f.drop,         &f.corrupt,       &f.truncate,
                                          &f.wrongStation, &f.errorCode,     &f.delay,
                                          &f.byteByByte,   &f.garbageBefore, &f.garbageAfter};
    return *rules[i];
}

enum FaultKind {
    Drop,
    Corrupt,
    Truncate,
    WrongStation,
    ErrorCode,
    Delay,
    ByteByByte,
    GarbageBefore,
    GarbageAfter
};

} // namespace

bool FaultConfig::Any() const {
    for (int i = 0; i < FaultKinds; ++i)
        if (RuleAt(*this, i).Active()) return true;
    return false;
}

QByteArray Checksum(const QByteArray &bytes) {
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<unsigned char>(c);
    return Hex(sum & 0xFF, 2);
}

QByteArray MakeFrame(int station, const QByteArray &command, const QByteArray &data) {
    QByteArray f;
    f.reserve(data.size() + 8);
    f.append(STX);
    AppendHex(f, uint32_t(station) & 0xFF, 2);
    f.append(command);
    f.append(data);
    unsigned sum = 0;
    for (char c : f)
        sum += static_cast<unsigned char>(c);
    AppendHex(f, sum & 0xFF, 2);
    f.append(ETX);
    return f;
}

std::vector<QByteArray> FrameSplitter::Push(const QByteArray &bytes) {
    // Byte by byte: an STX starts a frame, whatever came before it; bytes
    // outside a frame are noise; an ETX ends the frame; a partial frame that
    // grows beyond MaxFrame is dropped. Runs of plain bytes are taken at once.
    std::vector<QByteArray> frames;
    const char *p = bytes.constData();
    const char *const end = p + bytes.size();
    while (p < end) {
        if (pending.isEmpty()) {
            p = static_cast<const char *>(std::memchr(p, STX, size_t(end - p)));
            if (!p) break;
            // A frame starting here: while it lies in `bytes`, it is taken from there.
            const char *q = p + 1;
            while (q < end && *q != STX && *q != ETX && q - p <= MaxFrame)
                ++q;
            if (q < end && *q == ETX && q - p <= MaxFrame) {
                frames.emplace_back(p, int(q + 1 - p));
                p = q + 1;
                continue;
            }
            pending = QByteArray(1, STX);
            ++p;
            continue;
        }
        // Inside a frame: plain bytes up to the next STX or ETX.
        const char *q = p;
        while (q < end && *q != STX && *q != ETX)
            ++q;
        const int room = MaxFrame + 1 - pending.size(); // plain bytes that fit before the drop
        if (q - p >= room) {
            pending.clear();
            p += room;
            continue;
        }
        pending.append(p, int(q - p));
        p = q;
        if (p == end) break;
        if (*p == STX) {
            pending = QByteArray(1, STX);
        } else {
            pending.append(ETX);
            frames.push_back(pending);
            pending.clear();
        }
        ++p;
    }
    return frames;
}

struct Simulator::Impl {
    Config config;
    Profile profile;
    std::map<int, std::unique_ptr<StationMemory>> stations;
    FaultConfig faults;
    bool faultsOn = false; // faults.Any(), kept up to date with faults
    std::mt19937_64 rng;
    std::map<QString, uint64_t> faultCounts;
    uint64_t requests = 0;
    FrameSplitter splitter;
    LogSink sink;
    bool verbose = false;
    std::string reply; // the reply being built, kept for its capacity
    mutable std::recursive_mutex lock;

    void Log(const QString &line) const {
        if (!sink) return;
        sink(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")) + QLatin1Char(' ') + line);
    }

    StationMemory *Station(int s) const {
        auto it = stations.find(s);
        return it == stations.end() ? nullptr : it->second.get();
    }

    void SetFaults(const FaultConfig &f) {
        faults = f;
        faultsOn = f.Any();
    }

    // A command appends its reply data to `out` and returns its error
    // character; the caller drops the data of anything but '0'.
    char Execute(StationMemory &m, const char *command, Bytes data, std::string &out);
    char ReadPoints(StationMemory &m, Bytes data, bool flags, std::string &out);
    char WritePoints(StationMemory &m, Bytes data);
    char Control(StationMemory &m, Bytes data);
    char ReadRegisters(StationMemory &m, Bytes data, std::string &out);
    char WriteRegisters(StationMemory &m, Bytes data);
    char MixedRead(StationMemory &m, Bytes data, std::string &out);
    char MixedWrite(StationMemory &m, Bytes data);
    char Status(StationMemory &m, Bytes data, bool detailed, std::string &out);
    char RunStop(StationMemory &m, Bytes data);

    // Decides which faults strike the current request (before it is carried
    // out: a PLC that answers with an error code has not done the work).
    void DrawFaults(bool hit[FaultKinds]);
    Response Inject(QByteArray reply, int station, const char *command, const bool hit[FaultKinds]);
    void Scan(StationMemory &m);
};

// A value fits an element when it has no bits beyond the element's width.
static bool Fits(const Element &e, uint64_t value) {
    const int bits = ElementBits(e);
    return bits >= 32 ? value <= 0xFFFFFFFFull : value < (uint64_t(1) << bits);
}

// Count field of the discrete commands: "00" stands for 256.
static bool DiscreteCount(Bytes data, int &count) {
    uint32_t c;
    if (!ReadHex(data, 0, 2, c)) return false;
    count = c == 0 ? MaxDiscretes : int(c);
    return true;
}

static int ParseWireElement(Bytes data, int pos, Element &e) {
    return ParseWireElement(data.p, data.n, pos, e);
}

char Simulator::Impl::ReadPoints(StationMemory &m, Bytes data, bool flags, std::string &out) {
    int count;
    Element e;
    if (!DiscreteCount(data, count)) return '4';
    const int used = ParseWireElement(data, 2, e);
    if (used < 0 || e.form != Form::Point || 2 + used != data.size()) return '4';
    if (!m.PointExists(e.area, e.number) || !m.PointExists(e.area, e.number + count - 1)) return 'A';
    // Both ends exist, so every point between them does.
    const uint8_t *v = (flags ? m.DisabledFlags(e.area) : m.Points(e.area)) + e.number;
    const size_t at = out.size();
    out.resize(at + size_t(count));
    char *o = &out[at];
    for (int i = 0; i < count; ++i)
        o[i] = v[i] ? '1' : '0';
    return '0';
}

char Simulator::Impl::WritePoints(StationMemory &m, Bytes data) {
    int count;
    Element e;
    if (!DiscreteCount(data, count)) return '4';
    const int used = ParseWireElement(data, 2, e);
    if (used < 0 || e.form != Form::Point || 2 + used + count != data.size()) return '4';
    const char *values = data.p + 2 + used;
    for (int i = 0; i < count; ++i)
        if (values[i] != '0' && values[i] != '1') return '4';
    if (!m.PointExists(e.area, e.number) || !m.PointExists(e.area, e.number + count - 1)) return 'A';
    for (int i = 0; i < count; ++i)
        m.SetPoint(e.area, e.number + i, values[i] == '1');
    return '0';
}

char Simulator::Impl::Control(StationMemory &m, Bytes data) {
    Element e;
    if (data.size() < 1 || data[0] < '0' || data[0] > '9') return '4';
    const int used = ParseWireElement(data, 1, e);
    if (used < 0 || e.form != Form::Point || 1 + used != data.size()) return '4';
    const int action = data[0] - '0';
    if (action < 1 || action > 4) return '2';
    if (!m.PointExists(e.area, e.number)) return 'A';
    switch (action) {
    case 1:
        m.SetDisabledFlag(e.area, e.number, true);
        break;
    case 2:
        m.SetDisabledFlag(e.area, e.number, false);
        break;
    case 3:
        m.SetPoint(e.area, e.number, true);
        break;
    case 4:
        m.SetPoint(e.area, e.number, false);
        break;
    }
    return '0';
}

// Count and first element of a 46 or 47 request; the elements of the run
// follow the first one by StationMemory::Next.
struct RegisterRun {
    Element first;
    int count = 0;
    int headerLength = 0;
    int valueDigits = 0; // hex digits per element value
};

static char ParseRegisterRun(Bytes data, RegisterRun &run) {
    uint32_t count;
    Element e;
    if (!ReadHex(data, 0, 2, count)) return '4';
    const int used = ParseWireElement(data, 2, e);
    if (used < 0 || e.form == Form::Point) return '4';
    run.headerLength = 2 + used;
    run.valueDigits = StationMemory::Words(e) * 4;
    if (count == 0 || int(count) * StationMemory::Words(e) > MaxWords) return '2';
    run.first = e;
    run.count = int(count);
    return '0';
}

char Simulator::Impl::ReadRegisters(StationMemory &m, Bytes data, std::string &out) {
    RegisterRun run;
    const char err = ParseRegisterRun(data, run);
    if (err != '0') return err;
    if (run.headerLength != data.size()) return '4';
    const size_t at = out.size();
    if (run.first.form == Form::Reg16) {
        if (const uint16_t *r = m.Reg16Run(run.first.area, run.first.number, run.count)) {
            out.resize(at + size_t(run.count) * 4);
            char *o = &out[at];
            for (int i = 0; i < run.count; ++i, o += 4) {
                const unsigned v = r[i];
                std::memcpy(o, HexPairs.digits[v >> 8], 2);
                std::memcpy(o + 2, HexPairs.digits[v & 0xFF], 2);
            }
            return '0';
        }
    }
    out.reserve(at + size_t(run.count) * size_t(run.valueDigits) + 3);
    Element e = run.first;
    for (int i = 0; i < run.count; ++i) {
        uint32_t v;
        if (!m.Get(e, v)) return 'A';
        PutHex(out, v, run.valueDigits);
        e = m.Next(e);
    }
    return '0';
}

char Simulator::Impl::WriteRegisters(StationMemory &m, Bytes data) {
    RegisterRun run;
    const char err = ParseRegisterRun(data, run);
    if (err != '0') return err;
    if (run.headerLength + run.count * run.valueDigits != data.size()) return '4';
    uint32_t values[MaxWords];
    for (int i = 0; i < run.count; ++i)
        if (!ReadHex(data, run.headerLength + i * run.valueDigits, run.valueDigits, values[i])) return '4';
    Element e = run.first;
    for (int i = 0; i < run.count; ++i, e = m.Next(e))
        if (!m.Exists(e)) return 'A';
    e = run.first;
    for (int i = 0; i < run.count; ++i, e = m.Next(e))
        m.Set(e, values[i]);
    return '0';
}

// Hex digits (or, for a point, characters) of one element's value in 48 and 49.
static int ValueChars(const Element &e) {
    return e.form == Form::Point ? 1 : ElementBits(e) / 4;
}

char Simulator::Impl::MixedRead(StationMemory &m, Bytes data, std::string &out) {
    uint32_t count;
    if (!ReadHex(data, 0, 2, count)) return '4';
    if (count == 0 || count > MaxMixedRead) return '2';
    Element elements[MaxMixedRead];
    int pos = 2;
    for (uint32_t i = 0; i < count; ++i) {
        const int used = ParseWireElement(data, pos, elements[i]);
        if (used < 0) return '4';
        pos += used;
    }
    if (pos != data.size()) return '4';
    for (uint32_t i = 0; i < count; ++i) {
        const Element &e = elements[i];
        uint32_t v;
        if (!m.Get(e, v)) return 'A';
        if (e.form == Form::Point)
            out.push_back(v ? '1' : '0');
        else
            PutHex(out, v, ValueChars(e));
    }
    return '0';
}

char Simulator::Impl::MixedWrite(StationMemory &m, Bytes data) {
    uint32_t count;
    if (!ReadHex(data, 0, 2, count)) return '4';
    if (count == 0 || count > MaxMixedWrite) return '2';
    Element elements[MaxMixedWrite];
    uint32_t values[MaxMixedWrite];
    int pos = 2;
    for (uint32_t i = 0; i < count; ++i) {
        Element &e = elements[i];
        const int used = ParseWireElement(data, pos, e);
        if (used < 0) return '4';
        pos += used;
        uint32_t v;
        if (e.form == Form::Point) {
            if (pos >= data.size() || (data[pos] != '0' && data[pos] != '1')) return '4';
            v = data[pos] == '1';
        } else if (!ReadHex(data, pos, ValueChars(e), v)) {
            return '4';
        }
        pos += ValueChars(e);
        values[i] = v;
    }
    if (pos != data.size()) return '4';
    for (uint32_t i = 0; i < count; ++i)
        if (!m.Exists(elements[i])) return 'A';
    for (uint32_t i = 0; i < count; ++i)
        m.Set(elements[i], values[i]);
    return '0';
}

char Simulator::Impl::Status(StationMemory &m, Bytes data, bool detailed, std::string &out) {
    if (!data.isEmpty()) return '4';
    // Status byte 1: bit 0 RUN; the ladder, ROM pack, watchdog, ID and
    // emergency-stop bits stay clear in the model. Bytes 2 and 3 are reserved.
    PutHex(out, m.running ? 0x01 : 0x00, 2);
    PutHex(out, 0, 2);
    PutHex(out, 0, 2);
    if (detailed) {
        // Unit and area sizes, four hex digits each: unit type, I/O points
        // (inputs + outputs), OS version, ladder size, DI, DO, AI, AO, M, S,
        // L, R, D, T, C.
        const Profile &p = m.profile;
        const uint32_t fields[] = {0x0001,
                                   uint32_t(p.points[PointIndex(Area::X)] + p.points[PointIndex(Area::Y)]),
                                   0x0100,
                                   0x0000,
                                   uint32_t(p.points[PointIndex(Area::X)]),
                                   uint32_t(p.points[PointIndex(Area::Y)]),
                                   0,
                                   0,
                                   uint32_t(p.points[PointIndex(Area::M)]),
                                   uint32_t(p.points[PointIndex(Area::S)]),
                                   0,
                                   uint32_t(p.registerSize[RegisterIndex(Area::R)]),
                                   uint32_t(p.registerSize[RegisterIndex(Area::D)]),
                                   uint32_t(p.points[PointIndex(Area::T)]),
                                   uint32_t(p.points[PointIndex(Area::C)])};
        for (uint32_t f : fields)
            PutHex(out, std::min<uint32_t>(f, 0xFFFF), 4);
    }
    return '0';
}

char Simulator::Impl::RunStop(StationMemory &m, Bytes data) {
    if (data.size() != 1) return '4';
    if (data[0] != '0' && data[0] != '1') return '2';
    m.running = data[0] == '1';
    return '0';
}

char Simulator::Impl::Execute(StationMemory &m, const char *command, Bytes data, std::string &out) {
    if (command[0] == '5') return command[1] == '3' ? Status(m, data, true, out) : '4';
    if (command[0] != '4') return '4';
    switch (command[1]) {
    case '0':
        return Status(m, data, false, out);
    case '1':
        return RunStop(m, data);
    case '2':
        return Control(m, data);
    case '3':
        return ReadPoints(m, data, true, out);
    case '4':
        return ReadPoints(m, data, false, out);
    case '5':
        return WritePoints(m, data);
    case '6':
        return ReadRegisters(m, data, out);
    case '7':
        return WriteRegisters(m, data);
    case '8':
        return MixedRead(m, data, out);
    case '9':
        return MixedWrite(m, data);
    case 'E':
        out.append(data.p, size_t(data.n));
        return '0';
    }
    return '4';
}

void Simulator::Impl::DrawFaults(bool hit[FaultKinds]) {
    for (int i = 0; i < FaultKinds; ++i)
        hit[i] = false;
    if (!faultsOn) return;
    const uint64_t n = requests;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < FaultKinds; ++i) {
        const FaultRule &rule = RuleAt(faults, i);
        bool h = false;
        if (rule.probability > 0.0 && unit(rng) < rule.probability) h = true;
        if (rule.every > 0 && n % uint64_t(rule.every) == 0) h = true;
        if (rule.count > 0 && n > uint64_t(std::max(rule.after, 0)) &&
            n <= uint64_t(std::max(rule.after, 0)) + uint64_t(rule.count))
            h = true;
        hit[i] = h;
    }
}

Response Simulator::Impl::Inject(QByteArray reply, int station, const char *commandChars,
                                 const bool hit[FaultKinds]) {
    Response r;
    r.bytes = std::move(reply);
    if (!faultsOn) return r;
    const uint64_t n = requests;
    const QByteArray command(commandChars, 2);
    auto note = [&](int kind, const QString &detail) {
        ++faultCounts[QString::fromLatin1(FaultNames[kind])];
        if (sink)
            Log(QStringLiteral("fault %1 on request %2 (station %3, command %4)%5")
                    .arg(QString::fromLatin1(FaultNames[kind]))
                    .arg(n)
                    .arg(station)
                    .arg(QString::fromLatin1(command))
                    .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail));
    };
    if (hit[Drop]) {
        note(Drop, QString());
        r.bytes.clear();
        return r;
    }
    if (hit[ErrorCode]) {
        r.bytes = MakeFrame(station, command, QByteArray(1, faults.errorChar));
        note(ErrorCode, QStringLiteral("error %1").arg(QLatin1Char(faults.errorChar)));
    }
    if (hit[WrongStation]) {
        const int other = station % 254 + 1;
        QByteArray body = r.bytes.left(r.bytes.size() - 3);
        body.replace(1, 2, Hex(uint32_t(other), 2));
        r.bytes = body + Checksum(body) + QByteArray(1, ETX);
        note(WrongStation, QStringLiteral("answered as station %1").arg(other));
    }
    if (hit[Corrupt]) {
        const int pos = r.bytes.size() - 3 + int(rng() % 2);
        const int old = HexValue(r.bytes[pos]);
        r.bytes[pos] = HexDigits[(old + 1 + int(rng() % 15)) % 16];
        note(Corrupt, QStringLiteral("checksum digit %1 -> %2")
                          .arg(QLatin1Char(HexDigits[old]))
                          .arg(QLatin1Char(r.bytes[pos])));
    }
    if (hit[Truncate]) {
        const int keep = 1 + int(rng() % uint64_t(r.bytes.size() - 1));
        r.bytes.truncate(keep);
        note(Truncate, QStringLiteral("%1 bytes kept").arg(keep));
    }
    auto garbage = [&]() {
        QByteArray g;
        for (int i = 0; i < faults.garbageLength; ++i)
            g.append(char(0x20 + rng() % 0x5F));
        return g;
    };
    if (hit[GarbageBefore]) {
        const QByteArray g = garbage();
        r.bytes.prepend(g);
        note(GarbageBefore, QString::fromLatin1(g.toHex().toUpper()));
    }
    if (hit[GarbageAfter]) {
        const QByteArray g = garbage();
        r.bytes.append(g);
        note(GarbageAfter, QString::fromLatin1(g.toHex().toUpper()));
    }
    if (hit[Delay]) {
        int d = faults.delayMs;
        if (faults.jitterMs > 0) d += int(rng() % uint64_t(2 * faults.jitterMs + 1)) - faults.jitterMs;
        r.delayMs = std::max(d, 0);
        note(Delay, QStringLiteral("%1 ms").arg(r.delayMs));
    }
    if (hit[ByteByByte]) {
        r.byteByByte = true;
        r.byteGapMs = std::max(faults.byteGapMs, 0);
        note(ByteByByte, QStringLiteral("%1 ms between bytes").arg(r.byteGapMs));
    }
    return r;
}

void Simulator::Impl::Scan(StationMemory &m) {
    auto settable = [&](Area a, int n) {
        bool d = true;
        return m.GetDisabled(a, n, d) && !d;
    };
    uint16_t scans = 0;
    if (m.Get16(Area::D, 0, scans)) m.Set16(Area::D, 0, uint16_t(scans + 1));
    uint32_t c32 = 0;
    if (m.GetCounter(200, c32)) m.SetCounter(200, c32 + 1);

    m.blinkMs += ScanMs;
    bool y0 = false;
    m.GetPoint(Area::Y, 0, y0);
    if (m.blinkMs >= 500) {
        m.blinkMs -= 500;
        if (settable(Area::Y, 0)) {
            y0 = !y0;
            m.SetPoint(Area::Y, 0, y0);
        }
    }

    // Timer 0: 10 ms ticks; contact on from 100 ticks, restart at 200.
    uint16_t rt = 0;
    if (m.Get16(Area::RT, 0, rt)) {
        rt = rt + 1 >= 200 ? 0 : uint16_t(rt + 1);
        m.Set16(Area::RT, 0, rt);
        if (settable(Area::T, 0)) m.SetPoint(Area::T, 0, rt >= 100);
    }

    // Counter 0: rising edges of Y0, contact on at 10, next edge restarts.
    if (y0 && !m.lastBlink) {
        uint16_t rc = 0;
        if (m.Get16(Area::RC, 0, rc)) {
            rc = rc >= 10 ? 0 : uint16_t(rc + 1);
            m.Set16(Area::RC, 0, rc);
            if (settable(Area::C, 0)) m.SetPoint(Area::C, 0, rc >= 10);
        }
    }
    m.lastBlink = y0;
}

Simulator::Simulator(const Config &config) : impl(new Impl) {
    impl->config = config;
    if (!Profile::ByName(config.profile, impl->profile))
        Profile::ByName(QStringLiteral("default"), impl->profile);
    impl->SetFaults(config.faults);
    impl->rng.seed(config.seed);
    for (int s : config.stations) {
        if (s < 1 || s > 254 || impl->stations.count(s)) continue;
        impl->stations[s].reset(new StationMemory(s, impl->profile));
        impl->stations[s]->running = config.run;
    }
    impl->config.stations.clear();
    for (const auto &s : impl->stations)
        impl->config.stations.push_back(s.first);
}

Simulator::~Simulator() = default;

Response Simulator::Handle(const QByteArray &request) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    if (impl->verbose) impl->Log(QStringLiteral("rx ") + HexAscii(request));
    auto ignore = [&](const char *why) {
        if (impl->verbose) impl->Log(QStringLiteral("no reply: %1").arg(QLatin1String(why)));
        return Response();
    };
    // STX, 2 station digits, 2 command characters, data, 2 checksum digits, ETX.
    const int size = request.size();
    const char *p = request.constData();
    if (size < 8 || p[0] != STX || p[size - 1] != ETX) return ignore("broken framing");
    // The body is all but the checksum and ETX: no STX after its first byte, no ETX.
    const int bodyLength = size - 3;
    unsigned sum = static_cast<unsigned char>(STX);
    for (int i = 1; i < bodyLength; ++i) {
        const char c = p[i];
        if (c == STX || c == ETX) return ignore("broken framing");
        sum += static_cast<unsigned char>(c);
    }
    if (p[size - 3] != HexDigits[(sum >> 4) & 0xF] || p[size - 2] != HexDigits[sum & 0xF])
        return ignore("bad checksum");
    uint32_t station;
    if (!ReadHex(Bytes{p, bodyLength}, 1, 2, station)) return ignore("bad station number");
    const char *command = p + 3;
    const Bytes data{p + 5, bodyLength - 5};

    std::string &out = impl->reply;
    if (station == 0) {
        ++impl->requests;
        for (auto &s : impl->stations) {
            out.clear();
            impl->Execute(*s.second, command, data, out);
        }
        return ignore("broadcast");
    }
    StationMemory *m = impl->Station(int(station));
    if (!m) return ignore("another station");
    ++impl->requests;
    bool hit[FaultKinds];
    impl->DrawFaults(hit);
    // The reply: STX, station, command, error character, data, checksum, ETX.
    out.clear();
    out.push_back(STX);
    PutHex(out, station, 2);
    out.append(command, 2);
    // The loop-back echoes the request's data verbatim, right after the
    // command: the client puts its own "0" where other replies carry the
    // error character. With loopbackErrorChar the unit adds an error
    // character of its own before the echo.
    const bool verbatim = command[0] == '4' && command[1] == 'E' && !impl->config.loopbackErrorChar;
    if (!verbatim) out.push_back('0');
    constexpr size_t ErrorAt = 5;
    // An error answer means the request was refused: it is not carried out.
    if (!hit[ErrorCode]) {
        const char error = impl->Execute(*m, command, data, out);
        if (error != '0') {
            out.resize(ErrorAt + 1);
            out[ErrorAt] = error;
        }
    }
    unsigned replySum = 0;
    for (char c : out)
        replySum += static_cast<unsigned char>(c);
    PutHex(out, replySum & 0xFF, 2);
    out.push_back(ETX);
    Response r = impl->Inject(QByteArray(out.data(), int(out.size())), int(station), command, hit);
    if (impl->verbose) {
        if (r.bytes.isEmpty())
            impl->Log(QStringLiteral("no reply: dropped"));
        else
            impl->Log(QStringLiteral("tx ") + HexAscii(r.bytes));
    }
    return r;
}

std::vector<Response> Simulator::Feed(const QByteArray &bytes) {
    std::vector<QByteArray> frames;
    {
        std::lock_guard<std::recursive_mutex> guard(impl->lock);
        frames = impl->splitter.Push(bytes);
    }
    std::vector<Response> out;
    for (const QByteArray &f : frames) {
        Response r = Handle(f);
        if (!r.bytes.isEmpty()) out.push_back(std::move(r));
    }
    return out;
}

void Simulator::Advance(int ms) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    if (!impl->config.run || ms <= 0) return;
    for (auto &s : impl->stations) {
        StationMemory &m = *s.second;
        if (!m.running) continue;
        m.scanRemainderMs += ms;
        while (m.scanRemainderMs >= ScanMs) {
            m.scanRemainderMs -= ScanMs;
            impl->Scan(m);
        }
    }
}

bool Simulator::Read(int station, const QString &element, uint32_t &value) const {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    const StationMemory *m = impl->Station(station);
    Element e;
    return m && ParseElementName(element, e) && m->Get(e, value);
}

bool Simulator::Write(int station, const QString &element, uint32_t value) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    StationMemory *m = impl->Station(station);
    Element e;
    return m && ParseElementName(element, e) && Fits(e, value) && m->Set(e, value);
}

bool Simulator::Disabled(int station, const QString &point, bool &disabled) const {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    const StationMemory *m = impl->Station(station);
    Element e;
    return m && ParseElementName(point, e) && e.form == Form::Point &&
           m->GetDisabled(e.area, e.number, disabled);
}

bool Simulator::SetDisabled(int station, const QString &point, bool disabled) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    StationMemory *m = impl->Station(station);
    Element e;
    return m && ParseElementName(point, e) && e.form == Form::Point &&
           m->SetDisabledFlag(e.area, e.number, disabled);
}

bool Simulator::Running(int station) const {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    const StationMemory *m = impl->Station(station);
    return m && m->running;
}

void Simulator::SetRunning(int station, bool running) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    if (StationMemory *m = impl->Station(station)) m->running = running;
}

const std::vector<int> &Simulator::Stations() const {
    return impl->config.stations;
}

uint64_t Simulator::RequestCount() const {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    return impl->requests;
}

void Simulator::SetFaults(const FaultConfig &faults) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    impl->SetFaults(faults);
}

std::map<QString, uint64_t> Simulator::FaultCounts() const {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    return impl->faultCounts;
}

void Simulator::SetLogSink(LogSink sink) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    impl->sink = std::move(sink);
}

void Simulator::SetVerbose(bool verbose) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    impl->verbose = verbose;
}

bool Simulator::LoadJson(const QByteArray &json, QString *error) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    auto fail = [&](const QString &why) {
        if (error) *error = why;
        return false;
    };
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (doc.isNull()) return fail(pe.errorString());
    if (!doc.isObject()) return fail(QStringLiteral("the document is not an object of stations"));
    const QJsonObject top = doc.object();
    for (auto st = top.begin(); st != top.end(); ++st) {
        bool ok = false;
        const int number = st.key().toInt(&ok);
        StationMemory *m = ok ? impl->Station(number) : nullptr;
        if (!m) return fail(QStringLiteral("station \"%1\" is not simulated").arg(st.key()));
        if (!st.value().isObject()) return fail(QStringLiteral("station %1: not an object").arg(number));
        const QJsonObject mem = st.value().toObject();
        for (auto it = mem.begin(); it != mem.end(); ++it) {
            const QString key = it.key();
            const QJsonValue v = it.value();
            if (key == QLatin1String("run")) {
                m->running = v.toBool();
                continue;
            }
            if (key == QLatin1String("disabled")) {
                for (const QJsonValue &p : v.toArray()) {
                    Element e;
                    if (!ParseElementName(p.toString(), e) || e.form != Form::Point ||
                        !m->SetDisabledFlag(e.area, e.number, true))
                        return fail(
                            QStringLiteral("station %1: no point \"%2\"").arg(number).arg(p.toString()));
                }
                continue;
            }
            Element e;
            if (!ParseElementName(key, e))
                return fail(QStringLiteral("station %1: bad element \"%2\"").arg(number).arg(key));
            const QJsonArray values = v.isArray() ? v.toArray() : QJsonArray{v};
            for (const QJsonValue &x : values) {
                if (!x.isDouble())
                    return fail(QStringLiteral("station %1: %2: not a number").arg(number).arg(key));
                const double d = x.toDouble();
                if (!(d >= 0 && d <= 4294967295.0) || d != std::floor(d) || !Fits(e, uint64_t(d)))
                    return fail(QStringLiteral("station %1: %2: %3 does not fit")
                                    .arg(number)
                                    .arg(QString::fromLatin1(WireName(e)))
                                    .arg(d));
                const uint32_t value = uint32_t(uint64_t(d));
                if (!m->Set(e, value))
                    return fail(QStringLiteral("station %1: %2 is outside the profile")
                                    .arg(number)
                                    .arg(QString::fromLatin1(WireName(e))));
                e = m->Next(e);
            }
        }
    }
    return true;
}

QByteArray Simulator::DumpJson() const {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    QJsonObject top;
    for (const auto &s : impl->stations) {
        QJsonObject mem;
        QJsonArray disabled;
        mem.insert(QStringLiteral("run"), s.second->running);
        MemoryDumper::Walk(
            *s.second, [&](const QString &name, uint32_t v) { mem.insert(name, double(v)); },
            [&](const QString &name) { disabled.append(name); });
        if (!disabled.isEmpty()) mem.insert(QStringLiteral("disabled"), disabled);
        top.insert(QString::number(s.first), mem);
    }
    return QJsonDocument(top).toJson(QJsonDocument::Indented);
}

} // namespace fbsim
