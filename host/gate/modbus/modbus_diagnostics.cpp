#include "host/gate/modbus/modbus_diagnostics.h"

#include <QStringList>
#include <iterator>
#include <modbus/modbus.h>

#ifndef FATEKFB_VERSION
#define FATEKFB_VERSION "0"
#endif

namespace fbgate {
namespace {

constexpr int kMeiDeviceIdentification = 14;
constexpr uint8_t kConformityBasic = 0x81; // basic objects, stream and individual access
constexpr int kObjects = 3;

const char *const kObjectText[kObjects] = {"fatekfb", "fbgate", FATEKFB_VERSION};

// A state as the registers code it: 1 up, 0 down, 2 not heard yet.
uint16_t Code(StationState state) {
    return static_cast<uint16_t>(StationStateOf(state).registerCode);
}

} // namespace

bool InDiagnostics(int address, int quantity) {
    return address >= kDiagnosticsFirst && address + quantity <= kDiagnosticsEnd;
}

namespace {

// What the block is filled from: the gateway's figures, counted once (the
// link's are the sum of its stations', as /metrics and the API give them).
struct Figures {
    GateStats stats;
    StationHealth all;
    ServerCounts server;
};
struct StationFigures {
    StationHealth h;
    uint16_t tags = 0, good = 0, stale = 0, refused = 0;
};

// The head: its 16-bit fields from kDiagnosticsFirst, then its 32-bit
// counters from kDiagnosticsCounters, in register order.
struct HeadField {
    const char *text;
    uint16_t (*value)(const Figures &, const Gateway &);
};
const HeadField kHead[] = {
    {"layout of the block: 1", [](const Figures &, const Gateway &) { return uint16_t(kDiagnosticsLayout); }},
    {"stations served", [](const Figures &, const Gateway &g) { return uint16_t(g.Stations().size()); }},
    {"1 some station answers, 0 none does, 2 none heard yet",
     [](const Figures &, const Gateway &g) { return Code(g.LinkState()); }},
};
struct Counter {
    const char *text;
    uint64_t (*value)(const Figures &);
};
const Counter kCounters[] = {
    {"seconds since fbgate started", [](const Figures &f) { return uint64_t(f.stats.elapsedMs / 1000); }},
    {"poll cycles", [](const Figures &f) { return f.stats.cycles; }},
    {"frames sent (retransmissions included)", [](const Figures &f) { return f.all.frames; }},
    {"good replies", [](const Figures &f) { return f.all.good; }},
    {"retransmissions", [](const Figures &f) { return f.all.retries; }},
    {"abandoned requests", [](const Figures &f) { return f.all.abandonments; }},
    {"refusals: replies with a PLC error character", [](const Figures &f) { return f.all.refusals; }},
    {"Modbus requests", [](const Figures &f) { return f.server.requests; }},
    {"Modbus exceptions", [](const Figures &f) { return f.server.exceptions; }},
    {"writes done", [](const Figures &f) { return f.stats.writes; }},
    {"writes failed", [](const Figures &f) { return f.stats.failedWrites; }},
    {"reads failed", [](const Figures &f) { return f.stats.failedReads; }},
};
static_assert(kDiagnosticsCounters - kDiagnosticsFirst >= static_cast<int>(std::size(kHead)), "");
static_assert(kDiagnosticsCounters + 2 * static_cast<int>(std::size(kCounters)) <= kDiagnosticsStationsAt,
              "");

// A station's block: its fields in register order from its start, 16 or
// 32 bits each.
struct StationField {
    const char *text;
    int words;
    uint64_t (*value)(const StationFigures &);
};
constexpr StationField kStationFields[] = {
    {"station number", 1, [](const StationFigures &f) { return uint64_t(f.h.station); }},
    {"its health (1 up, 0 down, 2 not heard yet)", 1,
     [](const StationFigures &f) { return uint64_t(Code(f.h.state)); }},
    {"tags", 1, [](const StationFigures &f) { return uint64_t(f.tags); }},
    {"tags read well", 1, [](const StationFigures &f) { return uint64_t(f.good); }},
    {"tags stale", 1, [](const StationFigures &f) { return uint64_t(f.stale); }},
    {"tags refused", 1, [](const StationFigures &f) { return uint64_t(f.refused); }},
    {"frames", 2, [](const StationFigures &f) { return f.h.frames; }},
    {"good replies", 2, [](const StationFigures &f) { return f.h.good; }},
    {"retries", 2, [](const StationFigures &f) { return f.h.retries; }},
    {"abandonments", 2, [](const StationFigures &f) { return f.h.abandonments; }},
    {"requests answered at once while down", 2, [](const StationFigures &f) { return f.h.failedFast; }},
};
constexpr int StationWords() {
    int n = 0;
    for (const StationField &f : kStationFields)
        n += f.words;
    return n;
}
static_assert(StationWords() <= kDiagnosticsStationSize, "a station's fields fit its block");

} // namespace

std::vector<uint16_t> DiagnosticRegisters(const Gateway &gateway, const ServerCounts &server) {
    std::vector<uint16_t> r(static_cast<size_t>(kDiagnosticsEnd - kDiagnosticsFirst), 0);
    const auto at = [&](int address) -> uint16_t & {
        return r[static_cast<size_t>(address - kDiagnosticsFirst)];
    };
    // Counters wrap at 2^32, low word first (as DRC).
    const auto put = [&](int address, int words, uint64_t c) {
        at(address) = static_cast<uint16_t>(c & 0xFFFF);
        if (words == 2) at(address + 1) = static_cast<uint16_t>((c >> 16) & 0xFFFF);
    };
    Figures f;
    f.stats = gateway.Stats();
    f.server = server;
    const QVector<StationHealth> health = gateway.Health();
    for (const StationHealth &h : health) {
        f.all.frames += h.frames;
        f.all.good += h.good;
        f.all.retries += h.retries;
        f.all.abandonments += h.abandonments;
        f.all.refusals += h.refusals;
    }
    int a = kDiagnosticsFirst;
    for (const HeadField &h : kHead)
        at(a++) = h.value(f, gateway);
    a = kDiagnosticsCounters;
    for (const Counter &c : kCounters) {
        put(a, 2, c.value(f));
        a += 2;
    }

    // The stations served, in ascending order (the health's).
    const QVector<TagState> tags = gateway.Tags();
    for (int k = 0; k < health.size() && k < kDiagnosticsStations; ++k) {
        StationFigures s;
        s.h = health[k];
        for (const TagState &t : tags) {
            if (t.station != s.h.station) continue;
            ++s.tags;
            s.good += t.quality == Quality::Good;
            // The station down: its tags' values are stale, if it ever gave any.
            s.stale += t.quality == Quality::Stale || (t.quality == Quality::LinkDown && t.goodAtMs != 0);
            s.refused += t.quality == Quality::Refused;
        }
        a = kDiagnosticsStationsAt + k * kDiagnosticsStationSize;
        for (const StationField &field : kStationFields) {
            put(a, field.words, field.value(s));
            a += field.words;
        }
    }
    return r;
}

int DiagnosticsCounterAt(const QString &text) {
    for (size_t i = 0; i < std::size(kCounters); ++i)
        if (text == kCounters[i].text) return kDiagnosticsCounters + 2 * static_cast<int>(i);
    return -1;
}

int DiagnosticsStationFieldAt(const QString &text) {
    int offset = 0;
    for (const StationField &f : kStationFields) {
        if (text == f.text) return offset;
        offset += f.words;
    }
    return -1;
}

QString DiagnosticsDocTable() {
    QString out = "| address | value |\n|---|---|\n";
    int a = kDiagnosticsFirst;
    for (const HeadField &h : kHead)
        out += QString("| %1 | %2 |\n").arg(a++).arg(h.text);
    a = kDiagnosticsCounters;
    for (const Counter &c : kCounters) {
        out += QString("| %1-%2 | %3 |\n").arg(a).arg(a + 1).arg(c.text);
        a += 2;
    }
    QStringList fields;
    int offset = 0;
    for (const StationField &f : kStationFields) {
        const QString at = offset ? QString("+%1 ").arg(offset) : QString();
        fields << at + (f.words == 2 ? QString("%1 (32 bits)").arg(f.text) : QString(f.text));
        offset += f.words;
    }
    out += QString("| %1 + %2k | the k-th station served (ascending, k from 0, up to %3 stations): %4 |\n")
               .arg(kDiagnosticsStationsAt)
               .arg(kDiagnosticsStationSize)
               .arg(kDiagnosticsStations)
               .arg(fields.join("; "));
    return out;
}

bool DeviceIdentification(const uint8_t *pdu, int length, QByteArray *reply, int *exception) {
    if (length != 4) {
        *exception = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        return false;
    }
    if (pdu[1] != kMeiDeviceIdentification) {
        *exception = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
        return false;
    }
    const int code = pdu[2], object = pdu[3];
    if (code < 1 || code > 4) {
        *exception = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        return false;
    }
    if (code == 4 && object >= kObjects) {
        *exception = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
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
