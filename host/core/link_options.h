// The link to the PLC as both tools take it on the command line: the
// options, their help lines, reading them, and opening the transport they
// name (the embedded simulator when none is given).
#ifndef FBHOST_LINK_OPTIONS_H
#define FBHOST_LINK_OPTIONS_H

#include "host/core/transport.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <memory>
#include <set>

namespace fbhost {

// The port of a Fatek Ethernet module.
constexpr uint16_t kFatekPort = 500;

enum class LinkKind { Sim, Serial, Tcp, Udp };

struct LinkSpec {
    LinkKind kind = LinkKind::Sim;
    SerialSettings serial; // line settings; also the line the embedded simulator models
    QString host;
    uint16_t port = kFatekPort;
    // The link hands the host its own bytes back before the reply (a
    // two-wire RS-485 adapter that hears its own transmission).
    bool echo = false;
};

// The link options, with the names of their values.
struct LinkOptions {
    QCommandLineOption port{"port", "", "a device"};
    QCommandLineOption baud{"baud", "", "N"};
    QCommandLineOption parity{"parity", "", "none, even or odd"};
    QCommandLineOption dataBits{"data-bits", "", "7 or 8"};
    QCommandLineOption stopBits{"stop-bits", "", "1 or 2"};
    QCommandLineOption tcp{"tcp", "", "HOST[:PORT]"};
    QCommandLineOption udp{"udp", "", "HOST[:PORT]"};
    QCommandLineOption echo{"echo", ""};
    QList<QCommandLineOption> All() const { return {port, baud, parity, dataBits, stopBits, tcp, udp, echo}; }
};

// The --driver line of a tool's help, a string literal to join with the
// rest: where the tool looks for the driver by default.
#ifdef _WIN32
#define FBHOST_DRIVER_OPTION_HELP(tool)                                                                      \
    "  --driver PATH       driver DLL (default: fatekfb.dll beside " tool ".exe)\n"
#else
#define FBHOST_DRIVER_OPTION_HELP(tool)                                                                      \
    "  --driver PATH       driver library (default: libfatekfb.so beside " tool ", else\n"                   \
    "                      the installed libfatekfb.so.0)\n"
#endif

// The help lines of the link options, as both usages show them.
QString LinkOptionsHelp();

// A decimal number from lo to hi into *out; false (and *out untouched)
// for anything else.
bool ParseBoundedInt(const QString &text, int lo, int hi, int *out);

// A number option, when given, into *out; false, with the message both
// tools give ("--NAME: "V" is not a number from LO to HI") in *error, when
// its value is not such a number.
bool ReadIntOption(const QCommandLineParser &p, const QCommandLineOption &opt, int lo, int hi, int *out,
                   QString *error);

// Reads the link options a parser has seen into *link (what is not given
// keeps its value). On failure returns false with a message in *error.
bool ReadLinkOptions(const QCommandLineParser &p, const LinkOptions &o, LinkSpec *link, QString *error);

// "none", "even", "odd" (or n, e, o, any case) as 'N', 'E', 'O'.
bool ParseParity(const QString &text, char *parity);

// The transport a link names. The embedded simulator answers every station
// in simStations, its built-in program running, at the pace of the serial
// line the link describes (9600 baud 7E1 unless told otherwise).
std::unique_ptr<Transport> MakeLink(const LinkSpec &link, const std::set<int> &simStations);

} // namespace fbhost

#endif
