// An in-process stand-in for a Fatek FB-series PLC, for the tests.
//
// It answers request frames of the Fatek ASCII protocol from a memory of its
// own, one per station, with a small codec written for the tests alone (it
// shares nothing with the driver's encoders or decoders). Faults can be
// queued for the next replies, and every request it saw is kept.
#ifndef FATEKFB_TESTS_SUPPORT_FAKE_PLC_H
#define FATEKFB_TESTS_SUPPORT_FAKE_PLC_H

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace testplc {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;

// The elements of one station. Every area holds 10000 elements (numbers
// 0 to 9999); DRC counters are indexed by their own number (DRC200 is
// DRC[200]). A request reaching beyond an area gets the error "A".
struct PlcMemory {
    static constexpr int kElements = 10000;

    std::vector<uint16_t> R, D, RT, RC, F; // 16-bit registers
    std::vector<uint32_t> DRC;             // 32-bit counters
    std::vector<uint8_t> X, Y, M, S, T, C; // points, 0 or 1

    PlcMemory();
    // The register store named by a request ("R", "D", "F", "RT", "RC"), or null.
    std::vector<uint16_t> *Registers(const QByteArray &name);
    // The point store of a letter X, Y, M, S, T or C, or null.
    std::vector<uint8_t> *Points(char letter);
};

class FakePlc {
public:
    // What can go wrong with a reply. Each call of Answer takes the oldest
    // queued fault (if any) and applies it to that one reply.
    enum class Fault {
        Drop,         // no reply at all; the request is not carried out
        Truncate,     // the reply loses its last byte (ETX)
        BadChecksum,  // the checksum digits are one off
        WrongStation, // the reply names the next station number
        WrongCommand, // the reply echoes another command code
        ErrorCode,    // the error character is errorChar, data kept: the length stays right
        ErrorReply,   // the PLC refuses: 9 bytes with errorChar and no data
    };

    // Memory of a station, created zeroed on first use.
    PlcMemory &At(int station) { return stations_[station]; }

    // The reply to one request frame: STX, station, command, error
    // character, data, checksum, ETX. A frame without STX and ETX, or with
    // an unreadable station, gets no reply (empty); station 0 is a
    // broadcast that is carried out but never answered. A bad checksum, an
    // unknown command or malformed data get the error reply "4", an element
    // outside the memory the error reply "A".
    QByteArray Answer(const QByteArray &request);

    // Every frame handed to Answer, in order.
    const QList<QByteArray> &Requests() const { return requests_; }
    void ClearRequests() { requests_.clear(); }

    // Queues `fault` for the next `times` replies (after those already queued).
    void Inject(Fault fault, int times = 1);
    int PendingFaults() const { return static_cast<int>(faults_.size()); }

    char errorChar = 'A';      // error character of ErrorCode and ErrorReply
    bool lowerCaseHex = false; // replies carry their data and checksum in lower case
    // The element ranges of an FBs main unit instead of 10000 of each:
    // X, Y, T, C 0-255, M 0-2001, S 0-999, DRC200-DRC255 (registers keep
    // 0-9999). A request naming any element outside them is refused with
    // "A" and not carried out.
    bool fbsRanges = false;

    // Builds a frame: STX, station as two hex digits, command, body, the
    // byte sum of all that as two hex digits, ETX.
    static QByteArray Frame(int station, const QByteArray &command, const QByteArray &body,
                            bool lowerCase = false);
    // Low 8 bits of the byte sum.
    static int Checksum(const QByteArray &bytes);

private:
    struct Outcome {
        char error = '0';
        QByteArray data;
    };
    Outcome Execute(PlcMemory &memory, const QByteArray &command, const QByteArray &body, bool apply);
    // Points of the area named by a letter that requests may name.
    int PointLimit(char letter, const std::vector<uint8_t> &points) const;

    std::map<int, PlcMemory> stations_;
    QList<QByteArray> requests_;
    std::deque<Fault> faults_;
};

} // namespace testplc

#endif
