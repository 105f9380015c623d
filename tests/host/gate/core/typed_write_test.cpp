// Typed writes in-process, as MQTT's /set and Sparkplug's commands make
// them: the value found by its element's name, encoded in the tag's type,
// written through the gateway and read back from the PLC as raw words
// (expected words worked out by hand).
#include "host/gate/core/typed_write.h"
#include "protocol/areas.h"
#include "tests/host/gate/gateway_fixture.h"

using namespace fbgate;

namespace {

class TypedWrites : public gatetest::InProcessGateway {
protected:
    void SetUp() override { StartGateway({"D0:2", "D100/f32", "D200/s32-hw", "D300.3", "X0:8"}); }
    QVector<uint32_t> Words(int first, int count) {
        QVector<uint32_t> v;
        QString detail;
        EXPECT_EQ(gateway->Read(Span{1, AreaD, first, count}, &v, &detail), Outcome::Ok)
            << detail.toStdString();
        return v;
    }
    // Writes `values` from the element `name` on; the outcome, *error why.
    Outcome Write(const QString &name, const QVector<double> &numbers, QString *error, bool *badValue) {
        ValueRef ref;
        QString element;
        if (!FindValue(gateway->Tags(), 1, name, &ref, &element, error)) return Outcome::Invalid;
        QVector<fbhost::TagValue> values;
        for (const double n : numbers) {
            fbhost::TagValue v;
            v.number = n;
            values.append(v);
        }
        return WriteValues(*gateway, ref, values, error, badValue);
    }
};

TEST_F(TypedWrites, ValuesGoToThePlcInTheirTagsType) {
    const struct {
        const char *name;
        QVector<double> values;
        int first, count;
        QVector<uint32_t> words;
    } cases[] = {
        {"D0", {1, 65535}, 0, 2, {1, 0xFFFF}},
        {"D100", {21.5}, 100, 2, {0x0000, 0x41AC}}, // 0x41AC0000, low word first
        {"D200", {-2}, 200, 2, {0xFFFF, 0xFFFE}},   // high word first
    };
    for (const auto &c : cases) {
        QString error;
        bool badValue = false;
        EXPECT_EQ(Write(c.name, c.values, &error, &badValue), Outcome::Ok)
            << c.name << ": " << error.toStdString();
        EXPECT_EQ(Words(c.first, c.count), c.words) << c.name;
    }
}

TEST_F(TypedWrites, ABitOfARegisterChangesThatBitOnly) {
    QString error;
    bool badValue = false;
    // D300 holds 0xFF00 first; bit 3 set, then cleared.
    ASSERT_EQ(gateway->Write(Span{1, AreaD, 300, 1}, {0xFF00}), Outcome::Ok);
    EXPECT_EQ(Write("D300.3", {1}, &error, &badValue), Outcome::Ok) << error.toStdString();
    EXPECT_EQ(Words(300, 1), QVector<uint32_t>{0xFF08});
    EXPECT_EQ(Write("D300.3", {0}, &error, &badValue), Outcome::Ok) << error.toStdString();
    EXPECT_EQ(Words(300, 1), QVector<uint32_t>{0xFF00});
}

TEST_F(TypedWrites, BadValuesAreRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(gateway->Write(Span{1, AreaD, 0, 2}, {7, 8}), Outcome::Ok);
    const struct {
        const char *what, *name;
        QVector<double> values;
    } cases[] = {
        {"over 16 bits", "D0", {70000}},
        {"below 0 for u16", "D1", {-1}},
        {"more values than the tag has", "D0", {1, 2, 3}},
        {"an input", "X0", {1}},
    };
    for (const auto &c : cases) {
        QString error;
        bool badValue = false;
        EXPECT_EQ(Write(c.name, c.values, &error, &badValue), Outcome::Invalid) << c.what;
        EXPECT_TRUE(badValue || !error.isEmpty()) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
    }
    EXPECT_EQ(Words(0, 2), (QVector<uint32_t>{7, 8})) << "a refused write left its mark";
}

} // namespace
