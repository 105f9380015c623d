// The simulator: stations, the request path (frame check, faults, command,
// reply) and the public accessors. The codec, the commands, the memory, the
// faults and the built-in program live in files of their own.
#include "codec.h"
#include "commands.h"
#include "faults.h"
#include "fbsim.h"
#include "forward.h"
#include "memory.h"
#include "program.h"

#include <QDateTime>
#include <cstring>
#include <mutex>
#include <string>

namespace fbsim {

namespace {

// Commands whose reply data only reads the memory: an error put in place of
// "0" keeps their data.
bool ReadsOnly(const char *command) {
    if (command[0] == '5') return command[1] == '3';
    if (command[0] != '4') return false;
    switch (command[1]) {
    case '0':
    case '3':
    case '4':
    case '6':
    case '8':
    case 'E':
        return true;
    }
    return false;
}

// Low eight bits of the byte sum of `n` bytes, eight bytes at a time: four
// 16-bit lanes each gather two bytes a step (at most 510), folded every 64
// steps before a lane could overflow.
unsigned ByteSum(const char *p, size_t n) {
    unsigned sum = 0;
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t lanes = 0;
        for (int step = 0; step < 64 && i + 8 <= n; ++step, i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            lanes += (w & 0x00FF00FF00FF00FFull) + ((w >> 8) & 0x00FF00FF00FF00FFull);
        }
        sum += unsigned((lanes + (lanes >> 16) + (lanes >> 32) + (lanes >> 48)) & 0xFFFF);
    }
    for (; i < n; ++i)
        sum += static_cast<unsigned char>(p[i]);
    return sum & 0xFF;
}

void LowerHex(std::string &out, size_t from) {
    for (size_t i = from; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'F') out[i] = char(out[i] - 'A' + 'a');
}

} // namespace

struct Simulator::Impl {
    Config config;
    Profile profile;
    mutable std::map<int, std::unique_ptr<StationMemory>> stations;
    FaultInjector faults;
    uint64_t requests = 0;
    FrameSplitter splitter;
    LogSink sink;
    bool verbose = false;
    bool lowerCase = false;
    bool keepRequests = false;
    QList<QByteArray> requestLog;
    std::string reply; // the reply being built, kept for its capacity
    mutable std::recursive_mutex lock;

    void Log(const QString &line) const {
        if (!sink) return;
        sink(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")) + QLatin1Char(' ') + line);
    }

    StationMemory *Station(int s) const {
        auto it = stations.find(s);
        if (it != stations.end()) return it->second.get();
        if (!config.anyStation || s < 1 || s > 254) return nullptr;
        StationMemory *m = new StationMemory(s, profile);
        m->running = m->program = config.run;
        if (config.initialValue) m->Fill(config.initialValue);
        stations[s].reset(m);
        return m;
    }

    void Answer(const char *p, int size, Response &r);
};

Simulator::Simulator(const Config &config) : impl(new Impl) {
    impl->config = config;
    if (!Profile::ByName(config.profile, impl->profile))
        Profile::ByName(QStringLiteral("default"), impl->profile);
    impl->faults.SetRules(config.faults);
    impl->faults.Seed(config.seed);
    for (int s : config.stations) {
        if (s < 1 || s > 254 || impl->stations.count(s)) continue;
        impl->stations[s].reset(new StationMemory(s, impl->profile));
        impl->stations[s]->running = impl->stations[s]->program = config.run;
        if (config.initialValue) impl->stations[s]->Fill(config.initialValue);
    }
    impl->config.stations.clear();
    for (const auto &s : impl->stations)
        impl->config.stations.push_back(s.first);
}

Simulator::~Simulator() = default;

Response Simulator::Handle(const QByteArray &request) {
    Response r;
    Handle(request.constData(), request.size(), r);
    return r;
}

void Simulator::Handle(const char *frame, int size, Response &reply) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    if (impl->keepRequests || impl->verbose) {
        const QByteArray request(frame, size);
        if (impl->keepRequests) impl->requestLog.append(request);
        if (impl->verbose) impl->Log(QStringLiteral("rx ") + HexAscii(request));
    }
    impl->Answer(frame, size, reply);
}

void Simulator::Impl::Answer(const char *p, int size, Response &r) {
    r.delayMs = 0;
    r.byteByByte = false;
    r.byteGapMs = 0;
    auto ignore = [&](const char *why) {
        if (verbose) Log(QStringLiteral("no reply: %1").arg(QLatin1String(why)));
        r.bytes.resize(0);
    };
    // STX, 2 station digits, 2 command characters, data, 2 checksum digits, ETX.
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

    std::string &out = reply;
    if (station == 0) {
        ++requests;
        for (auto &s : stations) {
            out.clear();
            Execute(*s.second, command, data, out);
        }
        return ignore("broadcast");
    }
    StationMemory *m = Station(int(station));
    if (!m) return ignore("another station");
    ++requests;
    const FaultHits hits = faults.Draw(requests);
    // The reply: STX, station, command, error character, data, checksum, ETX.
    out.clear();
    out.push_back(STX);
    PutHex(out, station, 2);
    out.append(command, 2);
    // The loop-back echoes the request's data verbatim, right after the
    // command: the client puts its own "0" where other replies carry the
    // error character. With loopbackErrorChar the unit adds an error
    // character of its own before the echo.
    const bool verbatim = command[0] == '4' && command[1] == 'E' && !config.loopbackErrorChar;
    if (!verbatim) out.push_back('0');
    constexpr size_t ErrorAt = 5;
    // An error answer means the request was refused: it is not carried out.
    // Only an error put in place of "0" still shows what a read would carry.
    const bool inPlace = hits.queued && hits.fault == Fault::ErrorInPlace;
    char error = '0';
    if (!hits.Refused() || (inPlace && ReadsOnly(command))) {
        error = Execute(*m, command, data, out);
        if (error != '0') {
            out.resize(ErrorAt + 1);
            out[ErrorAt] = error;
        }
    }
    if (inPlace && error == '0') out[ErrorAt] = hits.errorChar;
    if (lowerCase && error == '0') LowerHex(out, ErrorAt + 1);
    PutHex(out, ByteSum(out.data(), out.size()), 2);
    if (lowerCase) LowerHex(out, out.size() - 2);
    out.push_back(ETX);
    if (!hits.Any()) {
        r.bytes.resize(int(out.size()));
        std::memcpy(r.bytes.data(), out.data(), out.size());
    } else {
        const uint64_t n = requests;
        r = faults.Apply(QByteArray(out.data(), int(out.size())), int(station), command, hits,
                         [&](const QString &kind, const QString &detail) {
                             if (!sink) return;
                             Log(QStringLiteral("fault %1 on request %2 (station %3, command %4)%5")
                                     .arg(kind)
                                     .arg(n)
                                     .arg(station)
                                     .arg(QString::fromLatin1(command, 2))
                                     .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail));
                         });
    }
    if (verbose) {
        if (r.bytes.isEmpty())
            Log(QStringLiteral("no reply: dropped"));
        else
            Log(QStringLiteral("tx ") + HexAscii(r.bytes));
    }
}

Response Simulator::HandleForward(const QByteArray &request) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    if (impl->keepRequests) impl->requestLog.append(request);
    if (impl->verbose) impl->Log(QStringLiteral("rx forward ") + QString::fromLatin1(request.toHex(' ')));
    Response r;
    ForwardRequest q;
    if (!ParseForward(request.constData(), request.size(), q)) {
        if (impl->verbose) impl->Log(QStringLiteral("no reply: broken forwarding frame"));
        return r;
    }
    StationMemory *m = impl->Station(q.station);
    if (!m) {
        if (impl->verbose) impl->Log(QStringLiteral("no reply: another station"));
        return r;
    }
    ++impl->requests;
    const bool contacts = q.kind == 0 && (q.area == 4 || q.area == 5);
    std::string out;
    out.push_back(STX);
    PutHex(out, uint32_t(q.station), 2);
    out.append(q.kind == 1 ? "47" : contacts ? "44" : "46");
    out.push_back('0');
    const char error = ExecuteForward(*m, q, out);
    if (error != '0') {
        out.resize(6);
        out[5] = error;
    }
    PutHex(out, ByteSum(out.data(), out.size()), 2);
    out.push_back(ETX);
    r.bytes = QByteArray(out.data(), int(out.size()));
    if (impl->verbose) impl->Log(QStringLiteral("tx ") + HexAscii(r.bytes));
    return r;
}

std::vector<Response> Simulator::Feed(const QByteArray &bytes) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    std::vector<Response> out;
    impl->splitter.Split(bytes.constData(), bytes.size(), [&](const char *frame, int n) {
        Response r;
        Handle(frame, n, r);
        if (!r.bytes.isEmpty()) out.push_back(std::move(r));
    });
    return out;
}

void Simulator::Advance(int ms) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    if (ms <= 0) return;
    for (auto &s : impl->stations) {
        StationMemory &m = *s.second;
        if (!m.program || !m.running) continue;
        m.scanRemainderMs += ms;
        while (m.scanRemainderMs >= ScanMs) {
            m.scanRemainderMs -= ScanMs;
            Scan(m);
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
    impl->faults.SetRules(faults);
}

std::map<QString, uint64_t> Simulator::FaultCounts() const {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    return impl->faults.counts;
}

void Simulator::QueueFault(Fault fault, int times, char errorChar) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    impl->faults.Queue(fault, times, errorChar);
}

int Simulator::QueuedFaults() const {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    return impl->faults.Queued();
}

void Simulator::SetLowerCaseReplies(bool lowerCase) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    impl->lowerCase = lowerCase;
}

void Simulator::KeepRequests(bool keep) {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    impl->keepRequests = keep;
}

QList<QByteArray> Simulator::Requests() const {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    return impl->requestLog;
}

void Simulator::ClearRequests() {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    impl->requestLog.clear();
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
    return LoadMemoryJson(
        json, [&](int number) { return impl->Station(number); }, error);
}

QByteArray Simulator::DumpJson() const {
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    return DumpMemoryJson(impl->stations);
}

} // namespace fbsim
