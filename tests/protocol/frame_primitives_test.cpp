// Hex digits in both directions and the byte-sum checksum.
#include "protocol/decoders.h"
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

using fatek::ByteSum;
using fatek::HexDigit;
using fatek::kHexValue;

namespace {

TEST(HexDigit, EncodesZeroToFifteenAsUpperCaseDigits) {
    const char expected[] = "0123456789ABCDEF";
    for (int v = 0; v < 16; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(HexDigit(v), expected[v]);
    }
}

TEST(HexDigit, ValuesAboveFifteenContinueTheLetterRule) {
    // Only the leading place of an element number too large for its field
    // produces these: 10 + k gives 'A' + k.
    EXPECT_EQ(HexDigit(16), 'G');
    EXPECT_EQ(HexDigit(35), 'Z');
    for (int v = 10; v < 36; ++v)
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(HexDigit(v)))) << v;
}

struct HexValueCase {
    int byte;
    int value;
};

// The reply decoders' digit values: nothing is rejected, whatever comes
// back is combined, a byte taken as a signed character.
TEST(HexValueTable, DecodesEveryCharacterClass) {
    const HexValueCase cases[] = {
        {'0', 0},
        {'9', 9},
        {':', 10},
        {'?', 15},
        {'@', 0},
        {'A', 10},
        {'F', 15},
        {'G', 16},
        {'Z', 35},
        {'a', 42},
        {'f', 47},
        {0x7F, 72},
        {' ', 0},
        {'/', 0},
        {0x00, 0},
        {0x02, 0},
        // bytes 0x80..0xFF are negative as signed characters: all 0
        {0x80, 0},
        {0xB0, 0},
        {0xC1, 0},
        {0xFF, 0},
    };
    for (const HexValueCase &c : cases) {
        SCOPED_TRACE(c.byte);
        EXPECT_EQ(kHexValue(static_cast<char>(c.byte)), static_cast<uint32_t>(c.value));
    }
}

TEST(HexValueTable, InvertsHexDigitOnNibbles) {
    for (int v = 0; v < 16; ++v)
        EXPECT_EQ(kHexValue(HexDigit(v)), static_cast<uint32_t>(v)) << v;
}

// The checksum of a whole register write frame: its digits are the low
// byte of the sum, 828 = 0x33C, "3C".
TEST(ByteSum, SumsAWholeRegisterWriteFrame) {
    const char frame[] = "\x02"
                         "014701R001001234";
    ASSERT_EQ(sizeof frame - 1, 17u);
    const unsigned sum = ByteSum(frame, 17);
    EXPECT_EQ(sum, 828u);
    EXPECT_EQ(HexDigit((sum >> 4) & 0xF), '3');
    EXPECT_EQ(HexDigit(sum & 0xF), 'C');
}

// The byte sum over every length around the 16-byte steps, at every start
// alignment: bytes 0x80 + k (the top bit set) sum to 128 n + n (n - 1) / 2.
TEST(ByteSum, SumsEveryLengthAndAlignment) {
    std::vector<char> buffer(80);
    for (int start = 0; start < 16; ++start) {
        for (size_t n = 0; n <= 64; ++n) {
            for (size_t k = 0; k < n; ++k)
                buffer[static_cast<size_t>(start) + k] = static_cast<char>(0x80 + k);
            EXPECT_EQ(ByteSum(buffer.data() + start, n), 128u * n + n * (n - 1) / 2)
                << n << " bytes from " << start;
        }
    }
    const std::vector<char> ones(100000, '\xFF');
    EXPECT_EQ(ByteSum(ones.data(), ones.size()), 100000u * 255u);
}

} // namespace
