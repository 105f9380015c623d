#include "options.h"

#include "line.h"

#include <QCommandLineParser>
#include <QMap>

namespace fbsim {

namespace {

bool ParseEndpoint(const QString &text, Endpoint &e, QString *error) {
    // "PORT", "ADDRESS:PORT" or "[IPV6]:PORT".
    QString address = e.address;
    QString port = text;
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        address = text.left(colon);
        port = text.mid(colon + 1);
        if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
            address = address.mid(1, address.size() - 2);
    }
    bool ok = false;
    const uint p = port.toUInt(&ok);
    if (!ok || p > 65535) {
        if (error) *error = QStringLiteral("bad port in \"%1\"").arg(text);
        return false;
    }
    e.enabled = true;
    e.address = address;
    e.port = uint16_t(p);
    return true;
}

FaultRule *RuleByName(FaultConfig &f, const QString &kind) {
    const QMap<QString, FaultRule *> rules = {
        {QStringLiteral("drop"), &f.drop},
        {QStringLiteral("corrupt"), &f.corrupt},
        {QStringLiteral("truncate"), &f.truncate},
        {QStringLiteral("wrong-station"), &f.wrongStation},
        {QStringLiteral("error"), &f.errorCode},
        {QStringLiteral("delay"), &f.delay},
        {QStringLiteral("byte-by-byte"), &f.byteByByte},
        {QStringLiteral("garbage-before"), &f.garbageBefore},
        {QStringLiteral("garbage-after"), &f.garbageAfter},
    };
    return rules.value(kind, nullptr);
}

} // namespace

bool ParseFault(const QString &text, FaultConfig &faults, QString *error) {
    auto fail = [&](const QString &why) {
        if (error) *error = QStringLiteral("--fault %1: %2").arg(text, why);
        return false;
    };
    // KIND, then either ":" or "," and the keys: "drop", "drop:p=0.1",
    // "error,code=A", "delay:every=3,ms=200".
    int cut = -1;
    for (int i = 0; i < text.size() && cut < 0; ++i)
        if (text[i] == QLatin1Char(':') || text[i] == QLatin1Char(',')) cut = i;
    const QString kind = cut < 0 ? text : text.left(cut);
    FaultRule *rule = RuleByName(faults, kind);
    if (!rule) return fail(QStringLiteral("unknown fault kind \"%1\"").arg(kind));
    FaultRule r;
    bool when = false;
    const QStringList parts =
        cut < 0 ? QStringList() : text.mid(cut + 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const int eq = part.indexOf(QLatin1Char('='));
        if (eq < 0) return fail(QStringLiteral("\"%1\" is not KEY=VALUE").arg(part));
        const QString key = part.left(eq);
        const QString value = part.mid(eq + 1);
        bool ok = false;
        if (key == QLatin1String("p")) {
            r.probability = value.toDouble(&ok);
            ok = ok && r.probability >= 0.0 && r.probability <= 1.0;
            when = true;
        } else if (key == QLatin1String("code") && rule == &faults.errorCode) {
            ok = value.size() == 1;
            if (ok) faults.errorChar = value[0].toLatin1();
        } else {
            const int n = value.toInt(&ok);
            ok = ok && n >= 0;
            if (key == QLatin1String("every")) {
                r.every = n;
                when = true;
            } else if (key == QLatin1String("after")) {
                r.after = n;
                when = true;
            } else if (key == QLatin1String("count")) {
                r.count = n;
                when = true;
            } else if (key == QLatin1String("ms") && rule == &faults.delay) {
                faults.delayMs = n;
            } else if (key == QLatin1String("jitter") && rule == &faults.delay) {
                faults.jitterMs = n;
            } else if (key == QLatin1String("gap") && rule == &faults.byteByByte) {
                faults.byteGapMs = n;
            } else if (key == QLatin1String("len") &&
                       (rule == &faults.garbageBefore || rule == &faults.garbageAfter)) {
                faults.garbageLength = n;
            } else {
                return fail(QStringLiteral("unknown key \"%1\"").arg(key));
            }
        }
        if (!ok) return fail(QStringLiteral("bad value in \"%1\"").arg(part));
    }
    if (r.after > 0 && r.count == 0) return fail(QStringLiteral("after= needs count="));
    if (!when) r.probability = 1.0; // a bare kind strikes every reply
    *rule = r;
    return true;
}

bool ParseWhen(const QString &text, FaultRule *rule, QString *why) {
    FaultRule r;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int eq = part.indexOf(QLatin1Char('='));
        const QString key = part.left(eq);
        const QString value = part.mid(eq + 1);
        bool ok = eq > 0;
        if (ok && key == QLatin1String("p")) {
            r.probability = value.toDouble(&ok);
            ok = ok && r.probability >= 0.0 && r.probability <= 1.0;
        } else if (ok) {
            const int n = value.toInt(&ok);
            ok = ok && n >= 0;
            if (key == QLatin1String("every"))
                r.every = n;
            else if (key == QLatin1String("after"))
                r.after = n;
            else if (key == QLatin1String("count"))
                r.count = n;
            else
                ok = false;
        }
        if (!ok) {
            *why = QStringLiteral("\"%1\" is not p=P, every=N, after=M or count=N").arg(part);
            return false;
        }
    }
    if (r.after > 0 && r.count == 0) {
        *why = QStringLiteral("after= needs count=");
        return false;
    }
    if (!r.Active()) {
        *why = QStringLiteral("\"%1\" never strikes").arg(text);
        return false;
    }
    *rule = r;
    return true;
}

bool ParseOptions(const QStringList &args, Options &o, QString *error) {
    auto fail = [&](const QString &why) {
        if (error) *error = why;
        return false;
    };
    QCommandLineParser p;
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")}, QString());
    const QCommandLineOption run(QStringLiteral("run"), QString());
    const QCommandLineOption pty(QStringLiteral("pty"), QString());
    const QCommandLineOption ptyLink(QStringLiteral("pty-link"), QString(), QStringLiteral("a path"));
    const QCommandLineOption tcp(QStringLiteral("tcp"), QString(), QStringLiteral("[ADDRESS:]PORT"));
    const QCommandLineOption udp(QStringLiteral("udp"), QString(), QStringLiteral("[ADDRESS:]PORT"));
    const QCommandLineOption station(QStringLiteral("station"), QString(),
                                     QStringLiteral("a list of numbers"));
    const QCommandLineOption profile(QStringLiteral("profile"), QString(), QStringLiteral("a profile name"));
    const QCommandLineOption seed(QStringLiteral("seed"), QString(), QStringLiteral("a number"));
    const QCommandLineOption fault(QStringLiteral("fault"), QString(),
                                   QStringLiteral("KIND[:KEY=VALUE,...]"));
    const QCommandLineOption memory(QStringLiteral("memory"), QString(), QStringLiteral("a file"));
    const QCommandLineOption dump(QStringLiteral("dump"), QString(), QStringLiteral("a file"));
    const QCommandLineOption loopbackError(QStringLiteral("loopback-error-char"), QString());
    const QCommandLineOption baud(QStringLiteral("baud"), QString(), QStringLiteral("a line speed"));
    const QCommandLineOption format(QStringLiteral("format"), QString(), QStringLiteral("a format like 7E1"));
    const QCommandLineOption turnaround(QStringLiteral("turnaround"), QString(), QStringLiteral("ms"));
    const QCommandLineOption echo(QStringLiteral("echo"), QString());
    const QCommandLineOption loseByte(QStringLiteral("lose-byte"), QString(), QStringLiteral("WHEN"));
    p.addOptions({help, verbose, run, pty, ptyLink, tcp, udp, station, profile, seed, fault, memory, dump,
                  loopbackError, baud, format, turnaround, echo, loseByte});
    // The parser takes the program name first.
    if (!p.parse(QStringList{QStringLiteral("fbsim")} + args)) {
        if (!p.unknownOptionNames().isEmpty())
            return fail(QStringLiteral("unknown option \"%1\" (see --help)").arg(p.unknownOptionNames()[0]));
        // "Missing value after '--tcp'.": say what the value is.
        for (const QCommandLineOption &opt : {ptyLink, tcp, udp, station, profile, seed, fault, memory, dump,
                                              baud, format, turnaround, loseByte}) {
            const QString name = QStringLiteral("--") + opt.names()[0];
            if (p.errorText().contains(QLatin1Char('\'') + name + QLatin1Char('\'')))
                return fail(name + QStringLiteral(" needs ") + opt.valueName());
        }
        return fail(p.errorText());
    }
    if (!p.positionalArguments().isEmpty())
        return fail(
            QStringLiteral("unexpected argument \"%1\" (see --help)").arg(p.positionalArguments()[0]));

    o.help = p.isSet(help);
    o.verbose = p.isSet(verbose);
    o.config.run = p.isSet(run);
    o.config.loopbackErrorChar = p.isSet(loopbackError);
    o.pty = p.isSet(pty);
    if (p.isSet(ptyLink)) {
        o.ptyLink = p.value(ptyLink);
        o.pty = true;
    }
    if (p.isSet(tcp) && !ParseEndpoint(p.value(tcp), o.tcp, error)) return false;
    if (p.isSet(udp) && !ParseEndpoint(p.value(udp), o.udp, error)) return false;
    if (p.isSet(station)) {
        o.config.stations.clear();
        for (const QString &s : p.value(station).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            bool ok = false;
            const int n = s.trimmed().toInt(&ok);
            if (!ok || n < 1 || n > 254) return fail(QStringLiteral("bad station \"%1\" (1 to 254)").arg(s));
            o.config.stations.push_back(n);
        }
        if (o.config.stations.empty()) return fail(QStringLiteral("--station needs at least one station"));
    }
    if (p.isSet(profile)) {
        const QString v = p.value(profile);
        if (v != QLatin1String("default") && v != QLatin1String("wide"))
            return fail(QStringLiteral("--profile is \"default\" or \"wide\""));
        o.config.profile = v;
    }
    if (p.isSet(seed)) {
        bool ok = false;
        o.config.seed = p.value(seed).toULongLong(&ok);
        if (!ok) return fail(QStringLiteral("--seed needs a number"));
    }
    for (const QString &v : p.values(fault))
        if (!ParseFault(v, o.config.faults, error)) return false;
    if (p.isSet(baud)) {
        bool ok = false;
        o.line.baud = p.value(baud).toInt(&ok);
        if (!ok || o.line.baud < 50 || o.line.baud > 4000000)
            return fail(
                QStringLiteral("--baud: \"%1\" is not a line speed from 50 to 4000000").arg(p.value(baud)));
    }
    if (p.isSet(format) && !ParseLineFormat(p.value(format), &o.line))
        return fail(QStringLiteral("--format: \"%1\" is not data bits 7 or 8, parity N, E or O and stop bits "
                                   "1 or 2, e.g. 7E1")
                        .arg(p.value(format)));
    if (p.isSet(turnaround)) {
        bool ok = false;
        o.line.turnaroundMs = p.value(turnaround).toDouble(&ok);
        if (!ok || o.line.turnaroundMs < 0 || o.line.turnaroundMs > 10000)
            return fail(QStringLiteral("--turnaround: \"%1\" is not a time from 0 to 10000 ms")
                            .arg(p.value(turnaround)));
    }
    o.line.echo = p.isSet(echo);
    if (p.isSet(loseByte)) {
        QString why;
        if (!ParseWhen(p.value(loseByte), &o.line.loseByte, &why))
            return fail(QStringLiteral("--lose-byte: ") + why);
    }
    o.line.seed = o.config.seed;
    const bool lineOption = p.isSet(format) || p.isSet(turnaround) || p.isSet(echo) || p.isSet(loseByte);
    if (lineOption && o.line.baud == 0)
        return fail(
            QStringLiteral("--format, --turnaround, --echo and --lose-byte describe a line: give --baud"));
    if (o.line.baud > 0 && !o.tcp.enabled && !o.pty && !o.help)
        return fail(
            QStringLiteral("--baud paces a stream: give --pty or --tcp (a UDP datagram has no line)"));
    if (p.isSet(memory)) o.memoryFile = p.value(memory);
    if (p.isSet(dump)) o.dumpFile = p.value(dump);

    if (!o.help && !o.tcp.enabled && !o.udp.enabled && !o.pty)
        return fail(QStringLiteral("no transport: give --tcp, --udp or --pty (see --help)"));
    return true;
}

QString HelpText() {
    return QStringLiteral(
        "Usage: fbsim [options]\n"
        "A Fatek FBs-series PLC simulator answering the Fatek ASCII protocol.\n"
        "\n"
        "Transports (at least one; several may run at once):\n"
        "  --tcp [ADDRESS:]PORT  listen for TCP connections (address 127.0.0.1 unless\n"
        "                        given; 500 is the Ethernet module's usual port;\n"
        "                        port 0 picks a free one, printed at start)\n"
        "  --udp [ADDRESS:]PORT  answer UDP datagrams, one reply datagram per request\n"
        "  --pty                 open a pseudo-terminal standing for a serial port and\n"
        "                        print the device path of its serial side\n"
        "  --pty-link PATH       as --pty, and make PATH a symbolic link to the device\n"
        "\n"
        "The serial line (the pty, or each TCP connection standing for a\n"
        "serial-to-Ethernet converter; without --baud bytes cross at once):\n"
        "  --baud N              every character takes its time at N baud: a request\n"
        "                        is taken as fast as its characters arrive, each reply\n"
        "                        character is sent at its time; all stations share\n"
        "                        the line (one RS-485 pair), one talking at a time\n"
        "  --format F            7E1 (the PLC's factory setting, default), 8N1, 8E1,\n"
        "                        7O2, ...: data bits, parity N/E/O, stop bits\n"
        "  --turnaround MS       from a request's last character to the reply's first\n"
        "                        (default 2, a typical scan); --fault delay adds to it\n"
        "                        (a reply starting late)\n"
        "  --echo                the host's own characters come back to it, as on an\n"
        "                        adapter that hears its own transmission\n"
        "  --lose-byte WHEN      a frame (request or reply) loses one byte: WHEN as\n"
        "                        for --fault, counted over the frames on the line\n"
        "\n"
        "The PLC:\n"
        "  --station LIST        stations answered, e.g. 1,2,5: several PLCs on one\n"
        "                        line, each with its own memory (default 1)\n"
        "  --profile NAME        address ranges: \"default\" (a typical FBs main unit)\n"
        "                        or \"wide\" (every address the names can carry)\n"
        "  --run                 run the built-in program while in RUN (the PLC starts\n"
        "                        in RUN): D0 counts scans (10 ms each), Y0 blinks at\n"
        "                        1 Hz, RT0/T0 a timer (T0 on from 1 s, period 2 s),\n"
        "                        RC0/C0 counts Y0's rising edges (C0 on at 10),\n"
        "                        DRC200 counts scans\n"
        "  --memory FILE         initial memory from a JSON file:\n"
        "                        {\"1\": {\"run\": true, \"D100\": 5, \"D200\": [1, 2, 3],\n"
        "                                \"M4\": 1, \"DRC200\": 70000, \"disabled\": [\"Y7\"]}}\n"
        "  --dump FILE           write the memory (same format) on exit\n"
        "  --loopback-error-char answer the loop-back (4E) with the error character\n"
        "                        \"0\" before the echoed data; by default the data\n"
        "                        comes back verbatim, right after the command\n"
        "\n"
        "Faults (deterministic for a given --seed; every injected fault is logged):\n"
        "  --seed N              seed of the fault draws (default 1)\n"
        "  --fault KIND[:WHEN][,PARAMS]  may be repeated, one per kind. WHEN is any of\n"
        "                        p=PROBABILITY (0 to 1), every=N (every Nth request),\n"
        "                        after=M,count=N (the N requests after the Mth);\n"
        "                        without WHEN the fault strikes every reply.\n"
        "                        Requests are counted from 1 over those answered.\n"
        "     drop               no reply\n"
        "     corrupt            one checksum digit changed\n"
        "     truncate           reply cut short\n"
        "     wrong-station      reply from another station number\n"
        "     error[,code=C]     error reply with character C (default 4)\n"
        "     delay[,ms=N][,jitter=J]   reply held back N ms (default 100) +/- J\n"
        "     byte-by-byte[,gap=N]      one byte at a time, N ms apart (default 2);\n"
        "                               over UDP the whole reply in one datagram\n"
        "     garbage-before[,len=N]    N noise bytes before the reply (default 4)\n"
        "     garbage-after[,len=N]     N noise bytes after the reply\n"
        "  e.g. --fault drop:p=0.05 --fault delay:every=3,ms=200,jitter=50\n"
        "       --fault error:after=10,count=5,code=A\n"
        "       --fault error,code=A   (every request refused: illegal address)\n"
        "\n"
        "Other:\n"
        "  -v, --verbose         log each request and reply in hex and ASCII with\n"
        "                        timestamps (on standard error)\n"
        "  -h, --help            this text\n"
        "\n"
        "fbsim prints one line per transport when it is ready (\"tcp 127.0.0.1:5500\",\n"
#ifdef _WIN32
        "\"udp 127.0.0.1:5501\") and runs until Ctrl+C or the console closes; --pty is\n"
        "for Linux.\n");
#else
        "\"udp 127.0.0.1:5501\", \"pty /dev/pts/3\") and runs until SIGINT or SIGTERM.\n");
#endif
}

} // namespace fbsim
