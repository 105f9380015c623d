// The gateway's words for its states, each an enum with one table that
// every front end reads: a tag value's quality, a station's state and a
// request's outcome, with the text, the Modbus exception, the HTTP status
// and the number (Prometheus, the diagnostics registers, the history file)
// that stand for each.
#ifndef FBGATE_VOCABULARY_H
#define FBGATE_VOCABULARY_H

#include <QString>

namespace fbgate {

// Modbus exception codes a request's outcome is answered with (the modbus
// room checks them against libmodbus's names).
enum class ModbusException {
    None = 0,
    IllegalFunction = 1,
    IllegalAddress = 2,
    IllegalValue = 3,
    DeviceFailure = 4,
    GatewayTarget = 11 // the target device failed to respond
};

// How good a tag's values are. The numbers are those the history file
// stores: never change them.
enum class Quality {
    Good = 0,     // the last read ended well
    Stale = 1,    // the last read did not; the values are the last good ones
    Refused = 2,  // the PLC refused the last read (error character)
    LinkDown = 3, // the tag's station does not answer
    Never = 4     // not read yet
};
struct QualityRow {
    Quality quality;
    const char *text;  // the API's, MQTT's, the page's and the history's word
    const char *label; // the metrics' label value (fbgate_tags{quality="..."})
};
constexpr int kQualityCount = 5;
const QualityRow &QualityOf(Quality q);
inline const char *QualityText(Quality q) {
    return QualityOf(q).text;
}
// The quality a text names; false for none.
bool QualityFromText(const QString &text, Quality *q);

// A station as the gateway's health sees it.
enum class StationState { Unknown, Up, Down };
struct StationStateRow {
    StationState state;
    const char *word; // the API's and the events': "up", "down", "unknown"
    const char *text; // the status report's and the log's
    int gauge;        // fbgate_station_up: 1 up, else 0 (fbgate_station_heard says which)
    int registerCode; // the diagnostics registers: 1 up, 0 down, 2 not heard yet
};
const StationStateRow &StationStateOf(StationState s);
inline QString StationStateText(StationState s) {
    return StationStateOf(s).text;
}

// What became of a write, in the few kinds a reader of the trail (and of
// the metrics) tells apart.
enum class WriteResult {
    Ok,           // the PLC took it
    Invalid,      // refused by the gateway before anything was sent (body, value, element)
    Refused,      // refused by the PLC
    Failed,       // not done: link down, abandoned, no outcome in time, stopping, refused by the driver
    Unauthorized, // no token, a wrong one, or a read-only one
};
constexpr int kWriteResults = 5;
const char *WriteResultName(WriteResult r); // "ok", "invalid", "refused", "failed", "unauthorized"

// How a request of a front end ended.
enum class Outcome {
    Ok,
    Refused,   // the PLC answered with an error character
    NotTaken,  // the driver refused the write whole (SetRegisterData returned 0)
    Abandoned, // the driver gave the request up after its retries, or dropped it with another one
    LinkDown,  // the PLC does not answer: not tried
    Invalid,   // the driver took no request for these elements
    TimedOut,  // no outcome within the request timeout
    Stopped    // the gateway is stopping
};
struct OutcomeRow {
    Outcome outcome;
    const char *text;          // the API's "result", MQTT's /set/result, the log's
    ModbusException exception; // what a Modbus client is answered
    int httpStatus;            // what an HTTP client is answered
    WriteResult result;        // the audit trail's and the metrics' kind of a write's end
};
const OutcomeRow &OutcomeOf(Outcome o);
inline QString OutcomeText(Outcome o) {
    return OutcomeOf(o).text;
}
inline WriteResult ResultOf(Outcome o) {
    return OutcomeOf(o).result;
}

} // namespace fbgate

#endif
