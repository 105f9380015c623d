/*
 * Plays single turns of the exchange loop and repeats them for a fixed number or until a condition
 * holds. Both loops go through ExchangeOnce.
 */
#include "support/exchange.h"

#include <gtest/gtest.h>

namespace testplc {

// Frame and result are copied into the Exchange, so it stays valid after later turns change the
// driver's records.
Exchange ExchangeOnce(const Responder &answer) {
    Exchange x;
    SendFrame *frame = ComCommunication();
    if (!frame) return x;
    x.sent = true;
    x.frame = frame->frameBytes;
    x.replyLength = frame->replyLength;
    x.request = frame->request;
    x.reply = answer(x.frame);
    VarInfo *result = DataCom(&x.reply, x.reply.size());
    x.resultCode = result->resultCode;
    x.result = *result;
    return x;
}

Exchange ExchangeOnce(SimPlc &plc) {
    return ExchangeOnce([&](const QByteArray &f) { return plc.Answer(f); });
}

std::vector<Exchange> RunExchanges(SimPlc &plc, int turns) {
    std::vector<Exchange> out;
    for (int i = 0; i < turns; ++i)
        out.push_back(ExchangeOnce(plc));
    return out;
}

// `done` is asked after each turn, so the matching exchange is the last one returned.
std::vector<Exchange> RunUntil(SimPlc &plc, const std::function<bool(const Exchange &)> &done, int limit) {
    std::vector<Exchange> out;
    for (int i = 0; i < limit; ++i) {
        out.push_back(ExchangeOnce(plc));
        if (done(out.back())) break;
    }
    return out;
}

} // namespace testplc
