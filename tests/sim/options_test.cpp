// The fbsim command line.
#include "options.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using fbsim::Options;
using fbsim::ParseOptions;

namespace {

// Command lines go through ParseOptions and the Options that come back are checked field by field,
// while lines that break a rule must return false with a message. Parse is the path for valid
// lines: it splits at spaces, reports a failure with the line and the parser's message, and still
// returns what was filled in, so the test runs on to its own checks. Single fault forms go
// straight to fbsim::ParseFault, some from a table and some taken from the help text, which ties
// the documented syntax to the accepted one.
Options Parse(const QString &line) {
    Options o;
    QString error;
    EXPECT_TRUE(ParseOptions(line.split(' ', Qt::SkipEmptyParts), o, &error))
        << line.toStdString() << ": " << error.toStdString();
    return o;
}

TEST(Options, Transports) {
    Options o = Parse("--tcp 5500");
    EXPECT_TRUE(o.tcp.enabled);
    EXPECT_EQ(o.tcp.address, "127.0.0.1");
    EXPECT_EQ(o.tcp.port, 5500);
    EXPECT_FALSE(o.udp.enabled);

    // Parse builds a new Options, so nothing of the first line is left in o. The brackets part
    // address and port: "[::1]:5500" gives ::1 and 5500, and the address's own colons do no harm.
    o = Parse("--udp 0.0.0.0:500 --tcp [::1]:5500 --pty-link /tmp/plc");
    EXPECT_EQ(o.udp.address, "0.0.0.0");
    EXPECT_EQ(o.udp.port, 500);
    EXPECT_EQ(o.tcp.address, "::1");
    EXPECT_TRUE(o.pty);
    EXPECT_EQ(o.ptyLink, "/tmp/plc");
}

TEST(Options, PlcAndFiles) {
    const Options o =
        Parse("--pty --station 1,2,5 --profile wide --run --seed 42 --memory m.json --dump d.json -v");
    EXPECT_EQ(o.config.stations, (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(o.config.profile, "wide");
    EXPECT_TRUE(o.config.run);
    EXPECT_EQ(o.config.seed, 42u);
    EXPECT_EQ(o.memoryFile, "m.json");
    EXPECT_EQ(o.dumpFile, "d.json");
    EXPECT_TRUE(o.verbose);
}

TEST(Options, Faults) {
    // The literals join into one line, and the space at the end of a literal keeps its last
    // argument apart from the next one when Parse splits. Repeated --fault options add up in one
    // FaultConfig, each setting its own rule.
    const Options o = Parse("--pty --fault drop:p=0.05 --fault delay:every=3,ms=200,jitter=50 "
                            "--fault error:after=10,count=5,code=A --fault byte-by-byte:gap=7 "
                            "--fault garbage-after:len=9");
    const fbsim::FaultConfig &f = o.config.faults;
    EXPECT_DOUBLE_EQ(f.drop.probability, 0.05);
    EXPECT_EQ(f.delay.every, 3);
    EXPECT_EQ(f.delayMs, 200);
    EXPECT_EQ(f.jitterMs, 50);
    EXPECT_EQ(f.errorCode.after, 10);
    EXPECT_EQ(f.errorCode.count, 5);
    EXPECT_EQ(f.errorChar, 'A');
    // Without a schedule a fault strikes every reply.
    EXPECT_DOUBLE_EQ(f.byteByByte.probability, 1.0);
    EXPECT_EQ(f.byteGapMs, 7);
    EXPECT_EQ(f.garbageLength, 9);
    EXPECT_FALSE(f.corrupt.Active());
}

// Every form the help text shows for --fault: each kind line with its
// parameters filled in (without WHEN: every reply), and each example line.
TEST(Options, EveryFaultFormTheHelpShows) {
    const QStringList lines = fbsim::HelpText().split(QLatin1Char('\n'));
    QStringList forms;
    // Exactly five spaces and then a lower-case letter mark a kind line; a line indented deeper
    // fails at the sixth character. The capture ends at the next space, before the description.
    const QRegularExpression kindLine(QStringLiteral("^ {5}([a-z][^ ]*)"));
    for (const QString &line : lines) {
        // "     delay[,ms=N][,jitter=J]   reply held back ..."
        const QRegularExpressionMatch kind = kindLine.match(line);
        if (kind.hasMatch()) {
            QString form = kind.captured(1);
            // The brackets only mark optional parts. Without them "delay[,ms=N][,jitter=J]" is
            // "delay,ms=N,jitter=J", and the replacements below turn that into
            // "delay,ms=5,jitter=2".
            form.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
            form.replace(QLatin1String("=C"), QLatin1String("=A"))
                .replace(QLatin1String("=N"), QLatin1String("=5"))
                .replace(QLatin1String("=J"), QLatin1String("=2"));
            forms << form;
        }
        // "  e.g. --fault drop:p=0.05 --fault ...", "       --fault error:..."
        if (!line.startsWith(QLatin1String("  e.g. ")) && !line.startsWith(QLatin1String("       --fault ")))
            continue;
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Stopping one word short keeps words[i + 1] in range. The loop goes on after a match
        // because one example line may hold several faults.
        for (int i = 0; i + 1 < words.size(); ++i)
            if (words[i] == QLatin1String("--fault")) forms << words[i + 1];
    }
    // Nine kinds and the four example faults.
    ASSERT_EQ(forms.size(), 9 + 4) << forms.join(QLatin1Char(' ')).toStdString();
    for (const QString &form : forms) {
        // A new config for each form, so that no form builds on what an earlier one has set.
        fbsim::FaultConfig f;
        QString error;
        EXPECT_TRUE(fbsim::ParseFault(form, f, &error)) << form.toStdString() << ": " << error.toStdString();
    }
}

// One row of the table. A non-zero errorChar makes the test look at the error rule, zero at the
// delay rule. A delayMs of zero means that the delay time is not checked.
struct FaultForm {
    const char *text;
    double probability;
    int every;
    char errorChar;
    int delayMs;
};

class FaultForms : public ::testing::TestWithParam<FaultForm> {};

// KIND alone, KIND,PARAMS (every reply) and KIND:WHEN,PARAMS.
TEST_P(FaultForms, SetTheRuleAndItsParameters) {
    fbsim::FaultConfig f;
    QString error;
    ASSERT_TRUE(fbsim::ParseFault(GetParam().text, f, &error)) << error.toStdString();
    const fbsim::FaultRule &rule = GetParam().errorChar ? f.errorCode : f.delay;
    EXPECT_DOUBLE_EQ(rule.probability, GetParam().probability);
    EXPECT_EQ(rule.every, GetParam().every);
    if (GetParam().errorChar) {
        EXPECT_EQ(f.errorChar, GetParam().errorChar);
    }
    if (GetParam().delayMs) {
        EXPECT_EQ(f.delayMs, GetParam().delayMs);
    }
}

// Without a schedule the probability is 1.0 and every is 0; with every=2 the probability stays
// 0.0. "error:code=A" has a colon but no schedule, so it still strikes every reply. Plain "error"
// falls back on the code '4'.
INSTANTIATE_TEST_SUITE_P(Table, FaultForms,
                         ::testing::Values(FaultForm{"error", 1.0, 0, '4', 0},
                                           FaultForm{"error,code=A", 1.0, 0, 'A', 0},
                                           FaultForm{"error:code=A", 1.0, 0, 'A', 0},
                                           FaultForm{"error:every=2,code=2", 0.0, 2, '2', 0},
                                           FaultForm{"delay,ms=300", 1.0, 0, 0, 300},
                                           FaultForm{"delay:p=0.5,ms=7", 0.5, 0, 0, 7}));

TEST(Options, LoopBackForm) {
    EXPECT_FALSE(Parse("--tcp 0").config.loopbackErrorChar);
    EXPECT_TRUE(Parse("--tcp 0 --loopback-error-char").config.loopbackErrorChar);
}

TEST(Options, Line) {
    Options o = Parse("--pty");
    EXPECT_EQ(o.line.baud, 0); // no line: bytes cross at once
    o = Parse("--pty --baud 9600");
    EXPECT_EQ(o.line.baud, 9600);
    // One start bit, 7 data bits, a parity bit and one stop bit: 1 + 7 + 1 + 1 = 10.
    EXPECT_EQ(o.line.BitsPerChar(), 10); // the factory 7E1
    EXPECT_EQ(o.line.turnaroundMs, 2.0);
    EXPECT_FALSE(o.line.echo);
    o = Parse("--tcp 0 --baud 1200 --format 8e2 --turnaround 0.5 --echo --lose-byte every=7 --seed 9");
    EXPECT_EQ(o.line.baud, 1200);
    EXPECT_EQ(o.line.dataBits, 8);
    // The format was given as 8e2: the parity letter is taken in either case and stored in upper
    // case.
    EXPECT_EQ(o.line.parity, 'E');
    EXPECT_EQ(o.line.stopBits, 2);
    // 1 start + 8 data + 1 parity + 2 stop bits = 12.
    EXPECT_EQ(o.line.BitsPerChar(), 12);
    EXPECT_EQ(o.line.turnaroundMs, 0.5);
    EXPECT_TRUE(o.line.echo);
    EXPECT_EQ(o.line.loseByte.every, 7);
    // The one --seed option reaches the line settings as well as o.config.seed.
    EXPECT_EQ(o.line.seed, 9u);
    o = Parse("--pty --baud 115200 --format 8N1 --lose-byte p=0.01");
    // Parity N takes no bit: 1 + 8 + 0 + 1 = 10.
    EXPECT_EQ(o.line.BitsPerChar(), 10);
    EXPECT_DOUBLE_EQ(o.line.loseByte.probability, 0.01);
}

// Most lines start with a valid transport, so that only what follows can be the cause; the first
// two fail for having none. The rows pin down limits: port 70000 is above 65535, stations 0 and
// 255 lie just outside 1 to 254, and a probability of 2 is above 1. The line options need --baud,
// and --baud does not go with --udp.
TEST(Options, Errors) {
    for (const char *line : {"",
                             "--run",
                             "--tcp",
                             "--tcp 70000",
                             "--tcp x:y",
                             "--pty --station 0",
                             "--pty --station 255",
                             "--pty --station",
                             "--pty --profile huge",
                             "--pty --seed x",
                             "--pty --fault",
                             "--pty --fault bogus",
                             "--pty --fault drop:p=2",
                             "--pty --fault drop:every=-1",
                             "--pty --fault drop:after=3",
                             "--pty --fault drop:ms=5",
                             "--pty --fault drop:p",
                             "--pty --frobnicate",
                             "--pty stray",
                             "--pty --fault error,code=AB",
                             "--pty --fault error;code=A",
                             "--pty --baud 10",
                             "--pty --baud x",
                             "--udp 0 --baud 9600",
                             "--pty --format 7E1",
                             "--pty --echo",
                             "--pty --baud 9600 --format 9N1",
                             "--pty --baud 9600 --format 8X1",
                             "--pty --baud 9600 --format 8N3",
                             "--pty --baud 9600 --turnaround -1",
                             "--pty --baud 9600 --lose-byte often",
                             "--pty --baud 9600 --lose-byte after=3"}) {
        // New objects for each line, so that a message left by the line before cannot satisfy the
        // check for a non-empty one.
        Options o;
        QString error;
        EXPECT_FALSE(ParseOptions(QString::fromLatin1(line).split(' ', Qt::SkipEmptyParts), o, &error))
            << line;
        EXPECT_FALSE(error.isEmpty()) << line;
    }
}

TEST(Options, HelpNamesEveryOption) {
    // --help parses without a transport, which --run alone does not.
    Options o = Parse("--help");
    EXPECT_TRUE(o.help);
    const QString help = fbsim::HelpText();
    for (const char *opt : {"--tcp",
                            "--udp",
                            "--pty",
                            "--pty-link",
                            "--station",
                            "--profile",
                            "--run",
                            "--memory",
                            "--dump",
                            "--seed",
                            "--fault",
                            "--verbose",
                            "--loopback-error-char",
                            "--baud",
                            "--format",
                            "--turnaround",
                            "--echo",
                            "--lose-byte",
                            "--help",
                            "drop",
                            "corrupt",
                            "truncate",
                            "wrong-station",
                            "error",
                            "delay",
                            "byte-by-byte",
                            "garbage-before",
                            "garbage-after"})
        EXPECT_TRUE(help.contains(QLatin1String(opt))) << opt;
}

} // namespace
