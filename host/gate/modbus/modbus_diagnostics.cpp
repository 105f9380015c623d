#include "host/gate/modbus/modbus_diagnostics.h"

#include <set>

#ifndef FATEKFB_VERSION
#define FATEKFB_VERSION "0"
#endif

namespace fbgate {
namespace {

constexpr int kMeiDeviceIdentification = 14;
constexpr uint8_t kConformityBasic = 0x81; // basic objects, stream and individual access
constexpr int kObjects = 3;

const char *const kObjectText[kObjects] = {"fatekfb", "fbgate", FATEKFB_VERSION};

uint16_t Code(int linkState) {
    return linkState == 1 ? 1 : linkState == 0 ? 0 : 2;
}

} // namespace

bool InDiagnostics(int address, int quantity) {
    return address >= kDiagnosticsFirst && address + quantity <= kDiagnosticsEnd;
}

std::vector<uint16_t> DiagnosticRegisters(const Gateway &gateway, const ServerCounts &server) {
    std::vector<uint16_t> r(static_cast<size_t>(kDiagnosticsEnd - kDiagnosticsFirst), 0);
    const auto at = [&](int address) -> uint16_t & {
        return r[static_cast<size_t>(address - kDiagnosticsFirst)];
    };
    const GateStats s = gateway.Stats();
    const QVector<TagState> tags = gateway.Tags();
    std::set<int> stations;
    for (const TagState &t : tags)
        stations.insert(t.station);
    for (int st = 1; st <= 254; ++st)
        if (gateway.Serves(st)) stations.insert(st);

    at(kDiagnosticsFirst) = kDiagnosticsLayout;
    at(kDiagnosticsFirst + 1) = static_cast<uint16_t>(stations.size());
    at(kDiagnosticsFirst + 2) = Code(gateway.LinkState());
    uint64_t refusals = 0;
    for (const auto &kv : s.exchange.results)
        if (std::get<1>(kv.first) == fbhost::Outcome::PlcRefused) refusals += kv.second;
    const uint64_t counters[] = {static_cast<uint64_t>(s.elapsedMs / 1000),
                                 s.cycles,
                                 s.exchange.framesSent,
                                 s.exchange.good,
                                 s.exchange.retried,
                                 s.exchange.abandoned,
                                 refusals,
                                 server.requests,
                                 server.exceptions,
                                 s.writes,
                                 s.failedWrites,
                                 s.failedReads};
    int a = kDiagnosticsCounters;
    for (const uint64_t c : counters) {
        // Counters wrap at 2^32, low word first.
        at(a++) = static_cast<uint16_t>(c & 0xFFFF);
        at(a++) = static_cast<uint16_t>((c >> 16) & 0xFFFF);
    }

    const QVector<StationHealth> health = gateway.Health();
    const auto put32 = [&](int address, uint64_t c) {
        at(address) = static_cast<uint16_t>(c & 0xFFFF);
        at(address + 1) = static_cast<uint16_t>((c >> 16) & 0xFFFF);
    };
    int k = 0;
    for (const int st : stations) {
        if (k >= kDiagnosticsStations) break;
        const int base = kDiagnosticsStationsAt + k++ * kDiagnosticsStationSize;
        uint16_t total = 0, good = 0, stale = 0, refused = 0;
        for (const TagState &t : tags) {
            if (t.station != st) continue;
            ++total;
            good += t.status == TagState::Ok;
            stale += t.status == TagState::Stale;
            refused += t.status == TagState::Refused;
        }
        StationHealth h;
        for (const StationHealth &x : health)
            if (x.station == st) h = x;
        at(base) = static_cast<uint16_t>(st);
        at(base + 1) = h.state == StationHealth::Up ? 1 : h.state == StationHealth::Down ? 0 : 2;
        at(base + 2) = total;
        at(base + 3) = good;
        at(base + 4) = stale;
        at(base + 5) = refused;
        put32(base + 6, h.frames);
        put32(base + 8, h.good);
        put32(base + 10, h.retries);
        put32(base + 12, h.abandonments);
        put32(base + 14, h.failedFast);
    }
    return r;
}

bool DeviceIdentification(const uint8_t *pdu, int length, QByteArray *reply, int *exception) {
    if (length != 4) {
        *exception = 0x03;
        return false;
    }
    if (pdu[1] != kMeiDeviceIdentification) {
        *exception = 0x01;
        return false;
    }
    const int code = pdu[2], object = pdu[3];
    if (code < 1 || code > 4) {
        *exception = 0x03;
        return false;
    }
    if (code == 4 && object >= kObjects) {
        *exception = 0x02;
        return false;
    }
    // Streams start at the object asked for, or at 0 when it is not one.
    const int first = object < kObjects ? object : 0;
    const int last = code == 4 ? first : kObjects - 1;
    reply->clear();
    reply->append(static_cast<char>(pdu[0]));
    reply->append(static_cast<char>(kMeiDeviceIdentification));
    reply->append(static_cast<char>(code));
    reply->append(static_cast<char>(kConformityBasic));
    reply->append('\0'); // no more follows
    reply->append('\0'); // next object id
    reply->append(static_cast<char>(last - first + 1));
    for (int id = first; id <= last; ++id) {
        const QByteArray text(kObjectText[id]);
        reply->append(static_cast<char>(id));
        reply->append(static_cast<char>(text.size()));
        reply->append(text);
    }
    return true;
}

} // namespace fbgate
