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

// The link's state as the stations' states are coded: 1 some station
// answers, 0 none does, 2 none heard yet.
uint16_t Code(int linkState) {
    return static_cast<uint16_t>(StationStateOf(linkState == 1   ? StationState::Up
                                                : linkState == 0 ? StationState::Down
                                                                 : StationState::Unknown)
                                     .registerCode);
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
    for (const int st : gateway.Stations())
        stations.insert(st);

    at(kDiagnosticsFirst) = kDiagnosticsLayout;
    at(kDiagnosticsFirst + 1) = static_cast<uint16_t>(stations.size());
    at(kDiagnosticsFirst + 2) = Code(gateway.LinkState());
    // The link's figures are the stations' (the health counts them once),
    // so that they agree with the station blocks, /metrics and the API.
    const QVector<StationHealth> health = gateway.Health();
    StationHealth all;
    for (const StationHealth &h : health) {
        all.frames += h.frames;
        all.good += h.good;
        all.retries += h.retries;
        all.abandonments += h.abandonments;
        all.refusals += h.refusals;
    }
    const uint64_t counters[] = {static_cast<uint64_t>(s.elapsedMs / 1000),
                                 s.cycles,
                                 all.frames,
                                 all.good,
                                 all.retries,
                                 all.abandonments,
                                 all.refusals,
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
            good += t.quality == Quality::Good;
            stale += t.quality == Quality::Stale || t.quality == Quality::LinkDown;
            refused += t.quality == Quality::Refused;
        }
        StationHealth h;
        for (const StationHealth &x : health)
            if (x.station == st) h = x;
        at(base) = static_cast<uint16_t>(st);
        at(base + 1) = static_cast<uint16_t>(StationStateOf(h.state).registerCode);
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
