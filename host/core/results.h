// What the driver's result codes and callback statuses mean, what came back
// for one transmission, and the words the tools show a technician for each.
// Every piece of fbpoll and fbgate that names a result
// reads it from here.
#ifndef FBHOST_RESULTS_H
#define FBHOST_RESULTS_H

#include "fatekfb.h"

#include <QString>

namespace fbhost {

// DataCom's result codes and the callback statuses are named in fatekfb.h.

// True for the result codes of an abandoned request.
inline bool IsFailureCode(int code) {
    return code != ResultRetry && code != ResultDone && code != ResultForeignDone;
}

// What came back for one transmission, or why nothing did.
enum class Outcome {
    Reply,      // a complete reply (the driver still judges it)
    PlcRefused, // a complete reply carrying an error character: the PLC refused
    Incomplete, // a reply began but did not finish in time
    NoReply,    // nothing came in time
    LinkDown    // not sent, or cut off: the link was down or lost
};

// The meaning of a Fatek error character, e.g. 'A' "illegal address".
QString PlcErrorText(char error);
// A result code with what came back, as the statistics show it:
// "1 ok", "0 retry (no reply)", "71 refused by the PLC (A: illegal address)".
QString ResultText(int code, Outcome outcome, char plcError);
// Why a request was abandoned, as a tag's status says it:
// "refused by the PLC: illegal address (A)", "link down",
// "abandoned after 3 tries".
QString AbandonedText(Outcome outcome, char plcError, int tries);

// Status of a value that has not been read at all yet.
QString NotReadYetText();

} // namespace fbhost

#endif
