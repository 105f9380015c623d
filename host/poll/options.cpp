#include "host/poll/options.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <algorithm>

namespace fbpoll {
QString UsageText() {
    return QStringLiteral("usage: fbpoll [options] TAG...\n"
                          "Polls a Fatek FB/FBs PLC through the fatekfb driver and shows the values.\n"
                          "\n"
                          "Tags, in the PLC's names: AREA NUMBER[:COUNT][@STATION]\n"
                          "  X Y M S T C (points), R D F RT RC (16-bit registers), DRC (32-bit counters)\n"
                          "  D100  D100:4  M0:16  X0:8  RT3:2  DRC200:2 (two counters)  D100@2 (station 2)\n"
                          "\n"
                          "Link (default: the embedded simulator, its built-in program running):\n") +
           LinkOptionsHelp() +
           QStringLiteral(
               "\n"
               "Polling:\n"
               "  --station N         station of tags without @ (default 1)\n"
               "  -1                  one full cycle of the list, then exit\n"
               "  --cycles N          N cycles, then exit (default: until Ctrl-C)\n"
               "  --interval MS       time from one cycle's start to the next (default 1000)\n"
               "  --timeout MS        reply timeout (default: from the frame length and line speed)\n"
               "  --backoff MS[,MAX]  wait before reopening a lost link, doubling up to MAX\n"
               "                      (default 250,5000); on a down link each request fails\n"
               "                      after its reply timeout, as with a silent PLC\n"
               "  --retries N         retransmissions before a request is abandoned (default 2)\n"
               "  --max-units N       units per request frame, 1 to 64 (default 32)\n"
               "  --no-merge          one request per tag, as written (by default neighbouring\n"
               "                      tags of a station and area are read together)\n"
               "  --write TAG=V[,V..] write values (decimal, negative or 0x hex), then read them back\n"
               "  --once              read the tags once, as one-shot reads, then exit\n"
               // clang-format off
               FBHOST_DRIVER_OPTION_HELP("fbpoll")
               // clang-format on
               "\n"
               "Output:\n"
               "  --hex, --signed     register values in hex, or signed\n"
               "  --json, --csv       JSON lines or CSV rows instead of the table\n"
               "  -q, --quiet         no values, only the statistics at the end\n"
               "  -v                  every frame in hex and ASCII on stderr\n"
               "\n"
               "Exit status: 0 every request ended well, 2 usage error, 3 driver not loaded,\n"
               "4 link not opened at the start, 5 requests abandoned or a write not done,\n"
               "6 a write's read-back differs from what was written.\n");
}

bool ParseOptions(const QStringList &args, Options *options, QString *error) {
    Options o;
    const auto fail = [&](const QString &why) {
        *error = why;
        return false;
    };

    // Every option the usage text documents, with the name of its value.
    QCommandLineParser p;
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption help({"h", "help"}, "");
    const QCommandLineOption one("1", "");
    const QCommandLineOption verbose({"v", "verbose"}, "");
    const QCommandLineOption cycles("cycles", "", "N");
    const QCommandLineOption noMerge("no-merge", "");
    const QCommandLineOption interval("interval", "", "MS");
    const QCommandLineOption timeout("timeout", "", "MS");
    const QCommandLineOption backoff("backoff", "", "MS[,MAX]");
    const QCommandLineOption retries("retries", "", "N");
    const QCommandLineOption maxUnits("max-units", "", "N");
    const QCommandLineOption station("station", "", "N");
    const QCommandLineOption driver("driver", "", "a path");
    const LinkOptions linkOptions;
    const QCommandLineOption write("write", "", "TAG=VALUE[,VALUE...]");
    const QCommandLineOption once("once", "");
    const QCommandLineOption hex("hex", "");
    const QCommandLineOption sign("signed", "");
    const QCommandLineOption json("json", "");
    const QCommandLineOption csv("csv", "");
    const QCommandLineOption quiet({"q", "quiet"}, "");
    p.addOptions({help, one, verbose, cycles, interval, timeout, backoff, retries, maxUnits, station, driver,
                  write, once, hex, sign, json, csv, quiet, noMerge});
    p.addOptions(linkOptions.All());
    // The parser takes the program name first.
    if (!p.parse(QStringList{"fbpoll"} + args)) {
        const QStringList unknown = p.unknownOptionNames();
        if (!unknown.isEmpty())
            return fail(QString("unknown option %1%2").arg(unknown[0].size() == 1 ? "-" : "--", unknown[0]));
        // "Missing value after '--tcp'.": say what the value is.
        const QRegularExpressionMatch m = QRegularExpression("'-*([^']+)'").match(p.errorText());
        if (m.hasMatch()) {
            QList<QCommandLineOption> valued{cycles,   interval, timeout, backoff, retries,
                                             maxUnits, station,  driver,  write};
            valued += linkOptions.All();
            for (const QCommandLineOption &opt : valued) {
                if (opt.names().contains(m.captured(1)))
                    return fail(QString("--%1 needs %2").arg(m.captured(1), opt.valueName()));
            }
        }
        return fail(p.errorText());
    }

    if (p.isSet(help)) {
        o.help = true;
        *options = o;
        return true;
    }

    // A number from an option; its last value counts.
    const auto number = [&](const QCommandLineOption &opt, int lo, int hi, int *out) {
        return ReadIntOption(p, opt, lo, hi, out, error);
    };

    for (const QString &arg : p.positionalArguments()) {
        Tag t;
        if (!ParseTag(arg, &t, error)) return false;
        o.poll.tags.append(t);
    }
    o.verbose = p.isSet(verbose);
    o.poll.merge = !p.isSet(noMerge);
    if (p.isSet(one) && p.isSet(cycles)) return fail("give only one of -1 and --cycles");
    if (p.isSet(one)) o.poll.cycles = 1;
    if (p.isSet(cycles) && !number(cycles, 1, 1000000000, &o.poll.cycles)) return false;
    if (p.isSet(interval) && !number(interval, 0, 86400000, &o.poll.intervalMs)) return false;
    if (p.isSet(timeout) && !number(timeout, 1, 600000, &o.timeoutMs)) return false;
    if (p.isSet(retries) && !number(retries, 0, 100, &o.poll.retryLimit)) return false;
    if (p.isSet(maxUnits) && !number(maxUnits, 1, 64, &o.poll.maxUnitsPerFrame)) return false;
    if (p.isSet(station) && !number(station, 1, 254, &o.poll.defaultStation)) return false;
    if (p.isSet(backoff)) {
        const QStringList parts = p.value(backoff).split(',');
        int first = 0, most = 0;
        if (parts.size() > 2 || !ParseBoundedInt(parts[0], 1, 600000, &first) ||
            (parts.size() == 2 && !ParseBoundedInt(parts[1], first, 600000, &most)))
            return fail(QString("--backoff: \"%1\" is not MS[,MAX], milliseconds from 1 to 600000, MAX not "
                                "below MS")
                            .arg(p.value(backoff)));
        o.backoff.firstDelayMs = first;
        o.backoff.maxDelayMs = parts.size() == 2 ? most : std::max(first, o.backoff.maxDelayMs);
    }
    if (p.isSet(driver)) {
        o.driverPath = p.value(driver);
        if (o.driverPath.isEmpty()) return fail("--driver needs a path");
    }

    if (!ReadLinkOptions(p, linkOptions, &o.link, error)) return false;

    for (const QString &v : p.values(write)) {
        WriteSpec w;
        if (!ParseWrite(v, &w.tag, &w.values, error)) return false;
        if (w.tag.area == AreaX || w.tag.area == AreaT || w.tag.area == AreaC)
            return fail(QString("cannot write %1: %2 points are read-only over the link (inputs, timer and "
                                "counter contacts); write Y, M, S points or registers")
                            .arg(w.tag.text, AreaName(w.tag.area)));
        o.poll.writes.append(w);
    }
    o.once = p.isSet(once);
    if (p.isSet(hex) && p.isSet(sign)) return fail("give only one of --hex and --signed");
    if (p.isSet(hex)) o.format = ValueFormat::Hex;
    if (p.isSet(sign)) o.format = ValueFormat::Signed;
    o.json = p.isSet(json);
    o.csv = p.isSet(csv);
    o.quiet = p.isSet(quiet);

    if (o.json && o.csv) return fail("give only one of --json and --csv");
    if (o.poll.tags.isEmpty() && o.poll.writes.isEmpty())
        return fail("nothing to do: name at least one tag (e.g. D0:4) or a --write");
    if (o.once && o.poll.tags.isEmpty()) return fail("--once needs at least one tag");
    if (o.once && (p.isSet(one) || p.isSet(cycles) || p.isSet(interval)))
        return fail("--once reads once; -1, --cycles and --interval do not apply");
    *options = o;
    return true;
}

} // namespace fbpoll
