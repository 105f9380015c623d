#include "support/exchange.h"

#include <gtest/gtest.h>

namespace testplc {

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

std::vector<Exchange> RunUntil(SimPlc &plc, const std::function<bool(const Exchange &)> &done, int limit) {
    std::vector<Exchange> out;
    for (int i = 0; i < limit; ++i) {
        out.push_back(ExchangeOnce(plc));
        if (done(out.back())) break;
    }
    return out;
}

void ResetDriver() {
    // A record of our own: one station, every failure abandons at once and
    // purges all pending writes and one-shot reads.
    static ComInfo reset;
    reset = ComInfo{};
    reset.maxUnitsPerFrame = 32;
    reset.defaultStation = 1;
    reset.linkId = 1;
    SetComInfo(&reset);
    RegistCallBackFuncIntf(nullptr, 0);

    QList<ReadVarItem> none;
    ReCreatReadVarList(&none);

    // Fail whatever is in flight or pending. A null return may only mean
    // that both bursts are used up, so the lists are empty only after two
    // null returns in a row.
    int nulls = 0;
    for (int turn = 0; nulls < 2; ++turn) {
        if (turn > 5000) {
            ADD_FAILURE() << "the driver's lists do not drain";
            break;
        }
        if (ComCommunication()) {
            nulls = 0;
            DataCom(nullptr, 0);
        } else {
            ++nulls;
        }
    }

    // One accepted reply to a request of another link clears the failure
    // without decoding anything into the image, and the cyclic read resets
    // both burst counters.
    VarInfo foreign;
    foreign.linkId = reset.linkId + 1;
    foreign.areaType = 7;
    foreign.startIndex = 0;
    foreign.count = 1;
    foreign.station = 1;
    AddListReadVar(&foreign);
    SimPlc plc;
    const Exchange x = ExchangeOnce(plc);
    if (x.resultCode != 100) ADD_FAILURE() << "reset exchange gave result code " << x.resultCode;

    // A rebuild restarts the cycle count; the empty one then clears the list.
    ReadVarItem item;
    item.areaType = 7;
    item.addressText = QStringLiteral("0");
    item.count = 1;
    QList<ReadVarItem> one;
    one.append(item);
    ReCreatReadVarList(&one);
    ReCreatReadVarList(&none);

    SetComInfo(nullptr);
}

} // namespace testplc
