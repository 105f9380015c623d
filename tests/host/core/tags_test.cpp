// Tags in the PLC's naming, write requests, and values in and out of the
// driver's byte layout.
#include "host/core/tags.h"

#include <gtest/gtest.h>

using namespace fbhost;

namespace {

// Holds the untyped tag parser, the write parser, the byte codec and the value formatter to tables
// of literal cases. Text becomes a Tag through ParseTag or ParseWrite, and the Tag's area then
// decides how values are laid out: one byte for a point, two for a 16-bit register, four for a DRC
// element, low byte first. Refusals are checked by their message. The fixtures hold no state, so
// cases do not depend on one another and a new one is just another row.
struct GoodTag {
    const char *text;
    FatekAreaType area;
    int first;
    int count;
    int station;
    const char *canonical;
    int driverUnits;
};

class TagsAccepted : public ::testing::TestWithParam<GoodTag> {};

TEST_P(TagsAccepted, Parse) {
    const GoodTag &c = GetParam();
    Tag t;
    QString error;
    // The fields compared below mean something only after a successful parse, so a failure ends
    // the case here.
    ASSERT_TRUE(ParseTag(c.text, &t, &error)) << c.text << ": " << error.toStdString();
    EXPECT_EQ(t.area, c.area) << c.text;
    EXPECT_EQ(t.first, c.first) << c.text;
    EXPECT_EQ(t.count, c.count) << c.text;
    EXPECT_EQ(t.station, c.station) << c.text;
    // The canonical text is normalised, not echoed: "d0100" and " m5 " come back as D100 and M5.
    // Different spellings of one tag therefore end up with the same text.
    EXPECT_EQ(t.text, QString(c.canonical)) << c.text;
    EXPECT_EQ(DriverUnits(t), c.driverUnits) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TagsAccepted,
    ::testing::Values(
        GoodTag{"D100", AreaD, 100, 1, 0, "D100", 1}, GoodTag{"D100:4", AreaD, 100, 4, 0, "D100:4", 4},
        GoodTag{"M0:16", AreaM, 0, 16, 0, "M0:16", 16}, GoodTag{"X0:8", AreaX, 0, 8, 0, "X0:8", 8},
        GoodTag{"Y7", AreaY, 7, 1, 0, "Y7", 1}, GoodTag{"S999", AreaS, 999, 1, 0, "S999", 1},
        GoodTag{"T3", AreaT, 3, 1, 0, "T3", 1}, GoodTag{"C4:2", AreaC, 4, 2, 0, "C4:2", 2},
        GoodTag{"R5", AreaR, 5, 1, 0, "R5", 1}, GoodTag{"R4160:8", AreaR, 4160, 8, 0, "R4160:8", 8},
        GoodTag{"R5000:10", AreaR, 5000, 10, 0, "R5000:10", 10}, GoodTag{"F10", AreaF, 10, 1, 0, "F10", 1},
        // Two-letter names are not read as R followed by a letter.
        GoodTag{"RT3:2", AreaRT, 3, 2, 0, "RT3:2", 2}, GoodTag{"RC7", AreaRC, 7, 1, 0, "RC7", 1},
        // DRC counts counters; the driver counts two 16-bit words each.
        GoodTag{"DRC200:2", AreaDRC, 200, 2, 0, "DRC200:2", 4},
        GoodTag{"DRC255", AreaDRC, 255, 1, 0, "DRC255", 2}, GoodTag{"D100@2", AreaD, 100, 1, 2, "D100@2", 1},
        GoodTag{"D100:4@254", AreaD, 100, 4, 254, "D100:4@254", 4},
        // Leading zeros, lower case and surrounding blanks are tolerated.
        GoodTag{"d0100", AreaD, 100, 1, 0, "D100", 1}, GoodTag{" m5 ", AreaM, 5, 1, 0, "M5", 1},
        GoodTag{"drc201", AreaDRC, 201, 1, 0, "DRC201", 2}, GoodTag{"D4095", AreaD, 4095, 1, 0, "D4095", 1},
        GoodTag{"D4086:10", AreaD, 4086, 10, 0, "D4086:10", 10},
        // F keeps the image's 0-9999: units differ in F.
        GoodTag{"F9990:10", AreaF, 9990, 10, 0, "F9990:10", 10}));

struct BadTag {
    const char *text;
    const char *why; // part of the message
};

class TagsRefused : public ::testing::TestWithParam<BadTag> {};

TEST_P(TagsRefused, SayWhatWasExpected) {
    const BadTag &c = GetParam();
    Tag t;
    // 77 marks the output as untouched. D4095:2 has a readable area and number and fails only on
    // its last element, so a parser that filled the Tag as it went along would be caught here.
    t.first = 77;
    QString error;
    EXPECT_FALSE(ParseTag(c.text, &t, &error)) << c.text;
    EXPECT_TRUE(error.contains(c.why)) << c.text << ": " << error.toStdString();
    // Whatever the reason, a message also gives the expected form and quotes the text exactly as
    // it was passed in.
    EXPECT_TRUE(error.contains("expected AREA NUMBER[:COUNT][@STATION]")) << error.toStdString();
    EXPECT_TRUE(error.contains(QString("\"%1\"").arg(c.text))) << error.toStdString();
    EXPECT_EQ(t.first, 77) << "a refused tag leaves the output alone";
}

// The rows also fix which reason wins. R8072 lies outside the numbering of R and is told so, while
// R4168 is within 0 to 8071 and fails only on the gap between the regions. The last element is
// first + count - 1, so R4160:20 ends at 4160 + 20 - 1 = R4179. RT is read as an area that lacks
// its number, not as R followed by stray text.
INSTANTIATE_TEST_SUITE_P(
    Table, TagsRefused,
    ::testing::Values(BadTag{"", "empty"}, BadTag{"Q5", "unknown area"}, BadTag{"5", "unknown area"},
                      BadTag{"D", "no element number"}, BadTag{"RT", "no element number"},
                      BadTag{"DX5", "no element number"}, BadTag{"D-1", "no element number"},
                      BadTag{"D1.5", "unexpected text"}, BadTag{"D100:", "unexpected text"},
                      BadTag{"D100@2:4", "unexpected text"}, BadTag{"D100 4", "unexpected text"},
                      BadTag{"D100:0", "count must be 1 or more"},
                      BadTag{"D100@0", "station must be 1 to 254"},
                      BadTag{"D100@255", "station must be 1 to 254"},
                      BadTag{"DRC199", "DRC elements are numbered 200 to 255"},
                      BadTag{"DRC255:2", "the last element would be DRC256"},
                      BadTag{"D4096", "D elements are numbered 0 to 4095"},
                      BadTag{"D4095:2", "the last element would be D4096"},
                      BadTag{"R8072", "R elements are numbered 0 to 8071"},
                      BadTag{"R4160:20", "R4160 to R4179 is not inside one region of R (R0-R4167, "
                                         "R5000-R8071): the PLC has no R4168-R4999"},
                      BadTag{"R4168", "R4168 is not inside one region"},
                      BadTag{"R4999:2", "R4999 to R5000 is not inside one region"},
                      BadTag{"F10000", "F elements are numbered 0 to 9999"},
                      BadTag{"M99999999999", "element number out of range"}));

// One write request with its outcome. The values are 64-bit and keep the sign as typed, because a
// DRC element accepts both -2 and 4294967295, which no 32-bit type holds together. For a refused
// request both lists are empty and go unused.
struct WriteCase {
    const char *text;
    bool ok;
    const char *canonical; // or a part of the error
    std::vector<int64_t> values;
    std::vector<uint8_t> bytes; // EncodeValues of the values
};

class Writes : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Writes, Parse) {
    const WriteCase &c = GetParam();
    Tag t;
    QVector<int64_t> values;
    QString error;
    const bool ok = ParseWrite(c.text, &t, &values, &error);
    // Stops on a mismatch in either direction, since the checks below depend on which outcome was
    // expected.
    ASSERT_EQ(ok, c.ok) << c.text << ": " << error.toStdString();
    if (!ok) {
        EXPECT_TRUE(error.contains(c.canonical)) << c.text << ": " << error.toStdString();
        // A refused request has nothing to encode, and what ParseWrite leaves in the tag and the
        // values is not checked.
        return;
    }
    EXPECT_EQ(t.text, QString(c.canonical));
    EXPECT_EQ(std::vector<int64_t>(values.begin(), values.end()), c.values);
    // Encoding keeps the low bits of each value in two's complement, low byte first: -32768 is
    // 0x8000 and gives 00 80, and 70000 is 0x00011170 and gives 70 11 01 00.
    const QByteArray b = EncodeValues(t, values);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), c.bytes) << c.text;
}

// Without :COUNT, the number of values sets the count, so D100=1,2,3 becomes D100:3 and D4095=1,2
// runs past the end of D. With :COUNT the two must agree. The range for D joins the signed and
// unsigned readings of 16 bits, hence -32768 to 65535; a point takes only 0 or 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Writes,
    ::testing::Values(
        WriteCase{"D100=1,2,3", true, "D100:3", {1, 2, 3}, {1, 0, 2, 0, 3, 0}},
        WriteCase{"D100:2=0x1234,65534", true, "D100:2", {0x1234, 65534}, {0x34, 0x12, 0xFE, 0xFF}},
        WriteCase{"D0=-1", true, "D0", {-1}, {0xFF, 0xFF}},
        WriteCase{"D0=-32768", true, "D0", {-32768}, {0x00, 0x80}}, WriteCase{"M5=1", true, "M5", {1}, {1}},
        WriteCase{"Y0=1,0,1", true, "Y0:3", {1, 0, 1}, {1, 0, 1}},
        WriteCase{"DRC200=70000", true, "DRC200", {70000}, {0x70, 0x11, 0x01, 0x00}},
        WriteCase{"DRC201=4294967295", true, "DRC201", {4294967295LL}, {0xFF, 0xFF, 0xFF, 0xFF}},
        WriteCase{"DRC200=-2", true, "DRC200", {-2}, {0xFE, 0xFF, 0xFF, 0xFF}},
        WriteCase{"D100@3=5", true, "D100@3", {5}, {5, 0}},
        WriteCase{"D100:3=1,2", false, "the tag names 3 elements but 2 values are given", {}, {}},
        WriteCase{"M5=2", false, "does not fit M (0 to 1)", {}, {}},
        WriteCase{"D0=65536", false, "does not fit D (-32768 to 65535)", {}, {}},
        WriteCase{"D0=-32769", false, "does not fit D", {}, {}},
        WriteCase{"DRC200=4294967296", false, "does not fit DRC", {}, {}},
        WriteCase{"D0=abc", false, "\"abc\" is not a number", {}, {}},
        WriteCase{"D0=", false, "\"\" is not a number", {}, {}},
        WriteCase{"D4095=1,2", false, "run past D4095", {}, {}},
        WriteCase{"D100", false, "expected TAG=VALUE", {}, {}},
        WriteCase{"Q1=1", false, "unknown area", {}, {}}));

// Decoded values are unsigned raw content: the bytes FE FF in D give 0xFFFE, not -2. Reading them
// as signed is left to FormatValue.
struct DecodeCase {
    const char *tag;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> values;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, FromDriverBytes) {
    const DecodeCase &c = GetParam();
    Tag t;
    QString error;
    ASSERT_TRUE(ParseTag(c.tag, &t, &error));
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    const QByteArray b(reinterpret_cast<const char *>(c.bytes.data()), static_cast<int>(c.bytes.size()));
    const QVector<uint32_t> v = DecodeValues(t, b);
    // The tag's count sets the length of the result, not the number of bytes: X0:2 gives two
    // values from none. Half a register still counts, so for D0:3 the lone 07 is taken as the low
    // byte of the second value and reads as 7.
    EXPECT_EQ(std::vector<uint32_t>(v.begin(), v.end()), c.values) << c.tag;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(DecodeCase{"D100:2", {0x34, 0x12, 0xFE, 0xFF}, {0x1234, 0xFFFE}},
                      DecodeCase{"M14:4", {0, 1, 1, 0}, {0, 1, 1, 0}},
                      DecodeCase{"DRC201", {0x70, 0x11, 0x01, 0x00}, {70000}},
                      DecodeCase{"DRC200:2", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 0xFFFFFFFF}},
                      // Too few bytes: the missing values read 0.
                      DecodeCase{"D0:3", {0x05, 0x00, 0x07}, {5, 7, 0}}, DecodeCase{"X0:2", {}, {0, 0}}));

// The same raw value in three renderings. The tag is part of the case because its area sets the
// width for the sign and for the hex digits.
struct FormatCase {
    const char *tag;
    uint32_t value;
    const char *decimal;
    const char *signedText;
    const char *hex;
};

class Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Format, AllThree) {
    const FormatCase &c = GetParam();
    Tag t;
    QString error;
    ASSERT_TRUE(ParseTag(c.tag, &t, &error));
    EXPECT_EQ(FormatValue(t, c.value, ValueFormat::Decimal), QString(c.decimal));
    // The sign bit is that of the element's own width. In a 16-bit register 0xFFFE reads as 65534
    // - 65536 = -2, while in DRC 70000 stays positive because only bit 31 counts there.
    EXPECT_EQ(FormatValue(t, c.value, ValueFormat::Signed), QString(c.signedText));
    // Hex is padded to the full element, four digits for a register and eight for DRC, so 0xAB
    // shows as 0x00AB and 70000 as 0x00011170.
    EXPECT_EQ(FormatValue(t, c.value, ValueFormat::Hex), QString(c.hex));
}

INSTANTIATE_TEST_SUITE_P(Table, Format,
                         ::testing::Values(FormatCase{"D0", 0xFFFE, "65534", "-2", "0xFFFE"},
                                           FormatCase{"R5", 0x7FFF, "32767", "32767", "0x7FFF"},
                                           FormatCase{"RT0", 0x8000, "32768", "-32768", "0x8000"},
                                           FormatCase{"D0", 0x00AB, "171", "171", "0x00AB"},
                                           FormatCase{"DRC200", 0xFFFFFFFF, "4294967295", "-1", "0xFFFFFFFF"},
                                           FormatCase{"DRC200", 70000, "70000", "70000", "0x00011170"},
                                           // Points stay 0/1 whatever the format.
                                           FormatCase{"M3", 1, "1", "1", "1"},
                                           FormatCase{"X0", 0, "0", "0", "0"}));

// The index starts at 0 and is added to the tag's first element, so index 2 of DRC200:3 is its
// last, DRC202. Names carry neither the count nor anything else of the tag's text.
TEST(Tags, ElementNamesCountFromTheFirst) {
    Tag t;
    QString error;
    ASSERT_TRUE(ParseTag("DRC200:3", &t, &error));
    EXPECT_EQ(ElementName(t, 0), "DRC200");
    EXPECT_EQ(ElementName(t, 2), "DRC202");
    // Parsing into the same Tag again replaces the earlier content. Points are numbered in plain
    // decimal like registers, so index 15 from M8 is 8 + 15 = M23.
    ASSERT_TRUE(ParseTag("M8:16", &t, &error));
    EXPECT_EQ(ElementName(t, 15), "M23");
}

} // namespace
