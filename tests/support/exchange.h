// The host's side of the exchange loop, played over the driver's exports:
// take the next frame from ComCommunication, let a responder (normally a
// SimPlc) answer it, and hand the answer to DataCom.
#ifndef FATEKFB_TESTS_SUPPORT_EXCHANGE_H
#define FATEKFB_TESTS_SUPPORT_EXCHANGE_H

#include "fatekfb.h"
#include "support/sim_plc.h"

#include <functional>
#include <vector>

namespace testplc {

// What one turn of the loop did.
struct Exchange {
    bool sent = false;   // ComCommunication returned a frame
    QByteArray frame;    // its frameBytes
    int replyLength = 0; // the reply length it expects
    VarInfo request;     // the frame's copy of its request
    QByteArray reply;    // the bytes handed to DataCom
    int resultCode = -1; // ResultVarInfo's resultCode; -1 when nothing was sent
    VarInfo result;      // a copy of ResultVarInfo after DataCom

    // The frame's command code ("46", "47", ...), empty when nothing was sent.
    QByteArray Command() const { return frame.mid(3, 2); }
};

using Responder = std::function<QByteArray(const QByteArray &frame)>;

// One turn. When ComCommunication returns null, DataCom is not called.
Exchange ExchangeOnce(const Responder &answer);
Exchange ExchangeOnce(SimPlc &plc);

// `turns` turns, null returns included.
std::vector<Exchange> RunExchanges(SimPlc &plc, int turns);

// Turns until `done` holds for the last one, at most `limit` turns.
std::vector<Exchange> RunUntil(SimPlc &plc, const std::function<bool(const Exchange &)> &done, int limit);

} // namespace testplc

#endif
