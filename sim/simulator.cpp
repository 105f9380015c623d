#include "fbsim.h"
#include "model.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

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

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` upper-case hex digits at `pos`; false when any is not one.
bool ReadHex(const QByteArray &data, int pos, int digits, uint32_t &value) {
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

QByteArray Hex(uint32_t value, int digits) {
    QByteArray out;
    AppendHex(out, value, digits);
    return out;
}

// The outcome of one command: error character and reply data.
struct Result {
    char error = '0';
    QByteArray data;
};

Result Error(char c) {
    return Result{c, QByteArray()};
}
Result Ok(const QByteArray &data = QByteArray()) {
    return Result{'0', data};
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
    std::vector<QByteArray> frames;
    for (char c : bytes) {
        if (c == STX) {
            // A new STX starts a frame, whatever came before it.
            pending = QByteArray(1, STX);
            continue;
        }
        if (pending.isEmpty()) continue; // noise between frames
        pending.append(c);
        if (c == ETX) {
            frames.push_back(pending);
            pending.clear();
        } else if (pending.size() > MaxFrame) {
            pending.clear();
        }
    }
    return frames;
}

struct Simulator::Impl {
    Config config;
    Profile profile;
    std::map<int, std::unique_ptr<StationMemory>> stations;
    FaultConfig faults;
    std::mt19937_64 rng;
    std::map<QString, uint64_t> faultCounts;
    uint64_t requests = 0;
    FrameSplitter splitter;
    LogSink sink;
    bool verbose = false;
    mutable std::recursive_mutex lock;

    void Log(const QString &line) const {
        if (!sink) return;
        sink(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")) + QLatin1Char(' ') + line);
    }

    StationMemory *Station(int s) const {
        auto it = stations.find(s);
        return it == stations.end() ? nullptr : it->second.get();
    }

    Result Execute(StationMemory &m, const QByteArray &command, const QByteArray &data);
    Result ReadPoints(StationMemory &m, const QByteArray &data, bool flags);
    Result WritePoints(StationMemory &m, const QByteArray &data);
    Result Control(StationMemory &m, const QByteArray &data);
    Result ReadRegisters(StationMemory &m, const QByteArray &data);
    Result WriteRegisters(StationMemory &m, const QByteArray &data);
    Result MixedRead(StationMemory &m, const QByteArray &data);
    Result MixedWrite(StationMemory &m, const QByteArray &data);
    Result Status(StationMemory &m, const QByteArray &data, bool detailed);
    Result RunStop(StationMemory &m, const QByteArray &data);

    // Decides which faults strike the current request (before it is carried
    // out: a PLC that answers with an error code has not done the work).
    void DrawFaults(bool hit[FaultKinds]);
    Response Inject(const QByteArray &reply, int station, const QByteArray &command,
                    const bool hit[FaultKinds]);
    void Scan(StationMemory &m);
};

// A value fits an element when it has no bits beyond the element's width.
static bool Fits(const Element &e, uint64_t value) {
    const int bits = ElementBits(e);
    return bits >= 32 ? value <= 0xFFFFFFFFull : value < (uint64_t(1) << bits);
}

// Count field of the discrete commands: "00" stands for 256.
static bool DiscreteCount(const QByteArray &data, int &count) {
    uint32_t c;
    if (!ReadHex(data, 0, 2, c)) return false;
    count = c == 0 ? MaxDiscretes : int(c);
    return true;
}

Result Simulator::Impl::ReadPoints(StationMemory &m, const QByteArray &data, bool flags) {
    int count;
    Element e;
    if (!DiscreteCount(data, count)) return Error('4');
    const int used = ParseWireElement(data, 2, e);
    if (used < 0 || e.form != Form::Point || 2 + used != data.size()) return Error('4');
    if (!m.PointExists(e.area, e.number) || !m.PointExists(e.area, e.number + count - 1)) return Error('A');
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        bool v = false;
        if (flags)
            m.GetDisabled(e.area, e.number + i, v);
        else
            m.GetPoint(e.area, e.number + i, v);
        out.append(v ? '1' : '0');
    }
    return Ok(out);
}

Result Simulator::Impl::WritePoints(StationMemory &m, const QByteArray &data) {
    int count;
    Element e;
    if (!DiscreteCount(data, count)) return Error('4');
    const int used = ParseWireElement(data, 2, e);
    if (used < 0 || e.form != Form::Point || 2 + used + count != data.size()) return Error('4');
    const QByteArray values = data.mid(2 + used);
    for (char c : values)
        if (c != '0' && c != '1') return Error('4');
    if (!m.PointExists(e.area, e.number) || !m.PointExists(e.area, e.number + count - 1)) return Error('A');
    for (int i = 0; i < count; ++i)
        m.SetPoint(e.area, e.number + i, values[i] == '1');
    return Ok();
}

Result Simulator::Impl::Control(StationMemory &m, const QByteArray &data) {
    Element e;
    if (data.size() < 1 || data[0] < '0' || data[0] > '9') return Error('4');
    const int used = ParseWireElement(data, 1, e);
    if (used < 0 || e.form != Form::Point || 1 + used != data.size()) return Error('4');
    const int action = data[0] - '0';
    if (action < 1 || action > 4) return Error('2');
    if (!m.PointExists(e.area, e.number)) return Error('A');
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
    return Ok();
}

// Count, first element and the run of elements of a 46 or 47 request.
struct RegisterRun {
    std::vector<Element> elements;
    int headerLength = 0;
    int valueDigits = 0; // hex digits per element value
};

static char ParseRegisterRun(const StationMemory &m, const QByteArray &data, RegisterRun &run) {
    uint32_t count;
    Element e;
    if (!ReadHex(data, 0, 2, count)) return '4';
    const int used = ParseWireElement(data, 2, e);
    if (used < 0 || e.form == Form::Point) return '4';
    run.headerLength = 2 + used;
    run.valueDigits = StationMemory::Words(e) * 4;
    if (count == 0 || int(count) * StationMemory::Words(e) > MaxWords) return '2';
    run.elements.clear();
    for (uint32_t i = 0; i < count; ++i) {
        run.elements.push_back(e);
        e = m.Next(e);
    }
    return '0';
}

Result Simulator::Impl::ReadRegisters(StationMemory &m, const QByteArray &data) {
    RegisterRun run;
    const char err = ParseRegisterRun(m, data, run);
    if (err != '0') return Error(err);
    if (run.headerLength != data.size()) return Error('4');
    QByteArray out;
    out.reserve(int(run.elements.size()) * run.valueDigits + 1);
    for (const Element &e : run.elements) {
        uint32_t v;
        if (!m.Get(e, v)) return Error('A');
        AppendHex(out, v, run.valueDigits);
    }
    return Ok(out);
}

Result Simulator::Impl::WriteRegisters(StationMemory &m, const QByteArray &data) {
    RegisterRun run;
    const char err = ParseRegisterRun(m, data, run);
    if (err != '0') return Error(err);
    if (run.headerLength + int(run.elements.size()) * run.valueDigits != data.size()) return Error('4');
    std::vector<uint32_t> values;
    for (size_t i = 0; i < run.elements.size(); ++i) {
        uint32_t v;
        if (!ReadHex(data, run.headerLength + int(i) * run.valueDigits, run.valueDigits, v))
            return Error('4');
        values.push_back(v);
    }
    for (const Element &e : run.elements)
        if (!m.Exists(e)) return Error('A');
    for (size_t i = 0; i < run.elements.size(); ++i)
        m.Set(run.elements[i], values[i]);
    return Ok();
}

// Hex digits (or, for a point, characters) of one element's value in 48 and 49.
static int ValueChars(const Element &e) {
    return e.form == Form::Point ? 1 : ElementBits(e) / 4;
}

Result Simulator::Impl::MixedRead(StationMemory &m, const QByteArray &data) {
    uint32_t count;
    if (!ReadHex(data, 0, 2, count)) return Error('4');
    if (count == 0 || count > MaxMixedRead) return Error('2');
    std::vector<Element> elements;
    int pos = 2;
    for (uint32_t i = 0; i < count; ++i) {
        Element e;
        const int used = ParseWireElement(data, pos, e);
        if (used < 0) return Error('4');
        elements.push_back(e);
        pos += used;
    }
    if (pos != data.size()) return Error('4');
    QByteArray out;
    for (const Element &e : elements) {
        uint32_t v;
        if (!m.Get(e, v)) return Error('A');
        out.append(e.form == Form::Point ? QByteArray(1, v ? '1' : '0') : Hex(v, ValueChars(e)));
    }
    return Ok(out);
}

Result Simulator::Impl::MixedWrite(StationMemory &m, const QByteArray &data) {
    uint32_t count;
    if (!ReadHex(data, 0, 2, count)) return Error('4');
    if (count == 0 || count > MaxMixedWrite) return Error('2');
    std::vector<std::pair<Element, uint32_t>> writes;
    int pos = 2;
    for (uint32_t i = 0; i < count; ++i) {
        Element e;
        const int used = ParseWireElement(data, pos, e);
        if (used < 0) return Error('4');
        pos += used;
        uint32_t v;
        if (e.form == Form::Point) {
            if (pos >= data.size() || (data[pos] != '0' && data[pos] != '1')) return Error('4');
            v = data[pos] == '1';
        } else if (!ReadHex(data, pos, ValueChars(e), v)) {
            return Error('4');
        }
        pos += ValueChars(e);
        writes.emplace_back(e, v);
    }
    if (pos != data.size()) return Error('4');
    for (const auto &w : writes)
        if (!m.Exists(w.first)) return Error('A');
    for (const auto &w : writes)
        m.Set(w.first, w.second);
    return Ok();
}

Result Simulator::Impl::Status(StationMemory &m, const QByteArray &data, bool detailed) {
    if (!data.isEmpty()) return Error('4');
    // Status byte 1: bit 0 RUN; the ladder, ROM pack, watchdog, ID and
    // emergency-stop bits stay clear in the model. Bytes 2 and 3 are reserved.
    QByteArray out = Hex(m.running ? 0x01 : 0x00, 2) + Hex(0, 2) + Hex(0, 2);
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
            out.append(Hex(std::min<uint32_t>(f, 0xFFFF), 4));
    }
    return Ok(out);
}

Result Simulator::Impl::RunStop(StationMemory &m, const QByteArray &data) {
    if (data.size() != 1) return Error('4');
    if (data[0] != '0' && data[0] != '1') return Error('2');
    m.running = data[0] == '1';
    return Ok();
}

Result Simulator::Impl::Execute(StationMemory &m, const QByteArray &command, const QByteArray &data) {
    if (command == "40") return Status(m, data, false);
    if (command == "41") return RunStop(m, data);
    if (command == "42") return Control(m, data);
    if (command == "43") return ReadPoints(m, data, true);
    if (command == "44") return ReadPoints(m, data, false);
    if (command == "45") return WritePoints(m, data);
    if (command == "46") return ReadRegisters(m, data);
    if (command == "47") return WriteRegisters(m, data);
    if (command == "48") return MixedRead(m, data);
    if (command == "49") return MixedWrite(m, data);
    if (command == "4E") return Ok(data);
    if (command == "53") return Status(m, data, true);
    return Error('4');
}

void Simulator::Impl::DrawFaults(bool hit[FaultKinds]) {
    for (int i = 0; i < FaultKinds; ++i)
        hit[i] = false;
    if (!faults.Any()) return;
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

Response Simulator::Impl::Inject(const QByteArray &reply, int station, const QByteArray &command,
                                 const bool hit[FaultKinds]) {
    Response r;
    r.bytes = reply;
    if (!faults.Any()) return r;
    const uint64_t n = requests;
    auto note = [&](int kind, const QString &detail) {
        ++faultCounts[QString::fromLatin1(FaultNames[kind])];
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
    impl->faults = config.faults;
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
    if (request.size() < 8 || request[0] != STX || request[request.size() - 1] != ETX)
        return ignore("broken framing");
    const QByteArray body = request.left(request.size() - 3);
    if (body.indexOf(STX, 1) >= 0 || body.indexOf(ETX) >= 0) return ignore("broken framing");
    if (request.mid(request.size() - 3, 2) != Checksum(body)) return ignore("bad checksum");
    uint32_t station;
    if (!ReadHex(body, 1, 2, station)) return ignore("bad station number");
    const QByteArray command = body.mid(3, 2);
    const QByteArray data = body.mid(5);

    if (station == 0) {
        ++impl->requests;
        for (auto &s : impl->stations)
            impl->Execute(*s.second, command, data);
        return ignore("broadcast");
    }
    StationMemory *m = impl->Station(int(station));
    if (!m) return ignore("another station");
    ++impl->requests;
    bool hit[FaultKinds];
    impl->DrawFaults(hit);
    // An error answer means the request was refused: it is not carried out.
    const Result result = hit[ErrorCode] ? Result{} : impl->Execute(*m, command, data);
    const QByteArray reply = MakeFrame(int(station), command, QByteArray(1, result.error) + result.data);
    Response r = impl->Inject(reply, int(station), command, hit);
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
        if (!r.bytes.isEmpty()) out.push_back(r);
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
    impl->faults = faults;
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
