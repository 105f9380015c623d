// The table of tag types: parsing the suffixes, decoding raw registers into
// values and encoding values back, against register contents worked out by
// hand (IEEE 754 bit patterns, two's complement, packed ASCII).
#include "host/core/tag_types.h"
#include "host/core/tags.h"

#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace fbhost;

namespace {

// Takes typed tags from their text to raw registers and back. Parsed turns a suffix into a Tag, a
// test may then set scale, offset or deadband on its type, and the Tag steers the decoder, the
// encoder and the number formatter. Expected registers are literals, so decoding and encoding are
// each held to fixed bits and a mistake made alike in both still shows. Parsed reports a failed
// parse without stopping, so the calling test carries on with whatever the Tag then holds.
Tag Parsed(const char *text) {
    Tag t;
    QString error;
    EXPECT_TRUE(ParseTypedTag(text, &t, &error)) << text << ": " << error.toStdString();
    return t;
}

TEST(TagTypes, SuffixesParse) {
    const struct {
        const char *text;
        ValueKind kind;
        // count is in elements, and values is what ValueCount makes of them. D100:2/f32 covers 4
        // registers for 2 values, D500:8/str covers 8 registers for one text, and DRC200:2/s32
        // stays at 2 and 2 because a DRC element already holds 32 bits.
        int first, count, values, station;
        const char *canonical;
    } cases[] = {
        {"D100", ValueKind::U16, 100, 1, 1, 0, "D100"},
        {"D100:2/f32", ValueKind::F32, 100, 4, 2, 0, "D100:2/f32"},
        {"d200/S16", ValueKind::S16, 200, 1, 1, 0, "D200/s16"},
        {"D300:2/u32", ValueKind::U32, 300, 4, 2, 0, "D300:2/u32"},
        {"D300/s32-hw", ValueKind::S32, 300, 2, 1, 0, "D300/s32-hw"},
        {"M0:16", ValueKind::Bool, 0, 16, 16, 0, "M0:16"},
        {"D10.3", ValueKind::Bit, 10, 1, 1, 0, "D10.3"},
        {"R7.15@2", ValueKind::Bit, 7, 1, 1, 2, "R7.15@2"},
        {"D500:8/str", ValueKind::Str, 500, 8, 1, 0, "D500:8/str"},
        {"D500:2@3/str-lb", ValueKind::Str, 500, 2, 1, 3, "D500:2@3/str-lb"},
        {"DRC200:2/s32", ValueKind::S32, 200, 2, 2, 0, "DRC200:2/s32"},
        {"DRC200", ValueKind::U32, 200, 1, 1, 0, "DRC200"},
    };
    for (const auto &c : cases) {
        const Tag t = Parsed(c.text);
        EXPECT_EQ(t.type.kind, c.kind) << c.text;
        EXPECT_EQ(t.first, c.first) << c.text;
        EXPECT_EQ(t.count, c.count) << c.text;
        EXPECT_EQ(ValueCount(t), c.values) << c.text;
        EXPECT_EQ(t.station, c.station) << c.text;
        EXPECT_EQ(t.text.toStdString(), c.canonical) << c.text;
    }
    // The kind is the same with or without -hw and -lb, so the order flags need checks of their
    // own.
    EXPECT_TRUE(Parsed("D300/u32-hw").type.highWordFirst);
    EXPECT_TRUE(Parsed("D5/str-lb").type.lowByteFirst);
    // Names step by the registers a value takes: value 2 of an f32 tag starts at 100 + 2 * 2 =
    // 104.
    EXPECT_EQ(ValueName(Parsed("D100:3/f32"), 2), "D104");
    EXPECT_EQ(ValueName(Parsed("D10.3"), 0), "D10.3");
}

TEST(TagTypes, BadSuffixesSayWhy) {
    const struct {
        const char *text;
        // A fragment of the message, enough to tell which rule refused the tag. D4095/u32, for
        // instance, would need D4096 as its second register.
        const char *why;
    } cases[] = {
        {"M0/s16", "points"},
        {"X0.1", "a bit is taken from a 16-bit register"},
        {"D10.16", "bits are 0 to 15"},
        {"D10.3:2", "without :COUNT"},
        {"D10.3/u16", "takes no type"},
        {"D100/f64", "unknown type \"f64\""},
        {"D100/u16-hw", "does not apply"},
        {"D100/str-hw", "does not apply"},
        {"DRC200/f32", "u32 or s32"},
        {"DRC200/u32-hw", "no word order"},
        {"D4095/u32", "past D4095"},
        {"R4167/f32", "R4167 to R4168 is not inside one region of R"},
        {"D100:0/f32", "count"},
    };
    for (const auto &c : cases) {
        // Tag and message are fresh for each case, so text left by an earlier refusal cannot
        // satisfy a later check.
        Tag t;
        QString error;
        EXPECT_FALSE(ParseTypedTag(c.text, &t, &error)) << c.text;
        EXPECT_TRUE(error.contains(c.why)) << c.text << ": " << error.toStdString();
    }
    // The raw parser, which fbpoll and the Modbus ranges use, says a type
    // is not taken there.
    for (const char *text : {"D100/f32", "D10.3"}) {
        Tag t;
        QString error;
        EXPECT_FALSE(ParseTag(text, &t, &error));
        EXPECT_TRUE(error.contains("a type")) << error.toStdString();
    }
}

// One pairing of registers and number, used in both directions: the decode test starts from
// registers, the encode test from value. Entries are 32 bits wide so that a whole DRC element fits
// in one, as 0xFFFFFFFE does for -2.
struct Decoded {
    const char *tag;
    QVector<uint32_t> registers;
    double value; // NaN compares equal to NaN
};

TEST(TagTypes, DecodeFromRegistersWrittenByHand) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Decoded cases[] = {
        {"D0", {0xFFFF}, 65535},
        {"D0", {0}, 0},
        {"D0/s16", {0xFFFF}, -1},
        {"D0/s16", {0x8000}, -32768},
        {"D0/s16", {0x7FFF}, 32767},
        // Low word first: 0x12345678 is 5678 then 1234.
        {"D0/u32", {0x5678, 0x1234}, 305419896},
        {"D0/u32-hw", {0x1234, 0x5678}, 305419896},
        {"D0/u32", {0xFFFF, 0xFFFF}, 4294967295.0},
        {"D0/s32", {0xFFFF, 0xFFFF}, -1},
        {"D0/s32", {0x0000, 0x8000}, -2147483648.0},
        {"D0/s32-hw", {0x7FFF, 0xFFFF}, 2147483647},
        {"DRC200/s32", {0xFFFFFFFE}, -2},
        {"DRC200", {0xFFFFFFFE}, 4294967294.0},
        // 21.5 = 0x41AC0000; 1 = 0x3F800000.
        {"D0/f32", {0x0000, 0x41AC}, 21.5},
        {"D0/f32-hw", {0x3F80, 0x0000}, 1.0},
        {"D0/f32", {0x0000, 0xC1AC}, -21.5},
        {"D0/f32", {0x0000, 0x7FC0}, nan},
        {"D0/f32", {0xFFFF, 0x7FFF}, nan}, // a NaN with every payload bit
        {"D0/f32", {0x0000, 0x7F80}, inf},
        {"D0/f32", {0x0000, 0xFF80}, -inf},
        {"D0/f32", {0xFFFF, 0x7F7F}, 3.4028234663852886e38},  // FLT_MAX
        {"D0/f32", {0x0000, 0x0080}, 1.1754943508222875e-38}, // FLT_MIN, the smallest normal
        {"D0/f32", {0x0001, 0x0000}, 1.401298464324817e-45},  // the smallest denormal
        {"D0/f32", {0xFFFF, 0x007F}, 1.1754942106924411e-38}, // the largest denormal
        {"D0/f32", {0x0000, 0x8000}, -0.0},
        {"D10.3", {0x0008}, 1},
        {"D10.3", {0xFFF7}, 0},
        {"D10.15", {0x8000}, 1},
        {"M0", {1}, 1},
    };
    for (const Decoded &c : cases) {
        const Tag t = Parsed(c.tag);
        const TagValue v = DecodeValue(t, c.registers, 0);
        EXPECT_FALSE(v.isText);
        // NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result; these rows
        // only ask that the result is some NaN.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(v.number)) << c.tag << " " << v.number;
        } else {
            EXPECT_EQ(v.number, c.value) << c.tag << std::hex << " " << c.registers[0];
        }
        // 0.0 and -0.0 compare equal, so the check above would accept a lost sign. The sign bit
        // tells {0x0000, 0x8000} as f32, which is -0.0, from a plain zero.
        if (c.value == 0) {
            EXPECT_EQ(std::signbit(v.number), std::signbit(c.value)) << c.tag;
        }
    }
}

TEST(TagTypes, EncodeToRegistersWrittenByHand) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Decoded cases[] = {
        {"D0", {65535}, 65535},
        {"D0/s16", {0xFFFF}, -1},
        {"D0/s16", {0x8000}, -32768},
        {"D0/u32", {0x5678, 0x1234}, 305419896},
        {"D0/u32-hw", {0x1234, 0x5678}, 305419896},
        {"D0/s32", {0x0000, 0x8000}, -2147483648.0},
        {"D0/s32-hw", {0xFFFF, 0xFFFE}, -2},
        {"DRC200/s32", {0xFFFFFFFF}, -1},
        {"D0/f32", {0x0000, 0x41AC}, 21.5},
        {"D0/f32-hw", {0xC1AC, 0x0000}, -21.5},
        {"D0/f32", {0x0000, 0x7FC0}, nan},
        {"D0/f32", {0x0000, 0x7F80}, inf},
        {"D0/f32", {0x0000, 0xFF80}, -inf},
        {"D0/f32", {0xFFFF, 0x7F7F}, 3.4028234663852886e38},
        {"D0/f32", {0x0001, 0x0000}, 1.401298464324817e-45},
        {"D0/f32", {0x0000, 0x8000}, -0.0},
        // 0.1 is not a float: the nearest one, 0x3DCCCCCD.
        {"D0/f32", {0xCCCD, 0x3DCC}, 0.1},
    };
    for (const Decoded &c : cases) {
        const Tag t = Parsed(c.tag);
        // Sized from the expected registers: one entry for D0/s16 or a DRC element, two for the
        // 32-bit types on D.
        QVector<uint32_t> e(c.registers.size(), 0);
        QString error;
        TagValue v;
        v.number = c.value;
        ASSERT_TRUE(EncodeValue(t, v, e.data(), &error)) << c.tag << ": " << error.toStdString();
        EXPECT_EQ(e, c.registers) << c.tag << " " << c.value;
    }
    // A bit keeps the register's other bits.
    const Tag bit = Parsed("D10.3");
    // Bit 3 is 0x0008 and is clear in 0x1200, so setting it gives 0x1208. Encoding a bit changes
    // the register passed in, so the caller has to supply its present content first.
    uint32_t r = 0x1200;
    QString error;
    TagValue one;
    one.number = 1;
    ASSERT_TRUE(EncodeValue(bit, one, &r, &error));
    EXPECT_EQ(r, 0x1208u);
    r = 0xFFFF;
    // A default TagValue encodes as 0, which clears bit 3 alone: 0xFFFF without 0x0008 is 0xFFF7.
    ASSERT_TRUE(EncodeValue(bit, TagValue{}, &r, &error));
    EXPECT_EQ(r, 0xFFF7u);
}

// The rows refused as not fitting sit one step outside their range, such as 65536 and -1 for u16
// or 2 and -1 for a bit, so a bound that is off by one shows up here. Fractions, NaN and
// infinities are refused for integer types with messages of their own.
TEST(TagTypes, ValuesTheRawTypeCannotHoldAreErrors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char *tag;
        double value;
        const char *why;
    } cases[] = {
        {"D0", 65536, "does not fit u16 (0 to 65535)"},
        {"D0", -1, "does not fit u16"},
        {"D0/s16", 32768, "does not fit s16 (-32768 to 32767)"},
        {"D0/s16", -32769, "does not fit s16"},
        {"D0/u32", 4294967296.0, "does not fit u32"},
        {"D0/s32", 2147483648.0, "does not fit s32"},
        {"D0/s32", -2147483649.0, "does not fit s32"},
        {"DRC200", -1, "does not fit u32"},
        {"D0", 1.5, "not a whole number"},
        {"D0", nan, "NaN is not a number"},
        {"D0/s32", -inf, "-Infinity is not a number"},
        {"D0/f32", 4e38, "beyond what a 32-bit float holds"},
        {"D0/f32", -DBL_MAX, "beyond what a 32-bit float holds"},
        {"D10.3", 2, "does not fit a bit"},
        {"M0", -1, "does not fit a bit"},
    };
    for (const auto &c : cases) {
        const Tag t = Parsed(c.tag);
        // Recognisable non-zero content, so that a write made before the refusal would be visible.
        uint32_t e[2] = {0x1111, 0x2222};
        QString error;
        TagValue v;
        v.number = c.value;
        EXPECT_FALSE(EncodeValue(t, v, e, &error)) << c.tag << " " << c.value;
        EXPECT_TRUE(error.contains(c.why)) << c.tag << " " << c.value << ": " << error.toStdString();
        EXPECT_EQ(e[0], 0x1111u) << c.tag; // nothing written
    }
}

// A value is raw * scale + offset, and encoding inverts that and rounds: 21.54 / 0.1 is 215.4,
// which becomes 215. Rounding applies with a scale set; the unscaled D0 refuses 1.5 instead.
TEST(TagTypes, ScaleAndOffset) {
    Tag t = Parsed("D0/s16");
    t.type.scale = 0.1;
    // -215 (0xFF29) at 0.1 per step.
    EXPECT_EQ(NumberText(t, DecodeValue(t, {0xFF29}, 0).number), "-21.5");
    uint32_t e = 0;
    QString error;
    TagValue v;
    v.number = 21.5;
    ASSERT_TRUE(EncodeValue(t, v, &e, &error));
    EXPECT_EQ(e, 215u);
    v.number = 21.54; // the nearest raw step
    ASSERT_TRUE(EncodeValue(t, v, &e, &error));
    EXPECT_EQ(e, 215u);
    // The range check applies to the raw number, not the value. 3276.8 itself lies well within
    // s16, but 3276.8 / 0.1 is 32768, one past the largest raw value.
    v.number = 3276.8; // raw 32768
    EXPECT_FALSE(EncodeValue(t, v, &e, &error));
    EXPECT_TRUE(error.contains("raw 32768, outside s16")) << error.toStdString();

    // Fahrenheit from a register of tenths of a degree Celsius.
    Tag f = Parsed("D0");
    // One tenth of a degree Celsius is 0.18 degrees Fahrenheit, so raw 1000 gives 1000 * 0.18 + 32
    // = 212. Encoding must take the offset off before dividing: (212 - 32) / 0.18 = 1000.
    f.type.scale = 0.18;
    f.type.offset = 32;
    EXPECT_EQ(NumberText(f, DecodeValue(f, {1000}, 0).number), "212");
    v.number = 212;
    ASSERT_TRUE(EncodeValue(f, v, &e, &error));
    EXPECT_EQ(e, 1000u);
}

TEST(TagTypes, PackedAscii) {
    const Tag high = Parsed("D0:2/str"), low = Parsed("D0:2/str-lb");
    // By default the high byte holds the earlier character, so 0x4142 reads "AB"; with -lb the
    // same text is 0x4241. The zero byte after "C" is not part of the text.
    EXPECT_EQ(DecodeValue(high, {0x4142, 0x4300}, 0).text, "ABC");
    EXPECT_EQ(DecodeValue(low, {0x4241, 0x0043}, 0).text, "ABC");
    EXPECT_EQ(DecodeValue(high, {0x4142, 0x4344}, 0).text, "ABCD");
    // The first zero byte ends the text. The high byte of 0x0041 comes first and is zero, so the
    // three letters after it are dropped.
    EXPECT_EQ(DecodeValue(high, {0x0041, 0x4243}, 0).text, "");
    TagValue v;
    v.isText = true;
    v.text = "ABC";
    uint32_t e[2];
    QString error;
    // Three characters leave one of the four bytes over, and it has to come out as zero: the
    // second register is 0x4300 high byte first and 0x0043 low byte first.
    ASSERT_TRUE(EncodeValue(high, v, e, &error));
    EXPECT_EQ(e[0], 0x4142u);
    EXPECT_EQ(e[1], 0x4300u);
    ASSERT_TRUE(EncodeValue(low, v, e, &error));
    EXPECT_EQ(e[0], 0x4241u);
    EXPECT_EQ(e[1], 0x0043u);
    // Two registers hold 2 * 2 = 4 characters; a longer text is refused, not cut short.
    v.text = "ABCDE";
    EXPECT_FALSE(EncodeValue(high, v, e, &error));
    EXPECT_TRUE(error.contains("5 characters do not fit 2 registers")) << error.toStdString();
    // Three characters would fit in four bytes, so this refusal comes from the accented letters
    // and not from the length.
    v.text = QString::fromUtf8("\xC3\xA9t\xC3\xA9");
    EXPECT_FALSE(EncodeValue(high, v, e, &error));
    EXPECT_TRUE(error.contains("ASCII"));
    // A default TagValue counts as a number, as the encode tests above use it, and a text tag does
    // not take one.
    EXPECT_FALSE(EncodeValue(high, TagValue{}, e, &error));
}

TEST(TagTypes, NumbersAsText) {
    const Tag f = Parsed("D0/f32"), u = Parsed("D0/u32"), s = Parsed("D0/s16");
    EXPECT_EQ(NumberText(f, 21.5), "21.5");
    EXPECT_EQ(NumberText(f, static_cast<double>(0.1f)), "0.1"); // the float, not its double expansion
    EXPECT_EQ(NumberText(f, 3.4028234663852886e38), "3.4028235e+38");
    // An f32 prints with just enough digits to read back as the same float: 1e-45 is nearest to
    // the smallest denormal, about 1.4e-45, so no more are needed.
    EXPECT_EQ(NumberText(f, 1.401298464324817e-45), "1e-45");
    EXPECT_EQ(NumberText(f, std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(NumberText(f, -std::numeric_limits<double>::infinity()), "-Infinity");
    // Integer types print in full. These ten digits are more than a float could keep, so the
    // shortening used for f32 must not reach them.
    EXPECT_EQ(NumberText(u, 4294967295.0), "4294967295");
    EXPECT_EQ(NumberText(s, -32768), "-32768");
}

// The difference is compared with the band: from 20, a move of 0.4 stays within 0.5 and a move of
// 0.6 goes beyond it. A difference of exactly the band is not pinned down here.
TEST(TagTypes, Deadband) {
    Tag t = Parsed("D0/f32");
    t.type.deadband = 0.5;
    TagValue a, b;
    a.number = 20;
    b.number = 20.4;
    EXPECT_FALSE(BeyondDeadband(t, a, b));
    b.number = 20.6;
    EXPECT_TRUE(BeyondDeadband(t, a, b));
    // Any ordered comparison with NaN is false, so a bare difference test would miss a change from
    // a number to NaN. That change has to count, while NaN followed by NaN does not.
    b.number = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(BeyondDeadband(t, a, b));
    EXPECT_FALSE(BeyondDeadband(t, b, b));
    // With a band of 0, even a change of 0.0001 counts.
    t.type.deadband = 0;
    b.number = 20.0001;
    EXPECT_TRUE(BeyondDeadband(t, a, b));
}

} // namespace
