#include "host/core/results.h"

namespace fbhost {

QString PlcErrorText(char error) {
    switch (error) {
    case '0':
        return "no error";
    case '2':
        return "illegal value";
    case '4':
        return "illegal format, or the command cannot be carried out";
    case '5':
        return "cannot run: ladder checksum error";
    case '6':
        return "cannot run: PLC ID differs from the ladder ID";
    case '7':
        return "cannot run: syntax check error";
    case '9':
        return "cannot run: function not supported";
    case 'A':
        return "illegal address";
    }
    return "unknown error";
}

namespace {

QString Why(Outcome outcome) {
    switch (outcome) {
    case Outcome::Reply:
        return "bad reply: wrong length, checksum, station or command";
    case Outcome::PlcRefused:
        return "refused by the PLC";
    case Outcome::Incomplete:
        return "incomplete reply";
    case Outcome::NoReply:
        return "no reply";
    case Outcome::LinkDown:
        return "link down";
    }
    return "?";
}

QString Printable(char c) {
    return (c >= 0x20 && c < 0x7F) ? QString(QChar(c)) : QString("0x%1").arg(uint8_t(c), 2, 16, QChar('0'));
}

} // namespace

QString ResultText(int code, Outcome outcome, char plcError) {
    const QString n = QString::number(code);
    if (code == ResultRetry) return n + " retry (" + Why(outcome) + ")";
    if (code == ResultDone) return n + " ok";
    if (code == ResultForeignDone) return n + " ok, another link's request";
    const bool foreign = code > ResultForeignOffset;
    const int own = foreign ? code - ResultForeignOffset : code;
    QString what;
    if (outcome == Outcome::PlcRefused)
        what = QString("refused by the PLC (%1: %2)").arg(Printable(plcError), PlcErrorText(plcError));
    else if (own >= ResultBadKind && own < ResultBadKind + ResultOwnerSpan)
        what = "abandoned: a request kind the driver cannot judge";
    else if (own >= ResultNoReply && own < ResultNoReply + ResultOwnerSpan)
        what = "abandoned: nothing received (" + Why(outcome) + ")";
    else if (own >= ResultBadReply && own < ResultBadReply + ResultOwnerSpan)
        what = "abandoned: " + Why(outcome);
    else
        what = "unknown result code";
    if (foreign) what += ", another link's request";
    return n + " " + what;
}

QString AbandonedText(Outcome outcome, char plcError, int tries) {
    if (outcome == Outcome::PlcRefused)
        return QString("refused by the PLC: %1 (%2)").arg(PlcErrorText(plcError), Printable(plcError));
    if (outcome == Outcome::LinkDown) return "link down";
    return QString("abandoned after %1 tr%2").arg(tries).arg(tries == 1 ? "y" : "ies");
}

QString NotReadYetText() {
    return "not read yet";
}

} // namespace fbhost
