// Internal pieces of the PLC model: element names, the profile of address
// ranges and the memory of one station.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace fbsim {

// Storage areas. The first six hold discrete points, the rest 16-bit
// registers; the 32-bit counters (DRC200 and up) live beside RC.
enum class Area { X, Y, M, S, T, C, R, D, F, RT, RC };
constexpr int PointAreaCount = 6;
constexpr int RegisterAreaCount = 5;

inline bool IsPointArea(Area a) {
    return static_cast<int>(a) < PointAreaCount;
}
inline int PointIndex(Area a) {
    return static_cast<int>(a);
}
inline int RegisterIndex(Area a) {
    return static_cast<int>(a) - PointAreaCount;
}

// How an element name looks at its area.
enum class Form {
    Point,  // X0012: one discrete point
    View16, // WX0016: 16 points from the number up, the lowest in bit 0
    View32, // DWX0016: 32 points
    Reg16,  // D00100: one 16-bit register
    Reg32,  // DD00100: two registers, the lower one the low word; DRC0200: one 32-bit counter
};

struct Element {
    Area area = Area::X;
    Form form = Form::Point;
    int number = 0;
};

// The wire name of an element kind ("WX", "DRC", ...) and its digit count.
struct NameInfo {
    const char *prefix;
    Area area;
    Form form;
    int digits;
};
const std::vector<NameInfo> &NameTable();

// Parses a wire element name at `pos` (fixed digit count, as in a request).
// Returns the characters used, or -1 when no element name is there.
int ParseWireElement(const QByteArray &data, int pos, Element &element);
// The same on `size` bytes at `data`.
int ParseWireElement(const char *data, int size, int pos, Element &element);
// Parses a free-form name ("D100", "drc200", "M0013"); false when malformed.
bool ParseElementName(const QString &name, Element &element);
// The wire name of an element, with the digit count of its kind.
QByteArray WireName(const Element &element);
// Bits carried by one element: 1 for a point, 16 or 32 otherwise.
int ElementBits(const Element &element);

struct Range {
    int first;
    int last;
};

struct Profile {
    QString name;
    int points[PointAreaCount];
    std::vector<Range> registers[RegisterAreaCount];
    int registerSize[RegisterAreaCount];
    int counterFirst; // first 32-bit counter (DRC)
    int counterLast;
    // RC numbers in the 32-bit counter range read and write the low word of
    // the counter as a 16-bit register.
    bool counterLowWord;

    static bool ByName(const QString &name, Profile &profile);
};

class StationMemory {
public:
    StationMemory(int station, const Profile &profile);

    int station;
    bool running = false; // RUN (true) or STOP
    // The built-in program is loaded: --run, or "run": true in a memory
    // file; it scans while the station is in RUN.
    bool program = false;

    bool PointExists(Area area, int n) const;
    bool GetPoint(Area area, int n, bool &value) const;
    bool SetPoint(Area area, int n, bool value);
    bool GetDisabled(Area area, int n, bool &value) const;
    bool SetDisabledFlag(Area area, int n, bool value);

    bool Get16(Area area, int n, uint16_t &value) const;
    bool Set16(Area area, int n, uint16_t value);
    bool IsCounter32(Area area, int n) const;
    bool GetCounter(int n, uint32_t &value) const;
    bool SetCounter(int n, uint32_t value);

    // Any element form. Fails (illegal address) if any part is outside the profile.
    bool Exists(const Element &e) const;
    bool Get(const Element &e, uint32_t &value) const;
    bool Set(const Element &e, uint32_t value);
    // Gives every point, register and counter the value `value` names
    // for it (by kind and number); points take its lowest bit.
    void Fill(const std::function<uint32_t(int station, const char *kind, int number)> &value);
    // The element after `e` in a continuous read or write.
    Element Next(const Element &e) const;
    // 16-bit words one element occupies in a 46/47 frame.
    static int Words(const Element &e);

    // Raw storage of a point area, for runs already checked with PointExists.
    const uint8_t *Points(Area area) const { return bits[PointIndex(area)].data(); }
    const uint8_t *DisabledFlags(Area area) const { return disabled[PointIndex(area)].data(); }
    // Registers n .. n + count - 1 of a register area when all of them lie in
    // one range of the profile (each then reads as Get16 would); else nullptr.
    const uint16_t *Reg16Run(Area area, int n, int count) const;

    // Built-in program state.
    int scanRemainderMs = 0;
    int blinkMs = 0;
    bool lastBlink = false;

    const Profile &profile;

private:
    std::vector<uint8_t> bits[PointAreaCount];
    std::vector<uint8_t> disabled[PointAreaCount];
    std::vector<uint16_t> regs[RegisterAreaCount];
    std::vector<uint32_t> counters;

    friend class MemoryDumper;
};

class MemoryDumper {
public:
    // Calls f(element name, value) for every non-zero element and g(point name)
    // for every disabled point, in address order.
    template <typename F, typename G> static void Walk(const StationMemory &m, F f, G g) {
        for (const NameInfo &info : NameTable()) {
            if (info.form == Form::Point) {
                int a = PointIndex(info.area);
                for (size_t n = 0; n < m.bits[a].size(); ++n) {
                    if (m.bits[a][n]) f(Name(info, int(n)), 1u);
                    if (m.disabled[a][n]) g(Name(info, int(n)));
                }
            } else if (info.form == Form::Reg16) {
                int r = RegisterIndex(info.area);
                for (size_t n = 0; n < m.regs[r].size(); ++n)
                    if (m.regs[r][n]) f(Name(info, int(n)), m.regs[r][n]);
            }
        }
        for (size_t i = 0; i < m.counters.size(); ++i)
            if (m.counters[i]) f(QStringLiteral("DRC%1").arg(m.profile.counterFirst + int(i)), m.counters[i]);
    }

private:
    static QString Name(const NameInfo &info, int n) {
        return QString::fromLatin1(info.prefix) + QString::number(n);
    }
};

// Memory as JSON (see Simulator::LoadJson). `station` gives the memory of a
// station number, or null when it is not simulated.
bool LoadMemoryJson(const QByteArray &json, const std::function<StationMemory *(int)> &station,
                    QString *error);
QByteArray DumpMemoryJson(const std::map<int, std::unique_ptr<StationMemory>> &stations);

} // namespace fbsim
