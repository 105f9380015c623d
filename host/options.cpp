#include "host/options.h"

namespace fbpoll {
namespace {

bool ToInt(const QString &s, int lo, int hi, int *out) {
    bool ok = false;
    const int v = s.toInt(&ok, 10);
    if (!ok || v < lo || v > hi) return false;
    *out = v;
    return true;
}

} // namespace

QString UsageText() {
    return QStringLiteral(
        "usage: fbpoll [options] TAG...\n"
        "Polls a Fatek FB/FBs PLC through the fatekfb driver and shows the values.\n"
        "\n"
        "Tags, in the PLC's names: AREA NUMBER[:COUNT][@STATION]\n"
        "  X Y M S T C (points), R D F RT RC (16-bit registers), DRC (32-bit counters)\n"
        "  D100  D100:4  M0:16  X0:8  RT3:2  DRC200:2 (two counters)  D100@2 (station 2)\n"
        "\n"
        "Link (default: the embedded simulator, its built-in program running):\n"
        "  --port DEV          serial port, e.g. /dev/ttyUSB0\n"
        "  --baud N            line speed (default 9600)\n"
        "  --parity P          none, even or odd (default even)\n"
        "  --data-bits N       7 or 8 (default 7)\n"
        "  --stop-bits N       1 or 2 (default 1)\n"
        "  --tcp HOST[:PORT]   Ethernet module over TCP (port 500 by default)\n"
        "  --udp HOST[:PORT]   Ethernet module over UDP (port 500 by default)\n"
        "\n"
        "Polling:\n"
        "  --station N         station of tags without @ (default 1)\n"
        "  -1                  one full cycle of the list, then exit\n"
        "  --cycles N          N cycles, then exit (default: until Ctrl-C)\n"
        "  --interval MS       time from one cycle's start to the next (default 1000)\n"
        "  --timeout MS        reply timeout (default: from the frame length and line speed)\n"
        "  --retries N         retransmissions before a request is abandoned (default 2)\n"
        "  --max-units N       units per request frame, 1 to 64 (default 32)\n"
        "  --write TAG=V[,V..] write values (decimal, negative or 0x hex), then read them back\n"
        "  --once              read the tags once, as one-shot reads, then exit\n"
        "  --driver PATH       driver library (default: libfatekfb.so beside fbpoll)\n"
        "\n"
        "Output:\n"
        "  --hex, --signed     register values in hex, or signed\n"
        "  --json, --csv       JSON lines or CSV rows instead of the table\n"
        "  -v                  every frame in hex and ASCII on stderr\n"
        "\n"
        "Exit status: 0 every request ended well, 2 usage error, 3 driver not loaded,\n"
        "4 link error, 5 requests abandoned.\n");
}

bool ParseOptions(const QStringList &args, Options *options, QString *error) {
    Options o;
    bool linkGiven = false;
    bool cyclesGiven = false;
    bool intervalGiven = false;
    const auto fail = [&](const QString &why) {
        *error = why;
        return false;
    };

    for (int i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        QString value;
        bool hasValue = false;
        if (arg.startsWith("--") && arg.contains('=')) {
            value = arg.mid(arg.indexOf('=') + 1);
            arg = arg.left(arg.indexOf('='));
            hasValue = true;
        }
        const auto take = [&](QString *out) {
            if (hasValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        const auto number = [&](int lo, int hi, int *out) {
            QString v;
            if (!take(&v)) return fail(QString("%1 needs a value").arg(arg));
            if (!ToInt(v, lo, hi, out))
                return fail(QString("%1: \"%2\" is not a number from %3 to %4").arg(arg, v).arg(lo).arg(hi));
            return true;
        };
        const auto setLink = [&](LinkKind k) {
            if (linkGiven) return fail("give only one of --port, --tcp and --udp");
            linkGiven = true;
            o.link = k;
            return true;
        };
        if (!arg.startsWith('-') || arg == "-") {
            Tag t;
            if (!ParseTag(arg, &t, error)) return false;
            o.poll.tags.append(t);
        } else if (arg == "-h" || arg == "--help") {
            o.help = true;
        } else if (arg == "-1") {
            o.poll.cycles = 1;
            cyclesGiven = true;
        } else if (arg == "-v" || arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--cycles") {
            if (!number(1, 1000000000, &o.poll.cycles)) return false;
            cyclesGiven = true;
        } else if (arg == "--interval") {
            if (!number(0, 86400000, &o.poll.intervalMs)) return false;
            intervalGiven = true;
        } else if (arg == "--timeout") {
            if (!number(1, 600000, &o.timeoutMs)) return false;
        } else if (arg == "--retries") {
            if (!number(0, 100, &o.poll.retryLimit)) return false;
        } else if (arg == "--max-units") {
            if (!number(1, 64, &o.poll.maxUnitsPerFrame)) return false;
        } else if (arg == "--station") {
            if (!number(1, 254, &o.poll.defaultStation)) return false;
        } else if (arg == "--driver") {
            if (!take(&o.driverPath) || o.driverPath.isEmpty()) return fail("--driver needs a path");
        } else if (arg == "--port") {
            if (!setLink(LinkKind::Serial)) return false;
            if (!take(&o.serial.device) || o.serial.device.isEmpty()) return fail("--port needs a device");
        } else if (arg == "--baud") {
            if (!number(50, 4000000, &o.serial.baud)) return false;
        } else if (arg == "--parity") {
            QString v;
            if (!take(&v)) return fail("--parity needs a value");
            v = v.toLower();
            if (v == "none" || v == "n")
                o.serial.parity = 'N';
            else if (v == "even" || v == "e")
                o.serial.parity = 'E';
            else if (v == "odd" || v == "o")
                o.serial.parity = 'O';
            else
                return fail(QString("--parity: \"%1\" is not none, even or odd").arg(v));
        } else if (arg == "--data-bits") {
            if (!number(7, 8, &o.serial.dataBits)) return false;
        } else if (arg == "--stop-bits") {
            if (!number(1, 2, &o.serial.stopBits)) return false;
        } else if (arg == "--tcp" || arg == "--udp") {
            if (!setLink(arg == "--tcp" ? LinkKind::Tcp : LinkKind::Udp)) return false;
            QString v;
            if (!take(&v)) return fail(QString("%1 needs HOST[:PORT]").arg(arg));
            if (!ParseHostPort(v, 500, &o.host, &o.port))
                return fail(QString("%1: \"%2\" is not HOST[:PORT] with a port from 1 to 65535").arg(arg, v));
        } else if (arg == "--write") {
            QString v;
            if (!take(&v)) return fail("--write needs TAG=VALUE[,VALUE...]");
            WriteSpec w;
            if (!ParseWrite(v, &w.tag, &w.values, error)) return false;
            if (w.tag.area == AreaX || w.tag.area == AreaT || w.tag.area == AreaC)
                return fail(
                    QString("cannot write %1: %2 points are read-only over the link (inputs, timer and "
                            "counter contacts); write Y, M, S points or registers")
                        .arg(w.tag.text, AreaName(w.tag.area)));
            o.poll.writes.append(w);
        } else if (arg == "--once") {
            o.once = true;
        } else if (arg == "--hex" || arg == "--signed") {
            const ValueFormat f = arg == "--hex" ? ValueFormat::Hex : ValueFormat::Signed;
            if (o.format != ValueFormat::Decimal && o.format != f)
                return fail("give only one of --hex and --signed");
            o.format = f;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--csv") {
            o.csv = true;
        } else {
            return fail(QString("unknown option %1").arg(arg));
        }
    }

    if (o.help) {
        *options = o;
        return true;
    }
    if (o.json && o.csv) return fail("give only one of --json and --csv");
    if (o.poll.tags.isEmpty() && o.poll.writes.isEmpty())
        return fail("nothing to do: name at least one tag (e.g. D0:4) or a --write");
    if (o.once && o.poll.tags.isEmpty()) return fail("--once needs at least one tag");
    if (o.once && (cyclesGiven || intervalGiven))
        return fail("--once reads once; -1, --cycles and --interval do not apply");
    *options = o;
    return true;
}

} // namespace fbpoll
