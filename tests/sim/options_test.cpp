// The fbsim command line.
#include "options.h"

#include <gtest/gtest.h>

using fbsim::Options;
using fbsim::ParseOptions;

namespace {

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

TEST(Options, Errors) {
    for (const char *line :
         {"", "--run", "--tcp", "--tcp 70000", "--tcp x:y", "--pty --station 0", "--pty --station 255",
          "--pty --station", "--pty --profile huge", "--pty --seed x", "--pty --fault", "--pty --fault bogus",
          "--pty --fault drop:p=2", "--pty --fault drop:every=-1", "--pty --fault drop:after=3",
          "--pty --fault drop:ms=5", "--pty --fault drop:p", "--pty --frobnicate"}) {
        Options o;
        QString error;
        EXPECT_FALSE(ParseOptions(QString::fromLatin1(line).split(' ', Qt::SkipEmptyParts), o, &error))
            << line;
        EXPECT_FALSE(error.isEmpty()) << line;
    }
}

TEST(Options, HelpNamesEveryOption) {
    Options o = Parse("--help");
    EXPECT_TRUE(o.help);
    const QString help = fbsim::HelpText();
    for (const char *opt :
         {"--tcp",  "--udp",        "--pty",          "--pty-link",   "--station",     "--profile",
          "--run",  "--memory",     "--dump",         "--seed",       "--fault",       "--verbose",
          "--help", "drop",         "corrupt",        "truncate",     "wrong-station", "error",
          "delay",  "byte-by-byte", "garbage-before", "garbage-after"})
        EXPECT_TRUE(help.contains(QLatin1String(opt))) << opt;
}

} // namespace
