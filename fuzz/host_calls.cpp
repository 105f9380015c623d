// Fuzz target: the host's value and queue calls with random arguments.
//
// A sequence of SetRegisterData, GetRegisterData, AddListWriteVar and
// AddListOnceReadVar calls with arguments anywhere in their ranges, mixed
// with exchanges against the PLC of fuzz_support.h (good replies and
// missing ones), then a drain until nothing is left to send.
//
// Checked after every call: the send queue never holds more than one
// frame; no filtered path lets a list grow past 1024 entries; a list call
// returns the list's size; GetRegisterData refuses exactly the invalid
// addresses, leaves a refused array untouched, overwrites from position 0
// without shrinking the array, and every value it returns is one that a
// write or the PLC carried for that element (or the initial 0); every own
// one-shot request is called back exactly once: when its last block leaves
// the list (never while blocks of it are still queued), or, for a request
// that could not be queued whole, at the next exchange and never from
// inside AddListOnceReadVar; GetRegisterData adds no record to the
// per-station table and refuses stations outside 0-255 there; a write
// SetRegisterData refuses queues nothing and leaves the image as it was.
//
// The PLC is a whole FBs main unit (fbsim's "default" profile): the driver
// sends F up to F9999, which that unit refuses past F8191, so writes are
// refused too. After a run in which every exchange was answered (accepted
// or refused) and every write can be followed, each element a
// SetRegisterData write covered holds, in the PLC and in the image alike,
// the value of the last write that covered it (the last write wins), and
// each element whose writes the PLC refused holds in the image what it
// held before them: the start's 0.
#include "driver/internals.h"
#include "fuzz_support.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

namespace {

using fuzz::Input;

constexpr int kLinkId = 5;
constexpr int kLimit = 1024;

bool IsBits(int a) {
    return a >= 0 && a <= 5;
}
bool IsRegs(int a) {
    return a >= 6 && a <= 10;
}
int Capacity(int area) {
    if (IsBits(area)) return 20000;
    if (IsRegs(area)) return 10000;
    if (area == 11) return 58;
    return 0;
}

// Host units a write to the unit covers from element `idx` on: the
// elements of an FBs main unit, to the end of the region `idx` lies in
// (R0-R4167 and R5000-R8071, D0-D4095, RT0-RT255, RC0-RC199, F to the
// image's F9999, DRC200-DRC255 as two units each); 0 outside them.
int UnitRoom(int area, int idx) {
    struct Region {
        int first, end;
    };
    const auto within = [&](std::initializer_list<Region> regions) {
        for (const Region &r : regions)
            if (idx >= r.first && idx < r.end) return r.end - idx;
        return 0;
    };
    switch (area) {
    case 1:
        return within({{0, 256}});
    case 2:
        return within({{0, 2002}});
    case 3:
        return within({{0, 1000}});
    case 6:
        return within({{0, 4168}, {5000, 8072}});
    case 7:
        return within({{0, 4096}});
    case 8:
        return within({{0, 256}});
    case 9:
        return within({{0, 200}});
    case 10:
        return within({{0, 10000}});
    case 11:
        return 2 * within({{0, 56}});
    default:
        return 0; // X, T, C and unknown areas are not written to the unit
    }
}

int Index(int area, const QString &text) {
    bool ok = false;
    int n = text.toInt(&ok, 10);
    if (!ok) n = 0;
    if (area == 11) return n >= 200 ? n - 200 : -1;
    return n;
}

using Identity = std::pair<int, int>;
using Identities = std::vector<Identity>; // sorted, no repeats
std::vector<Identity> gCalls;             // callbacks since the last check
int gBadStatus = 0;

int OnCallback(int32_t, int32_t ownerId, int32_t ownerItem, int32_t status) {
    gCalls.push_back(Identity(ownerId, ownerItem));
    if (status != CallbackDone && status != CallbackAbandoned) ++gBadStatus;
    return 0;
}

bool Has(const Identities &set, const Identity &id) {
    return std::binary_search(set.begin(), set.end(), id);
}

class Harness {
public:
    Harness(Input &in) : in_(in), driver_(std::make_unique<Fatek_FB_Series>()), d_(*driver_) {
        const uint8_t flags = in.Byte();
        info_.comMode = (flags & 1) ? ComModeImageOnly : ComModeToPlc;
        info_.perVarStation = (flags >> 1) & 1;
        info_.forwardMode = (flags >> 2) & 1;
        info_.retryLimit = (flags >> 3) & 3;
        switch (in.Byte() & 3) {
        case 0:
            info_.maxUnitsPerFrame = in.Range(-2, 0);
            break;
        case 1:
            info_.maxUnitsPerFrame = in.Range(65, 300);
            break;
        default:
            info_.maxUnitsPerFrame = in.Range(1, 64);
            break;
        }
        info_.defaultStation = in.Range(0, 300);
        info_.linkId = kLinkId;
        d_.HostComInfo = &info_;
        d_.CallBack = OnCallback;
        gCalls.clear();
        gBadStatus = 0;
        stations_.insert(info_.defaultStation & 0xFF);
    }

    void Run() {
        Identities before = OwnIdentities();
        for (int op = 0; op < 64 && !in_.Empty(); ++op) {
            switch (in_.Byte() % 7) {
            case 0:
                SetValues();
                break;
            case 1:
                GetValues();
                break;
            case 2:
                AddWrite();
                break;
            case 3:
                AddOnceRead();
                break;
            case 4:
                Exchange(true);
                break;
            case 5:
                for (int i = in_.Range(1, 5); i > 0; --i)
                    Exchange(false);
                break;
            default:
                for (int i = in_.Range(1, 40); i > 0; --i)
                    Exchange(true);
                break;
            }
            before = CheckCallbacks(before);
        }
        // Drain: every request is sent and answered, or abandoned.
        int idle = 0;
        for (int i = 0; i < 6000 && idle < 2; ++i) {
            idle = Exchange(true) ? 0 : idle + 1;
            before = CheckCallbacks(before);
        }
        FUZZ_CHECK(fatek::Inside(d_).WriteVarList.empty() && fatek::Inside(d_).OnceReadVarList.empty() &&
                       fatek::Inside(d_).SendFrameList.empty(),
                   "requests left after the drain: %d writes, %d one-shot reads",
                   fatek::Inside(d_).WriteVarList.size(), fatek::Inside(d_).OnceReadVarList.size());
        FUZZ_CHECK(refusedPending_.empty(), "%zu unqueued one-shot requests never called back",
                   refusedPending_.size());
        FUZZ_CHECK(gBadStatus == 0, "a callback with a status other than 1 or 2");
        CheckLastWriteWins();
    }

private:
    uint64_t Key(int station, int area, int index) const {
        const int s = info_.perVarStation ? station : 0;
        return static_cast<uint64_t>(static_cast<uint32_t>(s)) << 40 ^
               static_cast<uint64_t>(area & 0xFF) << 32 ^ static_cast<uint32_t>(index);
    }
    void Allow(int station, int area, int64_t index, uint32_t v) {
        if (index < 0 || index >= Capacity(area)) return; // outside the image
        allowed_[Key(station, area, static_cast<int>(index))].push_back(v);
    }

    // Values a write carries, element by element, as the host lays them out.
    void AllowPayload(int station, int area, int start, const QByteArray &p) {
        if (IsRegs(area)) {
            for (int i = 0; 2 * i + 1 < p.size(); ++i)
                Allow(station, area, static_cast<int64_t>(start) + i,
                      static_cast<uint8_t>(p.at(2 * i)) |
                          static_cast<uint32_t>(static_cast<uint8_t>(p.at(2 * i + 1))) << 8);
        } else if (area == 11) {
            for (int j = 0; 4 * j + 3 < p.size(); ++j) {
                uint32_t v = 0;
                for (int b = 3; b >= 0; --b)
                    v = v << 8 | static_cast<uint8_t>(p.at(4 * j + b));
                Allow(station, area, static_cast<int64_t>(start) + j, v);
            }
        }
    }

    bool Carried(int station, int area, int index, uint32_t v) const {
        if (v == 0) return true;
        const auto it = allowed_.find(Key(station, area, index));
        if (it != allowed_.end() && std::find(it->second.begin(), it->second.end(), v) != it->second.end())
            return true;
        const int number = area == 11 ? index + 200 : index;
        // What the PLC held from the start, at any station a frame named
        // (one station's image takes replies of every station it asked).
        if (info_.perVarStation) return fuzz::Plc::Initial(station & 0xFF, area, number) == v;
        for (int st : stations_)
            if (fuzz::Plc::Initial(st, area, number) == v) return true;
        return false;
    }

    int Area() {
        const int a = in_.Byte();
        return a < 0xF0 ? a % 12 : (a == 0xFF ? -1 : 12 + (a & 7));
    }

    Identities OwnIdentities() const {
        Identities out;
        for (int i = 0; i < fatek::Inside(d_).OnceReadVarList.size(); ++i) {
            const VarInfo &e = fatek::Inside(d_).OnceReadVarList.at(i);
            if (e.linkId == kLinkId) out.push_back(Identity(e.ownerId, e.ownerItem));
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    // Judges the callbacks of the last call against the own requests
    // queued before it; returns those queued now.
    Identities CheckCallbacks(const Identities &before) {
        Identities after = OwnIdentities();
        std::vector<Identity> calls;
        // A request that was not queued is answered at the next exchange
        // (each such request once); the others when they leave the list.
        for (const Identity &c : gCalls) {
            const auto r = std::find(refusedPending_.begin(), refusedPending_.end(), c);
            if (r != refusedPending_.end())
                refusedPending_.erase(r);
            else
                calls.push_back(c);
        }
        gCalls.clear();
        std::sort(calls.begin(), calls.end());
        for (size_t i = 0; i < calls.size(); ++i) {
            const Identity &c = calls[i];
            FUZZ_CHECK(i + 1 == calls.size() || calls[i + 1] != c,
                       "request (%d, %d) called back twice at once", c.first, c.second);
            FUZZ_CHECK(Has(before, c), "callback for (%d, %d), which had no block queued", c.first, c.second);
            FUZZ_CHECK(!Has(after, c), "callback for (%d, %d) while blocks of it are still queued", c.first,
                       c.second);
        }
        for (const Identity &id : before) {
            if (Has(after, id)) continue;
            FUZZ_CHECK(std::binary_search(calls.begin(), calls.end(), id),
                       "request (%d, %d) left the list without a callback", id.first, id.second);
        }
        return after;
    }

    void CheckQueue() const {
        FUZZ_CHECK(fatek::Inside(d_).SendFrameList.size() <= 1, "send queue holds %d frames",
                   fatek::Inside(d_).SendFrameList.size());
    }

    void SetValues() {
        const int area = Area();
        QString name = QStringLiteral("w");
        QString address = in_.Address(area == 11 ? 257 : 300);
        const int station = in_.Range(0, 300);
        // Point writes queue one entry per point: a large count is what
        // fills the list, and costs a scan of it per point, so it is rare.
        int count = IsBits(area) && (in_.Byte() & 15) == 0 ? in_.Range(1000, 1100) : in_.Count(20);
        if (IsBits(area) && count > 1100 && (in_.Byte() & 15) != 0) count = 1100;
        QByteArray data = in_.Bytes(in_.Range(0, 80));
        const int ownerId = in_.Range(0, 15), ownerItem = in_.Range(0, 3);
        const int before = fatek::Inside(d_).WriteVarList.size();
        const int idx = Index(area, address);
        const int keyStation = info_.perVarStation ? station : info_.defaultStation;
        const QByteArray imageBefore = ImageWindow(keyStation, area, idx);
        const int result = d_.SetRegisterData(name, area, address, station, data, count, ownerId, ownerItem);
        if (info_.perVarStation && (station < 0 || station > 255))
            FUZZ_CHECK(result == 0, "write to station %d accepted: %d", station, result);
        if (info_.comMode == ComModeToPlc && result != 0) {
            // Forwarding frames carry the host's counts unchanged: such
            // writes cannot be followed.
            if (info_.forwardMode || info_.maxUnitsPerFrame > 64) checkWrites_ = false;
            RecordWrite(keyStation, area, idx, count, data);
        }
        if (info_.comMode == ComModeToPlc && result == 0) {
            FUZZ_CHECK(fatek::Inside(d_).WriteVarList.size() == before,
                       "a refused write changed the list from %d to %d entries", before,
                       fatek::Inside(d_).WriteVarList.size());
            FUZZ_CHECK(ImageWindow(keyStation, area, idx) == imageBefore,
                       "a refused write of area %d from %d changed the image", area, idx);
        }
        if (idx < 0) FUZZ_CHECK(result == 0, "invalid address %s accepted: %d", qPrintable(address), result);
        if (info_.comMode == ComModeToPlc && result != 0) {
            FUZZ_CHECK(result == fatek::Inside(d_).WriteVarList.size(), "result %d, list size %d", result,
                       fatek::Inside(d_).WriteVarList.size());
        }
        if (info_.comMode == ComModeToPlc)
            FUZZ_CHECK(fatek::Inside(d_).WriteVarList.size() <= std::max(before, kLimit),
                       "write list grew to %d (from %d)", fatek::Inside(d_).WriteVarList.size(), before);
        if (info_.comMode != ComModeToPlc && idx >= 0 && result != 0)
            FUZZ_CHECK(result == 1, "image-only write gave %d", result);
        if (info_.comMode == ComModeToPlc && (area == 0 || area == 4 || area == 5 || area < 0 || area > 11))
            FUZZ_CHECK(result == 0, "write to area %d queued", area);
        if (idx >= 0) {
            if (IsRegs(area))
                AllowPayload(keyStation, area, idx, data);
            else if (area == 11)
                AllowPayload(keyStation, area, idx, data);
        }
        CheckQueue();
    }

    void GetValues() {
        const int area = Area();
        QString address = in_.Address(area == 11 ? 257 : 300);
        const int station = in_.Range(0, 300);
        const int count = in_.Count(40);
        QByteArray data = in_.Bytes(in_.Range(0, 24));
        const QByteArray old = data;
        const int records = fatek::Inside(d_).LocalRegister.ExtRegisterCount();
        const int result = d_.GetRegisterData(area, address, station, data, count);
        FUZZ_CHECK(fatek::Inside(d_).LocalRegister.ExtRegisterCount() == records, "a read added %d records",
                   fatek::Inside(d_).LocalRegister.ExtRegisterCount() - records);
        const int idx = Index(area, address);
        const int cap = Capacity(area);
        if (idx < 0) FUZZ_CHECK(result == 0, "invalid address %s read: %d", qPrintable(address), result);
        if (info_.perVarStation && (station < 0 || station > 255))
            FUZZ_CHECK(result == 0, "station %d read: %d", station, result);
        if (result == 0) {
            FUZZ_CHECK(data == old, "a refused read changed the array");
            return;
        }
        FUZZ_CHECK(result == 1, "read result %d", result);
        if (cap == 0 || idx >= cap || count <= 0) {
            FUZZ_CHECK(data == old, "a read of nothing changed the array");
            return;
        }
        const int64_t room = area == 11 ? 2LL * (cap - idx) : cap - idx;
        const int units = static_cast<int>(std::min<int64_t>(count, room));
        const int width = IsBits(area) ? 1 : IsRegs(area) ? 2 : 4;
        const int elements = area == 11 ? units / 2 : units;
        const int produced = width * elements;
        FUZZ_CHECK(data.size() == std::max(old.size(), produced),
                   "array of %d bytes after producing %d over %d", data.size(), produced, old.size());
        for (int i = produced; i < old.size(); ++i)
            FUZZ_CHECK(data.at(i) == old.at(i), "byte %d beyond the values changed", i);
        for (int e = 0; e < elements; ++e) {
            uint32_t v = 0;
            for (int b = width - 1; b >= 0; --b)
                v = v << 8 | static_cast<uint8_t>(data.at(width * e + b));
            if (IsBits(area)) {
                FUZZ_CHECK(v <= 1, "point %d reads %u", idx + e, v);
                continue;
            }
            FUZZ_CHECK(Carried(station, area, idx + e, v),
                       "area %d element %d (station %d) reads %u, a value no "
                       "write or reply carried",
                       area, idx + e, station, v);
        }
    }

    VarInfo RandomEntry(bool once) {
        VarInfo v;
        v.areaType = Area();
        const int cap = std::max(Capacity(v.areaType), 100);
        switch (in_.Byte() & 3) {
        case 0:
            v.startIndex = -in_.Range(1, 20);
            break;
        case 1:
            v.startIndex = in_.Range(cap - 10, cap + 10);
            break;
        default:
            v.startIndex = in_.Range(0, v.areaType == 11 ? 57 : 300);
            break;
        }
        v.count = in_.Count(16);
        v.station = in_.Range(0, 300);
        v.addressText = in_.Address(v.areaType == 11 ? 257 : 300);
        const bool foreign = (in_.Byte() & 7) == 0;
        v.linkId = foreign ? kLinkId + 1 : kLinkId;
        // Own and foreign one-shot requests never share an identity.
        v.ownerId = foreign ? 100 + in_.Range(0, 3) : in_.Range(0, 15);
        v.ownerItem = in_.Range(0, 3);
        const uint8_t kind = in_.Byte();
        v.requestKind = (kind & 7) == 0 ? in_.Range(2, 5) : (once ? 0 : 1);
        v.forwardMode = info_.forwardMode;
        if (!once) v.payload = in_.Bytes(in_.Range(0, 40));
        return v;
    }

    void AddWrite() {
        VarInfo v = RandomEntry(false);
        const int direct = in_.Range(0, 2);
        checkWrites_ = false; // a host's own entry: any target, any payload
        const int before = fatek::Inside(d_).WriteVarList.size();
        const int result = d_.AddListWriteVar(v, direct);
        FUZZ_CHECK(result == fatek::Inside(d_).WriteVarList.size(), "result %d, list size %d", result,
                   fatek::Inside(d_).WriteVarList.size());
        if (direct != 1)
            FUZZ_CHECK(result <= std::max(before, kLimit), "filtered write path grew the list to %d", result);
        AllowPayload(v.station, v.areaType, v.startIndex, v.payload);
        CheckQueue();
    }

    void AddOnceRead() {
        VarInfo v = RandomEntry(true);
        const int direct = in_.Range(0, 2);
        const int before = fatek::Inside(d_).OnceReadVarList.size();
        const size_t refusedBefore = fatek::Inside(d_).RefusedOnceReads.size();
        const Identity identity(v.ownerId, v.ownerItem);
        // With one default station the image keeps one value per element:
        // a direct read of another station's puts that station's there.
        if (direct == 1 && !info_.perVarStation && v.linkId == kLinkId && v.station != info_.defaultStation)
            checkWrites_ = false;
        const int result = d_.AddListOnceReadVar(v, direct);
        FUZZ_CHECK(gCalls.empty(), "AddListOnceReadVar called back from inside");
        if (fatek::Inside(d_).RefusedOnceReads.size() > refusedBefore) {
            FUZZ_CHECK(direct != 1 && v.linkId == kLinkId &&
                           fatek::Inside(d_).OnceReadVarList.size() == before,
                       "an unqueued request queued blocks, or was direct or foreign");
            refusedPending_.push_back(identity);
        }
        if (direct == 1) {
            FUZZ_CHECK(result == fatek::Inside(d_).OnceReadVarList.size(), "result %d, list size %d", result,
                       fatek::Inside(d_).OnceReadVarList.size());
        } else {
            if (Index(v.areaType, v.addressText) < 0) FUZZ_CHECK(result == 0, "invalid address queued");
            FUZZ_CHECK(result == 0 || result == fatek::Inside(d_).OnceReadVarList.size(),
                       "result %d, list size %d", result, fatek::Inside(d_).OnceReadVarList.size());
            FUZZ_CHECK(fatek::Inside(d_).OnceReadVarList.size() <= std::max(before, kLimit),
                       "filtered one-shot path grew the "
                       "list to %d",
                       fatek::Inside(d_).OnceReadVarList.size());
        }
        CheckQueue();
    }

    // One exchange; false when there was nothing to send.
    bool Exchange(bool good) {
        SendFrame *f = d_.ComCommunication();
        CheckQueue();
        FUZZ_CHECK(fatek::Inside(d_).RefusedOnceReads.empty(),
                   "an unqueued request was not answered by ComCommunication");
        if (!f) return false;
        FUZZ_CHECK(fatek::Inside(d_).SendFrameList.size() == 1 &&
                       f == &fatek::Inside(d_).SendFrameList.head(),
                   "the frame handed out is not "
                   "the one queued");
        QByteArray reply;
        if (good) {
            if (info_.forwardMode) {
                if (f->frameBytes.size() > 4) stations_.insert(static_cast<uint8_t>(f->frameBytes.at(4)));
                reply = plc_.AnswerForward(f->frameBytes);
            } else {
                const QByteArray &b = f->frameBytes;
                const int hi = b.size() > 2 ? fuzz::HexNibble(b.at(1)) : -1;
                const int lo = b.size() > 2 ? fuzz::HexNibble(b.at(2)) : -1;
                if (hi >= 0 && lo >= 0) stations_.insert(hi * 16 + lo);
                reply = plc_.Answer(f->frameBytes);
            }
        }
        const VarInfo *result = d_.DataCom(reply, reply.size());
        // The PLC's refusal is an answer too: 9 bytes, an error character.
        const bool refused = reply.size() == 9 && reply.at(5) != '0';
        const int code = result->resultCode;
        const bool refusalCode = (code >= 71 && code < 83) || (code >= 171 && code < 183);
        if (code != 1 && code != 100 && !(refused && refusalCode)) clean_ = false;
        CheckQueue();
        return true;
    }

    // What the writes did to each element, in the PLC's own numbering (DRC
    // counters by number), keyed as the PLC keys its memory: the value of
    // the last write the PLC took, or none when it refused every one.
    struct Written {
        bool taken = false;
        uint32_t value = 0;
    };
    Written &Element(int station, int area, int number) {
        return written_[static_cast<uint64_t>(static_cast<uint32_t>(station & 0xFF)) << 40 ^
                        static_cast<uint64_t>(area) << 32 ^ static_cast<uint32_t>(number)];
    }
    // A write goes out in frames of its own: one point each, or up to m
    // registers, or whole counters up to m units (at least one counter).
    // The PLC refuses a frame that names any element it lacks, whole.
    void RecordWrite(int station, int area, int idx, int count, const QByteArray &data) {
        const int room = idx < 0 ? 0 : UnitRoom(area, idx);
        if (room <= 0 || count <= 0) return;
        const int units = std::min(count, room);
        const auto byte = [&](int i) { return i < data.size() ? static_cast<uint8_t>(data.at(i)) : 0u; };
        const int m = std::max(1, info_.maxUnitsPerFrame);
        // Elements (PLC numbers) and their values, then cut into frames.
        std::vector<std::pair<int, uint32_t>> values;
        int perFrame = 1;
        if (area >= 1 && area <= 3) {
            for (int i = 0; i < units; ++i)
                values.emplace_back(idx + i, byte(i) == 1);
        } else if (IsRegs(area)) {
            for (int i = 0; i < units; ++i)
                values.emplace_back(idx + i, byte(2 * i) | byte(2 * i + 1) << 8);
            perFrame = m;
        } else if (area == 11) {
            for (int j = 0; j < (units + 1) / 2; ++j)
                values.emplace_back(idx + 200 + j, byte(4 * j) | byte(4 * j + 1) << 8 |
                                                       byte(4 * j + 2) << 16 |
                                                       static_cast<uint32_t>(byte(4 * j + 3)) << 24);
            perFrame = std::max(1, m / 2);
        }
        for (size_t first = 0; first < values.size(); first += static_cast<size_t>(perFrame)) {
            const size_t end = std::min(values.size(), first + static_cast<size_t>(perFrame));
            bool taken = true;
            for (size_t k = first; k < end; ++k)
                taken = taken && plc_.Has(station & 0xFF, area, values[k].first);
            for (size_t k = first; k < end; ++k) {
                Written &w = Element(station, area, values[k].first);
                if (taken) {
                    w.taken = true;
                    w.value = values[k].second;
                }
            }
        }
    }
    // The image's value of one element, as GetRegisterData gives it.
    uint32_t ImageValue(int station, int area, int index) {
        QString address = QString::number(area == 11 ? index + 200 : index);
        QByteArray data;
        const int units = area == 11 ? 2 : 1;
        if (d_.GetRegisterData(area, address, station, data, units) != 1) return 0xDEADBEEF;
        uint32_t v = 0;
        for (int b = data.size() - 1; b >= 0; --b)
            v = v << 8 | static_cast<uint8_t>(data.at(b));
        return v;
    }
    // The image from element `idx` on, a few elements (a refused write must
    // leave them as they were).
    QByteArray ImageWindow(int station, int area, int idx) {
        QByteArray data;
        if (idx < 0) return data;
        QString address = QString::number(area == 11 ? idx + 200 : idx);
        d_.GetRegisterData(area, address, station, data, 16);
        return data;
    }
    void CheckLastWriteWins() {
        if (!clean_ || !checkWrites_) return;
        for (const auto &e : written_) {
            const int station = static_cast<int>(e.first >> 40);
            const int area = static_cast<int>((e.first >> 32) & 0xFF);
            const int number = static_cast<int>(e.first & 0xFFFFFFFF);
            const int index = area == 11 ? number - 200 : number;
            const Written &w = e.second;
            const uint32_t image = ImageValue(station, area, index);
            if (!w.taken) {
                // Every write of it was refused and taken back: the image
                // holds the start's 0, or what a read brought from the PLC.
                FUZZ_CHECK(image == 0 || (plc_.Has(station, area, number) &&
                                          image == plc_.Value(station, area, number)),
                           "area %d element %d of station %d: every write was refused, the image holds %u",
                           area, number, station, image);
                continue;
            }
            FUZZ_CHECK(plc_.Value(station, area, number) == w.value,
                       "area %d element %d of station %d holds %u in the PLC; the last write was %u", area,
                       number, station, plc_.Value(station, area, number), w.value);
            FUZZ_CHECK(image == w.value,
                       "area %d element %d of station %d holds %u in the image; the PLC took %u", area,
                       number, station, image, w.value);
        }
    }

    Input &in_;
    ComInfo info_{};
    std::unique_ptr<Fatek_FB_Series> driver_;
    Fatek_FB_Series &d_;
    fuzz::Plc plc_{"default"}; // a whole FBs main unit
    std::set<int> stations_;
    std::unordered_map<uint64_t, std::vector<uint32_t>> allowed_;
    std::vector<Identity> refusedPending_;          // unqueued requests not yet answered
    std::unordered_map<uint64_t, Written> written_; // element -> what the writes did to it
    bool clean_ = true;       // every exchange so far was answered: accepted, or refused by the PLC
    bool checkWrites_ = true; // the writes can be followed (no host entries, no foreign station's values)
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    Harness h(in);
    h.Run();
    return 0;
}
