// The last write wins: whatever the host writes while earlier writes are
// still pending, once the queue drains without a failure each element of
// the PLC holds the value of the last write that covered it.
#include "support/driver_fixture.h"

#include <map>
#include <random>

namespace {

using testplc::DriverTest;
using testplc::Words;

class WriteOrder : public DriverTest {};

// The measured case: D0, then D100..D101 = 1,1, D101 = 2, D100..D101 = 3,3.
TEST_F(WriteOrder, NewerOverlappingWriteIsNotOvertakenByAnOlderOne) {
    ASSERT_EQ(Write(AreaD, "0", Words({9}), 1), 1);
    ASSERT_EQ(Write(AreaD, "100", Words({1, 1}), 2), 2);
    ASSERT_EQ(Write(AreaD, "101", Words({2}), 1), 3);
    Write(AreaD, "100", Words({3, 3}), 2);
    for (const testplc::Exchange &x : Run(6)) {
        if (x.sent) {
            EXPECT_EQ(x.resultCode, ResultDone);
        }
    }
    EXPECT_EQ(plc.At(1).D[100], 3);
    EXPECT_EQ(plc.At(1).D[101], 3);
    EXPECT_EQ(Image(AreaD, "100", 2), Words({3, 3}));
}

// Random runs: writes of registers and points of random starts and sizes,
// with exchanges now and then, all answered.
TEST_F(WriteOrder, RandomWritesEndWithTheLastValueOfEachElement) {
    std::mt19937 rng(1105u);
    int wrong = 0, elements = 0;
    for (int run = 0; run < 2000; ++run) {
        info.maxUnitsPerFrame = 1 + static_cast<int>(rng() % 4);
        std::map<int, uint16_t> lastD;
        std::map<int, uint8_t> lastM;
        for (int op = 0; op < 12; ++op) {
            if (rng() % 3 == 0) {
                const int start = static_cast<int>(rng() % 8), count = 1 + static_cast<int>(rng() % 3);
                QByteArray bits;
                for (int i = 0; i < count; ++i) {
                    bits.append(static_cast<char>(rng() % 2));
                    lastM[start + i] = static_cast<uint8_t>(bits.at(i));
                }
                Write(AreaM, QByteArray::number(start).constData(), bits, count);
            } else {
                const int start = static_cast<int>(rng() % 8), count = 1 + static_cast<int>(rng() % 5);
                QByteArray data;
                for (int i = 0; i < count; ++i) {
                    const uint16_t v = static_cast<uint16_t>(rng());
                    data.append(Words({v}));
                    lastD[start + i] = v;
                }
                Write(AreaD, QByteArray::number(start).constData(), data, count);
            }
            for (int k = static_cast<int>(rng() % 3); k > 0; --k)
                Once();
        }
        for (const testplc::Exchange &x : Run(200)) {
            if (x.sent) {
                ASSERT_EQ(x.resultCode, ResultDone);
            }
        }
        for (const auto &e : lastD) {
            ++elements;
            wrong += plc.At(1).D[static_cast<size_t>(e.first)] != e.second;
        }
        for (const auto &e : lastM) {
            ++elements;
            wrong += plc.At(1).M[static_cast<size_t>(e.first)] != e.second;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << elements << " elements written";
}

} // namespace
