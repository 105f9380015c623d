/*
 * Puts the driver into a known state for a benchmark and produces the data it is fed. Configure
 * rewrites the one shared ComInfo and registers it; the scenario and fill functions then work on
 * the driver through its exported calls, and a failed check ends the process. The fills need
 * per-station mode set beforehand and add records that outlast a single benchmark, so they track
 * their progress in function statics. Generated lists, windows and stations come from seeded
 * generators and repeat from run to run.
 */
#include "support.h"

#include "fbsim.h"
#include "protocol/areas.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace bench {

namespace {

// SetComInfo stores the pointer it is given, so this record has to live as long as the driver may
// use it.
ComInfo TheInfo{};

void Fail(const char *what) {
    std::fprintf(stderr, "bench set-up failed: %s\n", what);
    std::exit(2);
}

} // namespace

ComInfo &Info() {
    return TheInfo;
}

void Configure(bool perVarStation, int comMode, int maxUnitsPerFrame) {
    ComInfo &info = TheInfo;
    // Resets the whole record first, so no field carries over from the previous configuration.
    info = ComInfo{};
    info.maxUnitsPerFrame = maxUnitsPerFrame;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.perVarStation = perVarStation ? 1 : 0;
    info.forwardMode = FormatFatek;
    info.linkId = 1;
    info.comMode = comMode;
    Drv().SetComInfo(&info);
}

QByteArray AnswerFor(const SendFrame &frame) {
    // fbsim's model of an FBs main unit, every station 1-254 present.
    static fbsim::Simulator *const unit = [] {
        fbsim::Config config;
        config.stations.clear();
        config.anyStation = true;
        // Never deleted: the one unit keeps its state across calls, and no destructor runs at
        // exit.
        return new fbsim::Simulator(config);
    }();
    return (TheInfo.forwardMode != 0 ? unit->HandleForward(frame.frameBytes) : unit->Handle(frame.frameBytes))
        .bytes;
}

// Area and station are narrowed to 8 bits, so a station of 256 would become 0. The name is built
// from the address alone, so D100 and R100 are both "tag100".
ReadVarItem Item(int areaType, int address, int count, int station) {
    ReadVarItem it;
    it.areaType = static_cast<uint8_t>(areaType);
    it.station = static_cast<uint8_t>(station);
    it.addressText = QString::number(address);
    it.nameText = QStringLiteral("tag%1").arg(address);
    it.count = count;
    return it;
}

// Configures the driver, loads the read list or queues the write, then plays one full exchange
// with the canned reply. A reply that does not fit the frame therefore stops the run here and not
// inside a timed loop.
Exchange SetupExchange(ExchangeKind kind) {
    Exchange x;
    QList<ReadVarItem> items;
    switch (kind) {
    case ExchangeKind::Read32Registers:
        Configure(false, ComModeImageOnly);
        x.name = "read32";
        x.label = "32-register read (D100..D131)";
        items.append(Item(AreaD, 100, 32));
        x.reply = FatekReply(1, "46", HexWords(32, 1));
        break;
    case ExchangeKind::Read16BitWords:
        Configure(false, ComModeImageOnly);
        x.name = "bits16";
        x.label = "16-word bit read (M0..M255)";
        // 256 relays at 16 to a word make the 16 words of the reply below.
        items.append(Item(AreaM, 0, 256));
        x.reply = FatekReply(1, "46", HexWords(16, 2));
        break;
    case ExchangeKind::Write1Register:
        Configure(false, ComModeToPlc);
        x.name = "write1";
        x.label = "1-register write (D200)";
        x.reply = FatekReply(1, "47", QByteArray());
        x.write = true;
        break;
    }
    Drv().ReCreatReadVarList(&items); // an empty list empties the cyclic list
    // The list is empty in this scenario, so the queued write is what the next frame has to carry.
    if (x.write) QueueWrite();
    SendFrame *f = Drv().ComCommunication();
    if (!f) f = Drv().ComCommunication(); // the end of a write burst
    if (!f) Fail("no frame");
    x.requestBytes = f->frameLength;
    x.replyBytes = x.reply.size();
    // The driver states the reply length it expects; comparing it first tells a wrongly sized
    // reply apart from one refused for its content.
    if (f->replyLength != x.replyBytes) Fail("reply length");
    VarInfo *r = Drv().DataCom(&x.reply, x.replyBytes);
    if (r->resultCode != ResultDone) Fail("reply not accepted");
    return x;
}

// The arguments are statics because the call takes non-const references and repeated calls should
// not rebuild the strings. One register is two bytes of value.
void QueueWrite() {
    static QString name = QStringLiteral("setpoint");
    static QString address = QStringLiteral("200");
    static QByteArray value("\x34\x12", 2);
    Drv().SetRegisterData(name, AreaD, address, 1, value, 1, 0, 0);
}

// Every draw comes from one mt19937 reduced with %, not from a standard distribution, whose
// results differ between library implementations. Adding, dropping or reordering a draw changes
// all variables after it.
QList<ReadVarItem> GenerateVariables(int n, bool perStation, uint32_t seed) {
    // Area mix of a large project: mostly D registers and M relays, each
    // variable somewhere in the driver's image of its area.
    struct Share {
        int area, weight, maxCount;
        int Range() const { return fatek::Area(area).imageElements; }
    };
    // The weights add up to 100, so they read as percentages, though the total is computed and
    // need not stay 100. A pick of 20 loses 8 for X and 8 for Y, and the remaining 4 is below 18,
    // so it lands on M.
    static const Share kMix[] = {
        {AreaX, 8, 16}, {AreaY, 8, 16}, {AreaM, 18, 16}, {AreaS, 2, 8},  {AreaT, 3, 4}, {AreaC, 3, 4},
        {AreaR, 12, 8}, {AreaD, 36, 8}, {AreaRT, 3, 2},  {AreaRC, 3, 2}, {AreaF, 2, 4}, {AreaDRC, 2, 2},
    };
    int total = 0;
    for (const Share &s : kMix)
        total += s.weight;
    std::mt19937 rng(seed);
    QList<ReadVarItem> items;
    items.reserve(n);
    for (int i = 0; i < n; ++i) {
        int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
        const Share *s = kMix;
        while (pick >= s->weight)
            pick -= (s++)->weight;
        int address = static_cast<int>(rng() % static_cast<unsigned>(s->Range()));
        // One variable in four is a small array; the rest are single values.
        int count = (rng() % 4 == 0) ? 1 + static_cast<int>(rng() % static_cast<unsigned>(s->maxCount)) : 1;
        // For this area the draw is an offset from its first number, and the count drawn above is
        // replaced by the two words of a 32-bit counter.
        if (s->area == AreaDRC) {
            address += fatek::Area(AreaDRC).firstNumber;
            count = 2;
        }
        // Station is drawn only in per-station mode, so with one seed the two modes agree on the
        // first variable's area, address and count but not on the sequence after it.
        const int station = perStation ? 1 + static_cast<int>(rng() % 16) : 1;
        items.append(Item(s->area, address, count, station));
    }
    return items;
}

QList<ReadVarItem> HmiScreen() {
    QList<ReadVarItem> items;
    // 30 two-word process values D100..D159 and 30 set points D1000.. in steps of 3.
    for (int k = 0; k < 30; ++k)
        items.append(Item(AreaD, 100 + 2 * k, 2));
    for (int k = 0; k < 30; ++k)
        items.append(Item(AreaD, 1000 + 3 * k, 1));
    // 20 R registers R100.. in steps of 5.
    for (int k = 0; k < 20; ++k)
        items.append(Item(AreaR, 100 + 5 * k, 1));
    // Timer and counter values, 10 each.
    for (int k = 0; k < 10; ++k)
        items.append(Item(AreaRT, k, 1));
    for (int k = 0; k < 10; ++k)
        items.append(Item(AreaRC, k, 1));
    // Four 32-bit counters.
    for (int k = 0; k < 4; ++k)
        items.append(Item(AreaDRC, 200 + k, 2));
    // Status relays: M0..M15 and M500..M515.
    for (int k = 0; k < 16; ++k)
        items.append(Item(AreaM, k, 1));
    for (int k = 0; k < 16; ++k)
        items.append(Item(AreaM, 500 + k, 1));
    // Inputs X0..X23 and outputs Y0..Y23.
    for (int k = 0; k < 24; ++k)
        items.append(Item(AreaX, k, 1));
    for (int k = 0; k < 24; ++k)
        items.append(Item(AreaY, k, 1));
    // Timer and counter contacts T0..T7 and C0..C7.
    for (int k = 0; k < 8; ++k)
        items.append(Item(AreaT, k, 1));
    for (int k = 0; k < 8; ++k)
        items.append(Item(AreaC, k, 1));
    if (items.size() != 200) Fail("HMI screen is not 200 tags");
    return items;
}

// Resumes where the last call stopped, as `made` encodes the next register. With 10000 registers
// per area, going from 1000 to 100000 records first writes station 1 D1000 to D9999 (chunk 9000),
// then R0 to R9999, then station 2. The result can exceed `records` if an earlier call asked for
// more.
int FillExtTable(int records) {
    static int made = 0;
    static QString name = QStringLiteral("fill");
    // Keys in creation order: station s, then every register of D (area 7)
    // and of R (area 6) the image keeps. Host writes (ComModeImageOnly, the image
    // only) make the records; reads add none.
    static_assert(fatek::Area(AreaD).imageElements == fatek::Area(AreaR).imageElements, "D and R alike");
    const int perArea = fatek::Area(AreaD).imageElements;
    while (made < records) {
        const int perStation = 2 * perArea;
        const int station = 1 + made / perStation;
        const int inStation = made % perStation;
        const int area = inStation < perArea ? AreaD : AreaR;
        const int reg = inStation % perArea;
        // A write must not run past the end of its area, so the chunk stops there and the next
        // pass starts the following area at register 0.
        const int chunk = std::min(records - made, perArea - reg);
        QString address = QString::number(reg);
        QByteArray zeros(2 * chunk, '\0');
        if (Drv().SetRegisterData(name, area, address, station, zeros, chunk, 0, 0) != 1) Fail("fill write");
        made += chunk;
    }
    return made;
}

std::vector<Window> RandomWindows(int n, int records, int count, uint32_t seed) {
    // The records FillExtTable makes: per station every D, then every R.
    const int perArea = fatek::Area(AreaD).imageElements;
    // At least one area, or the modulus below would be zero.
    const int areas = std::max(1, records / perArea);
    std::mt19937 rng(seed);
    std::vector<Window> w(static_cast<size_t>(n));
    for (Window &x : w) {
        // k numbers the filled areas in creation order: with 100000 records and 10000 per area it
        // runs 0 to 9, and k = 7 is R of station 4.
        const int k = static_cast<int>(rng() % static_cast<unsigned>(areas));
        x.station = 1 + k / 2;
        x.area = k % 2 == 0 ? AreaD : AreaR;
        // The last start that still fits is perArea - count, for example 9936 for 64 registers out
        // of 10000. `count` must not exceed perArea.
        x.address = QString::number(rng() % static_cast<unsigned>(perArea - count + 1));
    }
    return w;
}

// Adds 250 * 64 = 16000 records, 128 bytes per write. FillExtTable does not count them, so its own
// range must stay below station kManyFirst, which 100000 records (stations 1 to 5) do.
void FillManyStations() {
    static bool done = false;
    if (done) return;
    static QString name = QStringLiteral("fill");
    QString address = QStringLiteral("0");
    QByteArray zeros(128, '\0');
    for (int s = kManyFirst; s < kManyFirst + kManyStations; ++s)
        if (Drv().SetRegisterData(name, AreaD, address, s, zeros, 64, 0, 0) != 1) Fail("station fill write");
    done = true;
}

std::vector<int> RandomManyStations(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int> v(static_cast<size_t>(n));
    for (int &s : v)
        s = kManyFirst + static_cast<int>(rng() % static_cast<unsigned>(kManyStations));
    return v;
}

namespace {

// Asks sysconf first, which may report 0 or -1, then reads the sysfs entries for index 3 and index
// 2. Returns 0 if none gives a size, and the caller's minimum applies.
size_t LastLevelCacheBytes() {
    long bytes = 0;
#ifdef _SC_LEVEL3_CACHE_SIZE
    bytes = sysconf(_SC_LEVEL3_CACHE_SIZE);
#endif
    for (int index = 3; bytes <= 0 && index >= 2; --index) {
        std::ifstream f("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size");
        std::string text;
        if (f >> text && !text.empty()) {
            long v = std::atol(text.c_str());
            const char unit = text.back();
            // The size text carries a suffix: "32768K" becomes 32768 << 10 = 33554432 bytes.
            if (unit == 'K') v <<= 10;
            if (unit == 'M') v <<= 20;
            bytes = v;
        }
    }
    return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

std::vector<unsigned char> &FlushBuffer() {
    // Built on first use and filled with ones, so its pages are already backed by memory when
    // flushing starts. A 16 MiB cache gets the 64 MiB minimum, a 48 MiB cache gets 96 MiB.
    static std::vector<unsigned char> b(std::max<size_t>(2 * LastLevelCacheBytes(), size_t(64) << 20), 1);
    return b;
}

} // namespace

size_t FlushBytes() {
    return FlushBuffer().size();
}

void FlushCaches() {
    std::vector<unsigned char> &b = FlushBuffer();
    // Without volatile the compiler could drop these writes, since nobody reads their result. One
    // byte per 64-byte step touches each cache line of that size.
    volatile unsigned char *p = b.data();
    for (size_t i = 0; i < b.size(); i += 64)
        p[i] = static_cast<unsigned char>(p[i] + 1);
}

// Measured once per process and then reused.
double ClockPairNs() {
    static const double ns = [] {
        using Clock = std::chrono::steady_clock;
        std::vector<double> v;
        for (int i = 0; i < 1001; ++i) {
            const auto t0 = Clock::now();
            const auto t1 = Clock::now();
            v.push_back(std::chrono::duration<double>(t1 - t0).count() * 1e9);
        }
        std::sort(v.begin(), v.end());
        // Index 500 of 1001 sorted samples is the exact middle, so a few readings stretched by an
        // interrupt do not shift it as they would a mean.
        return v[v.size() / 2];
    }();
    return ns;
}

} // namespace bench
