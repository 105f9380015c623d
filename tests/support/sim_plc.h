// The PLC the driver's tests talk to: fbsim's model, in-process.
//
// SimPlc answers request frames through fbsim::Simulator (its own codec,
// nothing of the driver's) with every station 1-254 present and faults
// queued for the next replies. It keeps the request log and gives the
// tests the stations' elements by number, as At(1).D[100].
#ifndef FATEKFB_TESTS_SUPPORT_SIM_PLC_H
#define FATEKFB_TESTS_SUPPORT_SIM_PLC_H

#include "fbsim.h"

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>

namespace testplc {

class SimPlc;

// The elements of one kind ("D", "M", "DRC", ...) of one station, by
// number. An element the unit does not have reads 0 and ignores writes.
class Elements {
public:
    // One element: reads and writes go to the model.
    class Ref {
    public:
        Ref(const Elements &elements, size_t number) : elements_(elements), number_(number) {}
        operator int64_t() const;
        // Assignments give the value assigned, so that in a = b = v the
        // element a gets v even where the unit has no element b.
        uint32_t operator=(uint32_t value) const;
        uint32_t operator=(const Ref &other) const { return *this = static_cast<uint32_t>(other); }

    private:
        const Elements &elements_;
        size_t number_;
    };

    Elements(SimPlc &plc, int station, const char *prefix) : plc_(plc), station_(station), prefix_(prefix) {}
    Ref operator[](size_t number) const { return Ref(*this, number); }
    // Element numbers covered: those of fbsim's "flat" profile, 0 to 9999
    // for every kind.
    size_t size() const { return 10000; }

private:
    SimPlc &plc_;
    int station_;
    const char *prefix_;
};
std::ostream &operator<<(std::ostream &os, const Elements::Ref &r);

// The elements of one station; DRC counters by their own number (DRC200
// is DRC[200]).
struct PlcMemory {
    PlcMemory(SimPlc &plc, int station);
    Elements R, D, RT, RC, F, DRC; // registers, counters
    Elements X, Y, M, S, T, C;     // points, 0 or 1
};

class SimPlc {
public:
    // What goes wrong with a reply. Each answered request takes the oldest
    // queued fault (if any) and gets it on its reply.
    enum class Fault {
        Drop,         // no reply at all; the request is not carried out
        Truncate,     // the reply loses its last byte (ETX)
        BadChecksum,  // the checksum one off
        WrongStation, // the reply names the next station number
        WrongCommand, // the reply echoes another command code
        ErrorCode,    // the error character is errorChar, data kept: the length stays right
        ErrorReply,   // the PLC refuses: 9 bytes with errorChar and no data
    };

    SimPlc();
    ~SimPlc();

    // Elements of a station.
    PlcMemory &At(int station);

    // The model's reply to one request frame; empty for no reply (a
    // broadcast, a bad frame or checksum, a lost reply).
    QByteArray Answer(const QByteArray &request);

    // Every frame handed to Answer, in order.
    QList<QByteArray> Requests() const;
    void ClearRequests();

    // Queues `fault` for the next `times` replies (after those already queued).
    void Inject(Fault fault, int times = 1);
    int PendingFaults() const;

    char errorChar = 'A';      // error character of ErrorCode and ErrorReply
    bool lowerCaseHex = false; // replies carry their data and checksum in lower case
    // fbsim's "default" profile, an FBs main unit's element ranges, instead
    // of "flat" (tests/protocol/sim_profile_test.cpp holds that profile
    // against the driver's area table). A request naming any element
    // outside them is refused with "A" and not carried out.
    bool fbsRanges = false;

    // The model itself, with the profile fbsRanges asks for.
    fbsim::Simulator &Model();

    // A frame: STX, station as two hex digits, command, body, checksum, ETX.
    static QByteArray Frame(int station, const QByteArray &command, const QByteArray &body);
    // Low 8 bits of the byte sum.
    static int Checksum(const QByteArray &bytes);

private:
    std::unique_ptr<fbsim::Simulator> model_;
    bool modelFbs_ = false;
    std::map<int, std::unique_ptr<PlcMemory>> memory_;
    QList<QByteArray> earlierRequests_; // seen by a model of the other profile
};

} // namespace testplc

#endif
