// Judging a Fatek reply against the request it answers.
#include "protocol/reply_check.h"
#include "support/frames.h"

#include <gtest/gtest.h>

using fatek::FatekReplyIsSound;
using testframes::Fatek;

namespace {

// "46" read of D00100, two registers, station 1.
const QByteArray kRead = Fatek("014602D0010064");
// "47" write of R00100, station 1.
const QByteArray kWrite = Fatek("014701R0010012343C");

bool Sound(const QByteArray &request, const QByteArray &reply) {
    return FatekReplyIsSound(request, reply, reply.size());
}

TEST(FatekReplyIsSound, AcceptsAGoodReadReply) {
    EXPECT_TRUE(Sound(kRead, Fatek("0146012345678A1")));
}

TEST(FatekReplyIsSound, AcceptsAWriteAcknowledgeWithoutData) {
    const QByteArray ack = Fatek("01470FE");
    ASSERT_EQ(ack.size(), 9);
    EXPECT_TRUE(Sound(kWrite, ack));
}

TEST(FatekReplyIsSound, AcceptsLowerCaseChecksumDigits) {
    EXPECT_TRUE(Sound(kRead, Fatek("014600000ABCDc7")));
    EXPECT_TRUE(Sound(kRead, Fatek("0146012345678a1")));
    EXPECT_TRUE(Sound(kWrite, Fatek("01470fe")));
}

struct BadReply {
    const char *what;
    QByteArray reply;
};

TEST(FatekReplyIsSound, RejectsEachWrongField) {
    QByteArray noStx = Fatek("0146012345678A1");
    noStx[0] = '\x01';
    QByteArray noEtx = Fatek("0146012345678A1");
    noEtx[noEtx.size() - 1] = '\x04';
    // Every reply below except the checksum cases carries a checksum that is
    // right for its own bytes, so only the named field is wrong.
    const BadReply cases[] = {
        {"no STX", noStx},
        {"no ETX", noEtx},
        {"other station", Fatek("0246012345678A2")},
        {"other station, second digit", Fatek("1146012345678A2")},
        {"other command", Fatek("0147012345678A2")},
        {"error character 1", Fatek("0146112345678A2")},
        {"error character A", Fatek("0146A12345678B2")},
        {"checksum one too high", Fatek("0146012345678A2")},
        {"checksum digits swapped", Fatek("01460123456781A")},
        // ':' would decode to 10 like 'A'; a checksum digit must be a real one.
        {"checksum digit ':'", Fatek("0146012345678:1")},
        {"checksum digit 'G'", Fatek("0146012345678G1")},
        {"checksum digit space", Fatek("0146012345678 1")},
    };
    for (const BadReply &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Sound(kRead, c.reply));
    }
}

TEST(FatekReplyIsSound, RejectsRepliesShorterThanTheFixedPart) {
    const QByteArray ack = Fatek("01470FE");
    EXPECT_FALSE(FatekReplyIsSound(kWrite, ack, 8));
    EXPECT_FALSE(FatekReplyIsSound(kWrite, ack.left(8), 8));
    EXPECT_FALSE(FatekReplyIsSound(kWrite, QByteArray(), 0));
    EXPECT_FALSE(FatekReplyIsSound(kWrite, QByteArray("\x02\x03", 2), 2));
}

TEST(FatekReplyIsSound, RejectsALengthBeyondTheReceivedBytes) {
    const QByteArray reply = Fatek("0146012345678A1");
    EXPECT_FALSE(FatekReplyIsSound(kRead, reply, reply.size() + 1));
    EXPECT_FALSE(FatekReplyIsSound(kRead, reply.left(10), reply.size()));
}

TEST(FatekReplyIsSound, JudgesOnlyTheFirstLengthBytes) {
    QByteArray reply = Fatek("0146012345678A1");
    const int length = reply.size();
    reply.append("\x02junk");
    EXPECT_TRUE(FatekReplyIsSound(kRead, reply, length));
    EXPECT_FALSE(FatekReplyIsSound(kRead, reply, reply.size()));
}

TEST(FatekReplyIsSound, RejectsAgainstARequestTooShortToCompare) {
    EXPECT_FALSE(Sound(QByteArray("\x02"
                                  "014",
                                  4),
                       Fatek("0146012345678A1")));
    EXPECT_FALSE(Sound(QByteArray(), Fatek("0146012345678A1")));
}

TEST(FatekReplyIsSound, EchoMustMatchTheRequestsStationDigits) {
    // Station 26 is sent as "1A"; the reply must echo exactly those digits.
    const QByteArray request = Fatek("1A4602D0010075");
    EXPECT_TRUE(Sound(request, Fatek("1A46012345678B2")));
    EXPECT_FALSE(Sound(request, Fatek("1a46012345678D2")));
}

} // namespace
