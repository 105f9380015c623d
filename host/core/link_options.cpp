#include "host/core/link_options.h"

#include "host/core/sim_transport.h"

namespace fbhost {

QString LinkOptionsHelp() {
#ifdef _WIN32
    // Qt opens COM1 to COM9 and COM10 and above by name; \\.\COMn is taken as is.
    return QStringLiteral("  --port DEV          serial port, e.g. COM3 (or \\\\.\\COM10)\n"
#else
#ifdef _WIN32
    // Qt opens COM1 to COM9 and COM10 and above by name; \\.\COMn is taken as is.
    return QStringLiteral("  --port DEV          serial port, e.g. COM3 (or \\\\.\\COM10)\n"
#else
    return QStringLiteral("  --port DEV          serial port, e.g. /dev/ttyUSB0\n"
#endif
#endif
                          "  --baud N            line speed (default 9600)\n"
                          "  --parity P          none, even or odd (default even)\n"
                          "  --data-bits N       7 or 8 (default 7)\n"
                          "  --stop-bits N       1 or 2 (default 1)\n"
                          "  --tcp HOST[:PORT]   Ethernet module over TCP (port 500 by default)\n"
                          "  --udp HOST[:PORT]   Ethernet module over UDP (port 500 by default)\n"
                          "  --echo              the line echoes what the host sends (a two-wire\n"
                          "                      adapter): drop that echo before each reply\n");
}

bool ParseParity(const QString &text, char *parity) {
    const QString v = text.toLower();
    if (v == "none" || v == "n")
        *parity = 'N';
    else if (v == "even" || v == "e")
        *parity = 'E';
    else if (v == "odd" || v == "o")
        *parity = 'O';
    else
        return false;
    return true;
}

bool ParseBoundedInt(const QString &text, int lo, int hi, int *out) {
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ReadIntOption(const QCommandLineParser &p, const QCommandLineOption &opt, int lo, int hi, int *out,
                   QString *error) {
    if (!p.isSet(opt)) return true;
    const QString v = p.value(opt);
    if (ParseBoundedInt(v, lo, hi, out)) return true;
    *error = QString("--%1: \"%2\" is not a number from %3 to %4").arg(opt.names().last(), v).arg(lo).arg(hi);
    return false;
}

bool ReadLinkOptions(const QCommandLineParser &p, const LinkOptions &o, LinkSpec *link, QString *error) {
    const auto fail = [&](const QString &why) {
        *error = why;
        return false;
    };
    const auto number = [&](const QCommandLineOption &opt, int lo, int hi, int *out) {
        return ReadIntOption(p, opt, lo, hi, out, error);
    };

    const int links = p.values(o.port).size() + p.values(o.tcp).size() + p.values(o.udp).size();
    if (links > 1) return fail("give only one of --port, --tcp and --udp");
    if (p.isSet(o.port)) {
        link->kind = LinkKind::Serial;
        link->serial.device = p.value(o.port);
        if (link->serial.device.isEmpty()) return fail("--port needs a device");
    }
    if (!number(o.baud, kMinBaud, kMaxBaud, &link->serial.baud)) return false;
    if (p.isSet(o.parity) && !ParseParity(p.value(o.parity), &link->serial.parity))
        return fail(QString("--parity: \"%1\" is not none, even or odd").arg(p.value(o.parity).toLower()));
    if (!number(o.dataBits, kMinDataBits, kMaxDataBits, &link->serial.dataBits)) return false;
    if (!number(o.stopBits, kMinStopBits, kMaxStopBits, &link->serial.stopBits)) return false;
    if (p.isSet(o.echo)) link->echo = true;
    for (const QCommandLineOption *net : {&o.tcp, &o.udp}) {
        if (!p.isSet(*net)) continue;
        link->kind = net == &o.tcp ? LinkKind::Tcp : LinkKind::Udp;
        const QString v = p.value(*net);
        if (!ParseHostPort(v, kFatekPort, &link->host, &link->port))
            return fail(QString("--%1: \"%2\" is not HOST[:PORT] with a port from 1 to 65535")
                            .arg(net->names().last(), v));
    }
    return true;
}

std::unique_ptr<Transport> MakeLink(const LinkSpec &link, const std::set<int> &simStations) {
    switch (link.kind) {
    case LinkKind::Serial:
        return MakeSerialTransport(link.serial);
    case LinkKind::Tcp:
        return MakeTcpTransport(link.host, link.port);
    case LinkKind::Udp:
        return MakeUdpTransport(link.host, link.port);
    case LinkKind::Sim:
        break;
    }
    fbsim::Config config;
    config.stations.assign(simStations.begin(), simStations.end());
    config.run = true;
    return std::make_unique<SimTransport>(config, SimTransport::Clock::Real, link.serial.CharMs());
}

} // namespace fbhost
