// Shared set-up of the benchmarks: the host's ComInfo, hand-made PLC
// replies, the exchange scenarios, generated variable lists and the
// extension table fill. Everything goes through the exported functions,
// as a host would call them.
#ifndef FATEKFB_BENCH_SUPPORT_H
#define FATEKFB_BENCH_SUPPORT_H

#include "driver.h"
#include "fatekfb.h"
#include "replies.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// The one ComInfo record the benchmarks hand to the driver.
ComInfo &Info();
// Fills Info() for a station mode and communication mode and registers it.
void Configure(bool perVarStation, int comMode, int maxUnitsPerFrame = 32);

// The reply of fbsim's model of an FBs main unit to a frame the driver
// hands out: a Fatek frame, or a forwarding frame while forwardMode is set.
QByteArray AnswerFor(const SendFrame &frame);

// Wire time of `chars` characters at `baud`, 10 bits per character.
inline double WireMicros(int chars, int baud) {
    return chars * 10.0 * 1e6 / baud;
}

// One exchange scenario of the driver: after Setup the read list (or the
// write list) holds what the scenario needs and `reply` answers its frame.
struct Exchange {
    const char *name;
    const char *label;
    QByteArray reply;
    int requestBytes = 0;
    int replyBytes = 0;
    bool write = false;
};
enum class ExchangeKind { Read32Registers, Read16BitWords, Write1Register };
Exchange SetupExchange(ExchangeKind kind);
// Queues the write of the write scenario (SetRegisterData, comMode 2).
void QueueWrite();
// One exchange: ComCommunication, then DataCom with the canned reply.
// Returns the result code, or -1 when no frame came. After five writes
// in a row with nothing else to serve, the scheduler hands out no frame
// once (it ends the burst); the host's next call gets the write, so does
// this loop.
inline int RunExchange(const Exchange &x) {
    SendFrame *f = Drv().ComCommunication();
    if (!f) f = Drv().ComCommunication();
    if (!f) return -1;
    QByteArray *reply = const_cast<QByteArray *>(&x.reply);
    return Drv().DataCom(reply, x.replyBytes)->resultCode;
}

// A host variable list of n variables over all twelve areas, with random
// addresses and mostly small counts; with perStation the variables spread
// over 16 stations. Deterministic for a given seed.
QList<ReadVarItem> GenerateVariables(int n, bool perStation, uint32_t seed = 42);
// A realistic HMI screen of 200 tags over several areas.
QList<ReadVarItem> HmiScreen();
ReadVarItem Item(int areaType, int address, int count, int station = 1);

// Grows the extension table (perVarStation must be set) to `records`
// records by host reads of distinct registers: station 1 D0.., D9999, then
// station 1 R0.., then station 2 and so on. Monotonic: asking for fewer
// records than already made does nothing. Returns the records made so far.
int FillExtTable(int records);

// A window of registers a host reads or writes: its station, area and the
// address text of its first register.
struct Window {
    int station = 1;
    int area = 0;
    QString address;
};
// `n` windows of `count` registers drawn at random (fixed seed) from the
// first `records` records FillExtTable makes, every window inside them.
std::vector<Window> RandomWindows(int n, int records, int count, uint32_t seed);

// After FillExtTable(100000) (stations 1 to 5): kManyStations further
// stations, from kManyFirst on to the last station a frame can name (255),
// with 64 registers each (D0..D63), made by image-only writes. Done once per
// process.
constexpr int kManyFirst = 6;
constexpr int kManyStations = 250;
void FillManyStations();
// `n` stations drawn at random (fixed seed) among those.
std::vector<int> RandomManyStations(int n, uint32_t seed);

// Evicts the caches by touching every line of a buffer twice the size of
// the last-level cache (at least 64 MiB); FlushBytes is that size.
void FlushCaches();
size_t FlushBytes();
// Median cost of two steady_clock readings, to take out of a timed call.
double ClockPairNs();

} // namespace bench

#endif
