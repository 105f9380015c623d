#include "forward.h"

#include "codec.h"

#include <cstdint>
#include <vector>

namespace fbsim {
namespace {

// What an area code of the link names: the storage area, and how a read
// counts it.
enum class Reads { Words16, Contacts, Registers, Counters };
struct LinkArea {
    Area area;
    Reads reads;
};
constexpr int LinkAreaCount = 12;
constexpr LinkArea LinkAreas[LinkAreaCount] = {
    {Area::X, Reads::Words16},    {Area::Y, Reads::Words16},   {Area::M, Reads::Words16},
    {Area::S, Reads::Words16},    {Area::T, Reads::Contacts},  {Area::C, Reads::Contacts},
    {Area::R, Reads::Registers},  {Area::D, Reads::Registers}, {Area::RT, Reads::Registers},
    {Area::RC, Reads::Registers}, {Area::F, Reads::Registers}, {Area::RC, Reads::Counters},
};

uint32_t BigEndian(const char *p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | uint8_t(p[i]);
    return v;
}

uint32_t LittleEndian(const QByteArray &values, int at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | uint8_t(values.at(at + i));
    return v;
}

// The elements a request names, one by one, with the value each takes.
struct Named {
    Element element;
    uint32_t value;
};

// The elements of a read, in reply order; false for an unknown area code.
bool ReadElements(const StationMemory &m, const ForwardRequest &r, std::vector<Element> &out) {
    if (r.area < 0 || r.area >= LinkAreaCount) return false;
    const LinkArea &a = LinkAreas[r.area];
    const int64_t first = r.first;
    switch (a.reads) {
    case Reads::Words16:
        for (int i = 0; i < r.count; ++i)
            out.push_back(Element{a.area, Form::View16, int(first + 16LL * i)});
        break;
    case Reads::Contacts:
        for (int i = 0; i < 16 * r.count; ++i)
            out.push_back(Element{a.area, Form::Point, int(first + i)});
        break;
    case Reads::Registers:
        for (int i = 0; i < r.count; ++i)
            out.push_back(Element{a.area, Form::Reg16, int(first + i)});
        break;
    case Reads::Counters:
        for (int i = 0; i < r.count / 2; ++i)
            out.push_back(Element{a.area, Form::Reg32, int(m.profile.counterFirst + first + i)});
        break;
    }
    return true;
}

// The elements of a write with their values: as many as both the count and
// the values cover.
bool WriteElements(const StationMemory &m, const ForwardRequest &r, std::vector<Named> &out) {
    if (r.area < 0 || r.area >= LinkAreaCount) return false;
    const LinkArea &a = LinkAreas[r.area];
    const int64_t first = r.first;
    const QByteArray &v = r.values;
    if (IsPointArea(a.area)) {
        for (int i = 0; i < r.count && i < v.size(); ++i)
            out.push_back(
                Named{Element{a.area, Form::Point, int(first + i)}, uint8_t(v.at(i)) == 1 ? 1u : 0u});
    } else if (a.reads == Reads::Registers) {
        for (int i = 0; i < r.count && 2 * i + 1 < v.size(); ++i)
            out.push_back(Named{Element{a.area, Form::Reg16, int(first + i)}, LittleEndian(v, 2 * i, 2)});
    } else {
        for (int i = 0; i < r.count / 2 && 4 * i + 3 < v.size(); ++i)
            out.push_back(Named{Element{a.area, Form::Reg32, int(m.profile.counterFirst + first + i)},
                                LittleEndian(v, 4 * i, 4)});
    }
    return true;
}

// An element number the request's fields cannot reach in an int names
// nothing: such a request is answered as one outside the profile.
bool Reachable(const ForwardRequest &r) {
    const int64_t span = 16LL * r.count + 256;
    return int64_t(r.first) > INT32_MIN + span && int64_t(r.first) < INT32_MAX - span;
}

} // namespace

bool ParseForward(const char *frame, int size, ForwardRequest &r) {
    if (size < 22 || uint8_t(frame[0]) != (size & 0xFF)) return false;
    unsigned sum = 0;
    for (int i = 0; i < size - 1; ++i)
        sum += uint8_t(frame[i]);
    if ((sum & 0xFF) != uint8_t(frame[size - 1])) return false;
    r.kind = uint8_t(frame[2]);
    r.station = uint8_t(frame[4]);
    r.area = int(BigEndian(frame + 5, 2));
    r.first = int32_t(BigEndian(frame + 7, 4));
    r.count = int(BigEndian(frame + 11, 2));
    r.values = QByteArray(frame + 21, size - 22);
    return true;
}

char ExecuteForward(StationMemory &m, const ForwardRequest &r, std::string &out) {
    if (r.kind != 0 && r.kind != 1) return '4';
    if (!Reachable(r)) return 'A';
    if (r.kind == 1) {
        std::vector<Named> named;
        if (!WriteElements(m, r, named)) return '4';
        for (const Named &n : named)
            if (!m.Exists(n.element)) return 'A';
        for (const Named &n : named)
            m.Set(n.element, n.value);
        return '0';
    }
    std::vector<Element> elements;
    if (!ReadElements(m, r, elements)) return '4';
    const Reads reads = LinkAreas[r.area].reads;
    const size_t at = out.size();
    for (const Element &e : elements) {
        uint32_t v;
        if (!m.Get(e, v)) {
            out.resize(at);
            return 'A';
        }
        if (reads == Reads::Contacts)
            out.push_back(v ? '1' : '0');
        else
            PutHex(out, v, reads == Reads::Counters ? 8 : 4);
    }
    // An odd count of counter halves: the half without a counter reads 0.
    if (reads == Reads::Counters && (r.count & 1)) out.append("0000");
    return '0';
}

} // namespace fbsim
