// fbpoll's command line: what each option sets, and what is refused.
#include "host/poll/options.h"

#include <gtest/gtest.h>

using namespace fbpoll;

namespace {

// Parses a command line that must be accepted. EXPECT_TRUE is used because gtest's fatal ASSERT
// macros cannot appear in a function that returns a value, so after a refusal the caller's checks
// still run, on whatever was filled in.
Options Parse(const QStringList &args) {
    Options o;
    QString error;
    EXPECT_TRUE(ParseOptions(args, &o, &error))
        << args.join(' ').toStdString() << ": " << error.toStdString();
    return o;
}

TEST(Options, DefaultsAreTheEmbeddedSimulatorAndTheFactoryLine) {
    // One tag is the least that makes a plain poll valid, so every other value checked here is a
    // default.
    const Options o = Parse({"D0:4"});
    EXPECT_EQ(o.link.kind, LinkKind::Sim);
    EXPECT_EQ(o.link.serial.baud, 9600);
    EXPECT_EQ(o.link.serial.parity, 'E');
    EXPECT_EQ(o.link.serial.dataBits, 7);
    EXPECT_EQ(o.link.serial.stopBits, 1);
    EXPECT_EQ(o.poll.maxUnitsPerFrame, 32);
    EXPECT_EQ(o.poll.retryLimit, 2);
    EXPECT_EQ(o.poll.defaultStation, 1);
    EXPECT_EQ(o.poll.cycles, 0);
    EXPECT_EQ(o.poll.intervalMs, 1000);
    EXPECT_EQ(o.timeoutMs, 0);
    ASSERT_EQ(o.poll.tags.size(), 1);
    EXPECT_EQ(o.poll.tags[0].text, "D0:4");
}

TEST(Options, SerialLine) {
    // Mixes the "--name value" and "--name=value" spellings so that both are exercised.
    const Options o = Parse({"--port", "/dev/ttyUSB0", "--baud=19200", "--parity", "none", "--data-bits", "8",
                             "--stop-bits", "2", "M0"});
    EXPECT_EQ(o.link.kind, LinkKind::Serial);
    EXPECT_EQ(o.link.serial.device, "/dev/ttyUSB0");
    EXPECT_EQ(o.link.serial.baud, 19200);
    // Parity is stored as one capital letter: the word none becomes N, and the default above is E.
    EXPECT_EQ(o.link.serial.parity, 'N');
    EXPECT_EQ(o.link.serial.dataBits, 8);
    EXPECT_EQ(o.link.serial.stopBits, 2);
    // One start bit, 8 data bits, no parity bit and 2 stop bits make 11.
    EXPECT_EQ(o.link.serial.BitsPerChar(), 11);
}

// One row: the link arguments without a tag, and the link they must produce.
struct LinkCase {
    std::vector<const char *> args;
    LinkKind kind;
    const char *host;
    uint16_t port;
};

class NetworkLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(NetworkLinks, HostAndPort) {
    QStringList args;
    for (const char *a : GetParam().args)
        args << a;
    // The tag is appended because a command line with neither tag nor write is refused as "nothing
    // to do".
    const Options o = Parse(args << "D0");
    EXPECT_EQ(o.link.kind, GetParam().kind);
    EXPECT_EQ(o.link.host, QString(GetParam().host));
    EXPECT_EQ(o.link.port, GetParam().port);
}

// Without a port the result is 500. Brackets keep the colons of an IPv6 address apart from the one
// before the port, and they are dropped from the stored host: "[::1]:502" gives "::1" and 502.
INSTANTIATE_TEST_SUITE_P(Table, NetworkLinks,
                         ::testing::Values(LinkCase{{"--tcp", "10.0.0.5"}, LinkKind::Tcp, "10.0.0.5", 500},
                                           LinkCase{
                                               {"--tcp", "plc.local:5000"}, LinkKind::Tcp, "plc.local", 5000},
                                           LinkCase{{"--udp=127.0.0.1:501"}, LinkKind::Udp, "127.0.0.1", 501},
                                           LinkCase{{"--udp", "[::1]:502"}, LinkKind::Udp, "::1", 502},
                                           LinkCase{{"--tcp", "[::1]"}, LinkKind::Tcp, "::1", 500}));

TEST(Options, ModesAndFormats) {
    // -1 is the short way to ask for one cycle, not a negative number.
    Options o = Parse({"-1", "D0", "--hex", "--json", "-v"});
    EXPECT_EQ(o.poll.cycles, 1);
    EXPECT_EQ(o.format, ValueFormat::Hex);
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.verbose);
    EXPECT_FALSE(o.quiet);
    EXPECT_TRUE(Parse({"D0", "-q"}).quiet);
    EXPECT_TRUE(Parse({"D0", "--quiet", "--json"}).quiet);
    // Zero retries is a valid choice, and 64 units is the highest accepted value; 65 is refused in
    // the table below.
    o = Parse({"--cycles", "5", "--interval", "250", "--timeout", "80", "--retries", "0", "--max-units", "64",
               "--station", "3", "--signed", "--csv", "D0", "M0:16@2"});
    EXPECT_EQ(o.poll.cycles, 5);
    EXPECT_EQ(o.poll.intervalMs, 250);
    EXPECT_EQ(o.timeoutMs, 80);
    EXPECT_EQ(o.poll.retryLimit, 0);
    EXPECT_EQ(o.poll.maxUnitsPerFrame, 64);
    EXPECT_EQ(o.poll.defaultStation, 3);
    EXPECT_EQ(o.format, ValueFormat::Signed);
    EXPECT_TRUE(o.csv);
    ASSERT_EQ(o.poll.tags.size(), 2);
    // The @2 in the tag wins over --station 3, which sets only the default.
    EXPECT_EQ(o.poll.tags[1].station, 2);
}

TEST(Options, BackOffAndPackedShortOptions) {
    Options o = Parse({"D0"});
    EXPECT_EQ(o.backoff.firstDelayMs, 250);
    EXPECT_EQ(o.backoff.maxDelayMs, 5000);
    // Both waits travel in one argument, first delay then maximum.
    o = Parse({"D0", "--backoff", "100,800"});
    EXPECT_EQ(o.backoff.firstDelayMs, 100);
    EXPECT_EQ(o.backoff.maxDelayMs, 800);
    // A first wait above the default bound raises the bound with it.
    o = Parse({"D0", "--backoff=9000"});
    EXPECT_EQ(o.backoff.firstDelayMs, 9000);
    EXPECT_EQ(o.backoff.maxDelayMs, 9000);
    // Short flags can be packed, so -1v means -1 and -v. The tag after "--" is still collected,
    // which makes two tags.
    o = Parse({"-1v", "D0", "--", "M0"});
    EXPECT_EQ(o.poll.cycles, 1);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.poll.tags.size(), 2);
    // Only the first equals sign ends the option name; the rest, "D5=-1", is the write itself.
    o = Parse({"D0", "--verbose", "--retries=0", "--write=D5=-1"});
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.poll.retryLimit, 0);
    ASSERT_EQ(o.poll.writes.size(), 1);
    // Write values are held as signed 64-bit numbers, so -1 arrives as -1 and not as 65535.
    EXPECT_EQ(o.poll.writes[0].values, QVector<int64_t>({-1}));
}

TEST(Options, WritesAndOnce) {
    Options o = Parse({"--write", "D100=1,2", "--write=M5=1"});
    ASSERT_EQ(o.poll.writes.size(), 2);
    // The element count comes from the number of values: two values turn D100 into D100:2.
    EXPECT_EQ(o.poll.writes[0].tag.text, "D100:2");
    EXPECT_EQ(o.poll.writes[1].tag.area, AreaM);
    // Writes alone are enough work, so no tag is needed here; with --once at least one is.
    EXPECT_TRUE(o.poll.tags.isEmpty());
    o = Parse({"--once", "D0:4", "X0:8"});
    EXPECT_TRUE(o.once);
    EXPECT_EQ(o.poll.tags.size(), 2);
}

// One refused command line and a fragment that the error text must contain, so the rest of the
// wording may change freely.
struct Refusal {
    std::vector<const char *> args;
    const char *why;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithAReason) {
    QStringList args;
    for (const char *a : GetParam().args)
        args << a;
    Options o;
    QString error;
    EXPECT_FALSE(ParseOptions(args, &o, &error)) << args.join(' ').toStdString();
    EXPECT_TRUE(error.contains(GetParam().why))
        << args.join(' ').toStdString() << ": " << error.toStdString();
}

// Rows that test an option usually include D0, so that the refusal comes from that option and not
// from an empty command line. Limits are probed just outside the range, such as 0 and 65 for 1 to
// 64. The last row shows that repeating the same link option is refused just like mixing two.
INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        Refusal{{}, "nothing to do"}, Refusal{{"-1"}, "nothing to do"},
        Refusal{{"D0", "Q7"}, "bad tag \"Q7\""}, Refusal{{"D0", "--frobnicate"}, "unknown option"},
        Refusal{{"D0", "--tcp"}, "--tcp needs HOST[:PORT]"},
        Refusal{{"D0", "--tcp", "host:0"}, "port from 1 to 65535"},
        Refusal{{"D0", "--tcp", "host:99999"}, "port from 1 to 65535"},
        Refusal{{"D0", "--tcp", "a", "--udp", "b"}, "only one of --port, --tcp and --udp"},
        Refusal{{"D0", "--max-units", "65"}, "from 1 to 64"},
        Refusal{{"D0", "--max-units", "0"}, "from 1 to 64"},
        Refusal{{"D0", "--station", "255"}, "from 1 to 254"},
        Refusal{{"D0", "--cycles", "x"}, "\"x\" is not a number"},
        Refusal{{"D0", "--parity", "mark"}, "not none, even or odd"},
        Refusal{{"D0", "--data-bits", "6"}, "from 7 to 8"},
        Refusal{{"D0", "--json", "--csv"}, "only one of --json and --csv"},
        Refusal{{"D0", "--hex", "--signed"}, "only one of --hex and --signed"},
        Refusal{{"--once"}, "nothing to do"},
        Refusal{{"--once", "--write", "D0=1"}, "needs at least one tag"},
        Refusal{{"--once", "D0", "-1"}, "do not apply"}, Refusal{{"--write", "X0=1"}, "cannot write X0"},
        Refusal{{"--write", "T3=1"}, "read-only"}, Refusal{{"--write", "D0:2=1"}, "2 elements but 1 values"},
        Refusal{{"--write"}, "--write needs"},
        Refusal{{"D0", "-1", "--cycles", "3"}, "only one of -1 and --cycles"},
        Refusal{{"D0", "--backoff", "0"}, "--backoff: \"0\" is not MS[,MAX]"},
        Refusal{{"D0", "--backoff", "500,100"}, "MAX not below MS"},
        Refusal{{"D0", "--backoff", "1,2,3"}, "is not MS[,MAX]"},
        Refusal{{"D0", "--backoff"}, "--backoff needs"}, Refusal{{"D0", "-x"}, "unknown option -x"},
        Refusal{{"D0", "--tcp", "a", "--tcp", "b"}, "only one of"}));

TEST(Options, HelpNeedsNothingElse) {
    // Help is accepted without a tag or a write, which would otherwise be "nothing to do".
    const Options o = Parse({"--help"});
    EXPECT_TRUE(o.help);
    EXPECT_TRUE(UsageText().contains("DRC200:2"));
}

} // namespace
