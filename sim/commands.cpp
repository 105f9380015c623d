/*
 * Carries out one request on a station's memory: Execute picks a handler by the two command
 * characters, and the handler parses the data field, checks it, then reads or changes the
 * StationMemory. Malformed text is answered before a missing element is, so '4' wins over 'A' when
 * both apply. Handlers that write check every element before they store the first value, so a
 * refused request leaves the memory as it was. Handlers that read append to `out` as they go and
 * can leave part of a reply there when they return 'A'.
 */
#include "commands.h"

#include <algorithm>
#include <cstring>

namespace fbsim {

namespace {

constexpr int MaxDiscretes = 256; // 43, 44, 45
constexpr int MaxWords = 64;      // 46, 47: 16-bit words per frame
constexpr int MaxMixedRead = 64;  // 48
constexpr int MaxMixedWrite = 32; // 49

} // namespace

// The shift is done in 64 bits. For a 16-bit element the bound is 65536, so 65535 fits and 65536
// does not.
bool Fits(const Element &e, uint64_t value) {
    const int bits = ElementBits(e);
    return bits >= 32 ? value <= 0xFFFFFFFFull : value < (uint64_t(1) << bits);
}

// Count field of the discrete commands: "00" stands for 256.
static bool DiscreteCount(Bytes data, int &count) {
    uint32_t c;
    if (!ReadHex(data, 0, 2, c)) return false;
    // Two hex digits reach only FF, 255, so the otherwise useless zero carries the largest count.
    // The result is 1 to 256, and callers need no check for an empty run.
    count = c == 0 ? MaxDiscretes : int(c);
    return true;
}

// Returns how many characters the element's name takes, which callers add to their position, or a
// negative value when no element can be read at `pos`.
static int ParseWireElement(Bytes data, int pos, Element &e) {
    return ParseWireElement(data.p, data.n, pos, e);
}

// Serves 43 with `flags` set, reading the disabled flags, and 44 without it, reading the point
// states. The name must end exactly where the data ends.
static char ReadPoints(StationMemory &m, Bytes data, bool flags, std::string &out) {
    int count;
    Element e;
    if (!DiscreteCount(data, count)) return '4';
    const int used = ParseWireElement(data, 2, e);
    if (used < 0 || e.form != Form::Point || 2 + used != data.size()) return '4';
    if (!m.PointExists(e.area, e.number) || !m.PointExists(e.area, e.number + count - 1)) return 'A';
    // Both ends exist, so every point between them does.
    const uint8_t *v = (flags ? m.DisabledFlags(e.area) : m.Points(e.area)) + e.number;
    // The digits go after whatever `out` already holds. Since count is at least 1, `at` is a valid
    // index after the resize.
    const size_t at = out.size();
    out.resize(at + size_t(count));
    char *o = &out[at];
    for (int i = 0; i < count; ++i)
        o[i] = v[i] ? '1' : '0';
    return '0';
}

static char WritePoints(StationMemory &m, Bytes data) {
    int count;
    Element e;
    if (!DiscreteCount(data, count)) return '4';
    const int used = ParseWireElement(data, 2, e);
    if (used < 0 || e.form != Form::Point || 2 + used + count != data.size()) return '4';
    // The length test above has proved that exactly `count` characters follow the name, so the raw
    // pointer can be read without further bounds checks.
    const char *values = data.p + 2 + used;
    for (int i = 0; i < count; ++i)
        if (values[i] != '0' && values[i] != '1') return '4';
    // The last point is number + count - 1: 6 points from 250 end at 255, not 256.
    if (!m.PointExists(e.area, e.number) || !m.PointExists(e.area, e.number + count - 1)) return 'A';
    for (int i = 0; i < count; ++i)
        m.SetPoint(e.area, e.number + i, values[i] == '1');
    return '0';
}

static char Control(StationMemory &m, Bytes data) {
    Element e;
    if (data.size() < 1 || data[0] < '0' || data[0] > '9') return '4';
    const int used = ParseWireElement(data, 1, e);
    if (used < 0 || e.form != Form::Point || 1 + used != data.size()) return '4';
    const int action = data[0] - '0';
    // A character that is no digit was refused as '4' above; the digits 0 and 5 to 9 are well
    // formed but name no action, hence '2'. A bad element name is reported before either of these
    // digits is judged.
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

// Shared by 46 and 47. It fills `run` for use only when it returns '0', and leaves the total
// length to the caller, because a read ends after the header while a write goes on with values.
static char ParseRegisterRun(Bytes data, RegisterRun &run) {
    uint32_t count;
    Element e;
    if (!ReadHex(data, 0, 2, count)) return '4';
    const int used = ParseWireElement(data, 2, e);
    if (used < 0 || e.form == Form::Point) return '4';
    run.headerLength = 2 + used;
    run.valueDigits = StationMemory::Words(e) * 4;
    // The limit counts 16-bit words, not elements: 64 one-word elements pass, but of two-word
    // elements 32 pass and 33 make 66 words and are refused.
    if (count == 0 || int(count) * StationMemory::Words(e) > MaxWords) return '2';
    run.first = e;
    run.count = int(count);
    return '0';
}

static char ReadRegisters(StationMemory &m, Bytes data, std::string &out) {
    RegisterRun run;
    const char err = ParseRegisterRun(data, run);
    if (err != '0') return err;
    if (run.headerLength != data.size()) return '4';
    const size_t at = out.size();
    if (run.first.form == Form::Reg16) {
        // A null pointer is not yet an error: control falls through to the loop below, which goes
        // element by element and returns 'A' at the first one it cannot get.
        if (const uint16_t *r = m.Reg16Run(run.first.area, run.first.number, run.count)) {
            out.resize(at + size_t(run.count) * 4);
            char *o = &out[at];
            for (int i = 0; i < run.count; ++i, o += 4) {
                // Four digits in one store: the high byte's pair first.
                const unsigned v = r[i];
                uint16_t high, low;
                // Copying the pairs as bytes keeps their order on any host: 0x1A2B takes "1A" from
                // the high byte and "2B" from the low one.
                std::memcpy(&high, HexPairs.digits[v >> 8], 2);
                std::memcpy(&low, HexPairs.digits[v & 0xFF], 2);
                uint8_t four[4];
                std::memcpy(four, &high, 2);
                std::memcpy(four + 2, &low, 2);
                std::memcpy(o, four, 4);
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

static char WriteRegisters(StationMemory &m, Bytes data) {
    RegisterRun run;
    const char err = ParseRegisterRun(data, run);
    if (err != '0') return err;
    if (run.headerLength + run.count * run.valueDigits != data.size()) return '4';
    // Large enough for any accepted run, since the word limit in ParseRegisterRun also holds the
    // element count to 64.
    uint32_t values[MaxWords];
    for (int i = 0; i < run.count; ++i)
        if (!ReadHex(data, run.headerLength + i * run.valueDigits, run.valueDigits, values[i])) return '4';
    // A full pass over the run before the first Set: a run that starts inside an area and leaves
    // it must not be half written.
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
    // One hex digit holds four bits, so a 16-bit element takes 4 characters and a 32-bit one 8.
    return e.form == Form::Point ? 1 : ElementBits(e) / 4;
}

static char MixedRead(StationMemory &m, Bytes data, std::string &out) {
    uint32_t count;
    if (!ReadHex(data, 0, 2, count)) return '4';
    if (count == 0 || count > MaxMixedRead) return '2';
    // Names vary in length, so each one is parsed to find where the next begins. All are kept here
    // and read only once the whole list has proved well formed.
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

static char MixedWrite(StationMemory &m, Bytes data) {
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
            // Indexing Bytes checks no bounds, so the position is tested first; ReadHex makes that
            // test itself for the other forms.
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
    // Values are set in request order, so for an element named twice the later value is set last.
    for (uint32_t i = 0; i < count; ++i)
        m.Set(elements[i], values[i]);
    return '0';
}

// Takes no data. 40 replies with the three status bytes, 6 digits; 53 sets `detailed` and adds 15
// fields of 4 digits, 66 in all.
static char Status(StationMemory &m, Bytes data, bool detailed, std::string &out) {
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
        // PutHex keeps only the low digits, so without the cap a size of 65536 would go out as
        // 0000 instead of FFFF.
        for (uint32_t f : fields)
            PutHex(out, std::min<uint32_t>(f, 0xFFFF), 4);
    }
    return '0';
}

// A wrong length is malformed, '4', while a single character other than 0 or 1 is a value out of
// range, '2'.
static char RunStop(StationMemory &m, Bytes data) {
    if (data.size() != 1) return '4';
    if (data[0] != '0' && data[0] != '1') return '2';
    m.running = data[0] == '1';
    return '0';
}

// Reads exactly two characters of `command`. Of the commands starting with 5 only 53 is known; the
// rest start with 4, and a second character without a case ends at the final '4'.
char Execute(StationMemory &m, const char *command, Bytes data, std::string &out) {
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
        // Echoes the data field unchanged and unparsed, whatever its length; an empty field gives
        // an empty reply.
        out.append(data.p, size_t(data.n));
        return '0';
    }
    return '4';
}

} // namespace fbsim
