// Fuzz target: ReCreatReadVarList with random host lists and ComInfo
// settings, followed by a poll cycle against the PLC of fuzz_support.h.
//
// Checked: the planned list holds only well-formed read entries (a real
// area, a read that starts and ends inside the area of an FBs main unit, at
// least one unit, the station the mode gives, no payload); the call's
// result is the list size; no block is larger than `maxUnitsPerFrame`
// allows; the send queue never holds more than one frame; and, with the
// PLC keeping an FBs unit's ranges (it refuses any request past an area's
// end) and settings within the protocol's limits, every exchange of the
// cycle succeeds and afterwards every host variable reads back exactly
// what the PLC holds, up to the last element of the region it starts in.
// A second plan replaces the first entirely.
#include "driver/internals.h"
#include "fuzz_support.h"

#include <algorithm>
#include <memory>

namespace {

using fuzz::Input;

// Stations that answer: 0 is a broadcast, 255 no station number.
bool Answering(int station) {
    return station >= 1 && station <= 254;
}

bool IsBits(int a) {
    return a >= 0 && a <= 5;
}

// Elements of each area on an FBs main unit: what the driver plans frames
// for (DRC: counters from DRC200), as regions [first, end): R0-R4167 and
// R5000-R8071, D0-D4095, RT0-RT255, RC0-RC199; F as the image, 0-9999.
constexpr int kUnitEnd[12] = {256, 256, 2002, 1000, 256, 256, 8072, 4096, 256, 200, 10000, 56};
struct Region {
    int first = 0, end = 0; // end == 0: no region
};
Region RegionOf(int area, int64_t idx) {
    if (area < 0 || area >= 12 || idx < 0 || idx >= kUnitEnd[area]) return Region();
    if (area == 6) return idx < 4168 ? Region{0, 4168} : idx >= 5000 ? Region{5000, 8072} : Region();
    return Region{0, kUnitEnd[area]};
}
// One past the last element of the area on the unit.
int Capacity(int area) {
    return area >= 0 && area < 12 ? kUnitEnd[area] : 0;
}

struct Item {
    ReadVarItem item;
    bool planned = false; // the driver is to poll it (valid area and address)
    int index = 0;
    int count = 0;
};

Item MakeItem(Input &in, bool perVarStation) {
    Item it;
    const uint8_t a = in.Byte();
    it.item.areaType = static_cast<uint8_t>(a < 0xF0 ? a % 12 : a);
    it.item.station = in.Byte();
    it.item.nameText = QStringLiteral("v");
    const int area = it.item.areaType;
    int count;
    switch (in.Byte() & 7) {
    case 0:
        count = 0;
        break;
    case 1:
        count = -in.Range(1, 5);
        break;
    case 2:
        count = in.Range(100, 400);
        break;
    case 3:
        count = (in.Byte() & 1) ? INT32_MAX : in.Range(401, 30000);
        break;
    default:
        count = in.Range(1, 40);
        break;
    }
    int address;
    bool text = true;
    switch (in.Byte() & 7) {
    case 0:
        address = -in.Range(1, 50);
        break;
    case 1:
        address = in.Range(20000, 40000);
        break;
    case 2:
        it.item.addressText = QStringLiteral("x1");
        text = false;
        address = 0;
        break;
    case 3: // near the end of the area on the unit (for R also of its first region)
        address =
            area == 11
                ? in.Range(240, 260)
                : std::max(0, (area == 6 && (in.Byte() & 1) ? 4168 : Capacity(area)) - in.Range(-4, 60));
        break;
    default:
        address = area == 11 ? in.Range(200, 257) : in.Range(0, 9000);
        break;
    }
    if (text) it.item.addressText = QString::number(address);
    it.item.count = count;

    // What the driver makes of it, worked out from the rules.
    int idx = address;
    if (area == 11) idx = address >= 200 ? address - 200 : -1;
    const Region region = RegionOf(area, idx);
    it.planned = region.end > 0;
    if (it.planned) {
        // Cut at the end of the region it starts in.
        const int64_t room = area == 11 ? 2LL * (region.end - idx) : region.end - idx;
        it.index = idx;
        it.count = static_cast<int>(std::min<int64_t>(count, room));
        // Per-variable stations read points in 8-point groups from the
        // group of the first point: even a count of 0 reads that group.
        if (perVarStation && IsBits(area))
            it.planned = ((idx & 7) + it.count) / 8 + 1 > 0;
        else
            it.planned = it.count > 0;
    }
    return it;
}

void CheckPlan(const Fatek_FB_Series &d, const ComInfo &info, int m) {
    for (int i = 0; i < fatek::Inside(d).ReadVarList.size(); ++i) {
        const VarInfo &e = fatek::Inside(d).ReadVarList.at(i);
        FUZZ_CHECK(e.areaType >= 0 && e.areaType <= 11, "entry %d: area %d", i, e.areaType);
        const Region region = RegionOf(e.areaType, e.startIndex);
        FUZZ_CHECK(region.end > 0, "entry %d: start %d in area %d", i, e.startIndex, e.areaType);
        FUZZ_CHECK(e.count >= 1, "entry %d: count %d", i, e.count);
        // No frame names an element past the end of its region on the unit: a
        // point read names 16 points per unit of its count, a DRC read one
        // counter per two units (one for a count of 1).
        int64_t end = static_cast<int64_t>(e.startIndex) + e.count;
        if (IsBits(e.areaType)) end = static_cast<int64_t>(e.startIndex) + 16LL * e.count;
        if (e.areaType == 11) end = static_cast<int64_t>(e.startIndex) + (e.count == 1 ? 1 : e.count / 2);
        FUZZ_CHECK(end <= region.end, "entry %d: area %d start %d count %d reaches %lld", i, e.areaType,
                   e.startIndex, e.count, static_cast<long long>(end));
        FUZZ_CHECK(e.ownerId == 0 && e.ownerItem == -1 && e.requestKind == RequestRead,
                   "entry %d: identifiers", i);
        FUZZ_CHECK(e.linkId == info.linkId && e.forwardMode == info.forwardMode, "entry %d: link copies", i);
        FUZZ_CHECK(e.payload.isEmpty() && e.extra1 == 0 && e.extra2 == 0, "entry %d: payload or extras", i);
        if (!info.perVarStation)
            FUZZ_CHECK(e.station == info.defaultStation, "entry %d: station %d", i, e.station);
        // Block bounds: registers and counters by maxUnitsPerFrame (whole
        // counters of two units), points by the word count a frame carries.
        const int units = std::max(1, m);
        if (e.areaType >= 6 && e.areaType <= 10)
            FUZZ_CHECK(e.count <= units, "entry %d: %d registers", i, e.count);
        if (e.areaType == 11)
            FUZZ_CHECK(e.count <= std::max(2, units), "entry %d: %d counter units", i, e.count);
        if (IsBits(e.areaType) && m >= 1 && m <= 255)
            FUZZ_CHECK(e.count <= 255, "entry %d: %d words in one frame", i, e.count);
    }
}

int MaxUnits(Input &in) {
    switch (in.Byte() & 7) {
    case 0:
        return 0;
    case 1:
        return -in.Range(1, 3);
    case 2:
        return in.Range(65, 255);
    case 3:
        return (in.Byte() & 1) ? INT32_MAX : in.Range(256, 5000);
    case 4:
        return 1;
    default:
        return in.Range(2, 64);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.Byte();
    ComInfo info{};
    info.perVarStation = flags & 1;
    info.forwardMode = (flags & 2) ? FormatForward : FormatFatek;
    info.maxUnitsPerFrame = MaxUnits(in);
    info.defaultStation = in.Byte();
    info.retryLimit = 0;
    info.linkId = 3;
    info.comMode = ComModeToPlc;
    const int m = info.maxUnitsPerFrame;

    auto driver = std::make_unique<Fatek_FB_Series>();
    Fatek_FB_Series &d = *driver;
    d.HostComInfo = &info;

    QList<ReadVarItem> items;
    std::vector<Item> model;
    const int n = in.Range(0, 40);
    for (int i = 0; i < n; ++i) {
        model.push_back(MakeItem(in, info.perVarStation != 0));
        items.append(model.back().item);
    }

    const int result = d.ReCreatReadVarList(items);
    FUZZ_CHECK(result == fatek::Inside(d).ReadVarList.size(), "result %d for %d entries", result,
               fatek::Inside(d).ReadVarList.size());
    bool anyPlanned = false;
    for (const Item &it : model)
        anyPlanned = anyPlanned || it.planned;
    FUZZ_CHECK(anyPlanned == (result > 0), "%s variable planned, %d entries", anyPlanned ? "a" : "no",
               result);
    CheckPlan(d, info, m);

    // Within the protocol's limits every exchange must succeed: a block the
    // PLC cannot answer would never be read. The PLC is a whole FBs unit,
    // whose F ends at F8191; the driver plans F up to the image's F9999
    // (units differ there), so a variable past F8191 is refused rightly.
    bool fBeyond = false;
    for (const Item &it : model)
        fBeyond = fBeyond || (it.planned && it.item.areaType == 10 && it.index + it.count > 8192);
    const bool withinLimits = m >= 1 && m <= 64 && !fBeyond;

    fuzz::Plc plc("default");
    // The PLC may hold anything: give some elements values of the input's.
    for (int i = in.Range(0, 8); i > 0; --i) {
        const Item *it = model.empty() ? nullptr : &model[in.Byte() % model.size()];
        if (it && it->planned) {
            const int st = info.perVarStation ? it->item.station : (info.defaultStation & 0xFF);
            const int number = it->item.areaType == 11 ? it->index + 200 : it->index;
            plc.Set(st, it->item.areaType, number,
                    it->item.areaType <= 5 ? 1 : static_cast<uint32_t>(in.I32()));
        }
    }

    const int exchanges = fatek::Inside(d).ReadVarList.size();
    for (int i = 0; i < exchanges; ++i) {
        SendFrame *f = d.ComCommunication();
        FUZZ_CHECK(f != nullptr, "no frame with %d cyclic entries", fatek::Inside(d).ReadVarList.size());
        FUZZ_CHECK(fatek::Inside(d).SendFrameList.size() == 1, "send queue holds %d frames",
                   fatek::Inside(d).SendFrameList.size());
        const QByteArray reply =
            info.forwardMode ? plc.AnswerForward(f->frameBytes) : plc.Answer(f->frameBytes);
        const int station = f->request.station & 0xFF;
        const VarInfo *r = d.DataCom(reply, reply.size());
        // Station 0 is a broadcast and 255 no station: neither answers.
        if (withinLimits && Answering(station))
            FUZZ_CHECK(r->resultCode == ResultDone,
                       "exchange %d failed with code %d: area %d start %d count %d", i, r->resultCode,
                       r->areaType, r->startIndex, r->count);
        FUZZ_CHECK(fatek::Inside(d).SendFrameList.empty(), "the frame stayed after code %d", r->resultCode);
    }

    if (withinLimits) {
        for (const Item &it : model) {
            if (!it.planned || it.count <= 0) continue;
            const int area = it.item.areaType;
            const int st = info.perVarStation ? it.item.station : (info.defaultStation & 0xFF);
            if (!Answering(st)) continue;
            const int readStation = info.perVarStation ? it.item.station : 0;
            QByteArray values;
            QString address = it.item.addressText;
            const int ok = d.GetRegisterData(area, address, readStation, values, it.count);
            FUZZ_CHECK(ok == 1, "read of area %d address %s refused", area, qPrintable(address));
            const int width = area <= 5 ? 1 : area <= 10 ? 2 : 4;
            const int elements = area == 11 ? it.count / 2 : it.count;
            FUZZ_CHECK(values.size() == width * elements, "read gave %d bytes", values.size());
            for (int e = 0; e < elements; ++e) {
                uint32_t v = 0;
                for (int b = width - 1; b >= 0; --b)
                    v = v << 8 | static_cast<uint8_t>(values.at(width * e + b));
                const int number = (area == 11 ? it.index + 200 : it.index) + e;
                const uint32_t want = plc.Value(st, area, number);
                FUZZ_CHECK(v == want, "area %d element %d of station %d reads %u, the PLC holds %u", area,
                           it.index + e, st, v, want);
            }
        }
    }

    // A new plan replaces the old one entirely.
    QList<ReadVarItem> one;
    ReadVarItem d0;
    d0.areaType = 7;
    d0.station = 1;
    d0.addressText = QStringLiteral("0");
    d0.count = 1;
    one.append(d0);
    FUZZ_CHECK(d.ReCreatReadVarList(one) == 1 && fatek::Inside(d).ReadVarList.size() == 1,
               "the rebuild kept old entries");
    FUZZ_CHECK(info.cycleDone == 0, "the rebuild left cycleDone set");
    return 0;
}
