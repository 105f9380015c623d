// The plain and JSON payloads in-process: which messages a tag's news
// makes (deadband, quality, per-value topics) and what a /set payload
// holds, in the tag's type.
#include "host/gate/mqtt/mqtt_payload.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <gtest/gtest.h>

using namespace fbgate;

namespace {

// Checks the payload code by itself, with no broker: made-up tag states go through a formatter,
// and payload texts go through the parser for writes. The formatter remembers what it last
// published on each topic, so calls on the same one depend on their order, and each formatter test
// starts with a new one. The time is passed in as an argument, which lets the timestamps be
// compared as exact text. Register values are given raw, as the PLC holds them, low word first for
// 32-bit types.
TagState State(const char *tag, const QVector<uint32_t> &values, Quality quality = Quality::Good) {
    TagState t;
    QString error;
    EXPECT_TRUE(fbhost::ParseTypedTag(tag, &t.tag, &error)) << error.toStdString();
    t.station = 1;
    t.values = values;
    t.quality = quality;
    t.goodAtMs = 1;
    return t;
}

MqttSettings Settings(MqttSettings::Format format, bool perElement = false) {
    MqttSettings s;
    s.prefix = "p";
    s.format = format;
    s.perElement = perElement;
    return s;
}

// Joins topic and payload into one string, so a single comparison covers both, along with the
// number and order of the messages.
QStringList Lines(const QVector<MqttMessage> &messages) {
    QStringList out;
    for (const MqttMessage &m : messages)
        out << m.topic + " " + QString::fromUtf8(m.payload);
    return out;
}

// Milliseconds since 1970 in UTC, given to the formatter as the present time.
constexpr qint64 kNoon = 1798632000000; // 2026-12-30T12:00:00.000Z

TEST(Payloads, PlainValuesInTheirType) {
    PayloadFormatter f(Settings(MqttSettings::Format::Plain));
    // The pairs are 0x41AC0000, which is 21.5, and 0x7FC00000, a NaN. Plain payloads spell NaN
    // out, as they are not bound to JSON's numbers.
    EXPECT_EQ(Lines(f.Messages(State("D100:2/f32", {0, 0x41AC, 0, 0x7FC0}), kNoon, false)),
              QStringList{"p/1/D100 [21.5,NaN]"});
    EXPECT_EQ(Lines(f.Messages(State("D200/s16", {0xFF29}), kNoon, false)), QStringList{"p/1/D200 -215"});
    EXPECT_EQ(Lines(f.Messages(State("D500:2/str", {0x4142, 0x4300}), kNoon, false)),
              QStringList{"p/1/D500 ABC"});
    // The state holds the whole register; the formatter picks the bit out, and 8 has bit 3 set.
    EXPECT_EQ(Lines(f.Messages(State("D10.3", {8}), kNoon, false)), QStringList{"p/1/D10.3 1"});
    // Not read well: nothing in plain.
    EXPECT_TRUE(f.Messages(State("D300", {1}, Quality::Stale), kNoon, false).isEmpty());
}

TEST(Payloads, JsonWithTimeQualityAndUnit) {
    PayloadFormatter f(Settings(MqttSettings::Format::Json));
    TagState t = State("D200/s16", {0xFF29});
    // The raw value 0xFF29 is -215, and the scale of 0.1 makes it -21.5 in the message.
    t.tag.type.scale = 0.1;
    t.tag.type.unit = "degC";
    EXPECT_EQ(
        Lines(f.Messages(t, kNoon, false)),
        QStringList{
            R"(p/1/D200 {"value":-21.5,"ts":"2026-12-30T12:00:00.000Z","quality":"good","unit":"degC"})"});
    // The same value again: nothing; its quality changing: a message.
    EXPECT_TRUE(f.Messages(t, kNoon + 100, false).isEmpty());
    // Only the quality changes here. That alone is enough for a message, which repeats the last
    // value with the new time.
    t.quality = Quality::Stale;
    EXPECT_EQ(
        Lines(f.Messages(t, kNoon + 200, false)),
        QStringList{
            R"(p/1/D200 {"value":-21.5,"ts":"2026-12-30T12:00:00.200Z","quality":"stale","unit":"degC"})"});
    // This quality and the next each differ from the one before, so a message must come out;
    // first() needs a list that is not empty.
    t.quality = Quality::LinkDown;
    EXPECT_TRUE(Lines(f.Messages(t, kNoon, false)).first().contains("\"quality\":\"link down\""));
    t.quality = Quality::Refused;
    EXPECT_TRUE(Lines(f.Messages(t, kNoon, false)).first().contains("\"quality\":\"refused\""));
    // NaN has no JSON number; bits and points are booleans.
    const QStringList nan = Lines(f.Messages(State("D0/f32", {0, 0x7FC0}), kNoon, false));
    EXPECT_TRUE(nan.first().startsWith(R"(p/1/D0 {"value":null,)")) << nan.first().toStdString();
    EXPECT_TRUE(Lines(f.Messages(State("M0:2", {0, 1}), kNoon, false)).first().contains("[false,true]"));
    // Every topic's last message again, as after a connect.
    EXPECT_EQ(f.Messages(t, kNoon + 999, true).size(), 1);
}

TEST(Payloads, DeadbandHoldsSmallMoves) {
    PayloadFormatter f(Settings(MqttSettings::Format::Plain));
    TagState t = State("D0", {100});
    t.tag.type.deadband = 5;
    EXPECT_EQ(f.Messages(t, kNoon, false).size(), 1);
    // 4 away from the published 100, inside the deadband of 5, so it is held back and 100 stays
    // the reference.
    t.values = {104};
    EXPECT_TRUE(f.Messages(t, kNoon, false).isEmpty());
    // Only 2 away from the held 104 but 6 away from 100, so it goes out. Slow drift therefore
    // cannot stay hidden by moving in small steps.
    t.values = {106}; // measured from the last published, 100
    EXPECT_EQ(Lines(f.Messages(t, kNoon, false)), QStringList{"p/1/D0 106"});
    // The reference is now 106, and 102 is 4 below it.
    t.values = {102};
    EXPECT_TRUE(f.Messages(t, kNoon, false).isEmpty());
}

TEST(Payloads, PerElementTopics) {
    PayloadFormatter f(Settings(MqttSettings::Format::Plain, true));
    // Each u32 takes two registers, so the second value's topic is D102. Its words 0xFFFF and
    // 0xFFFF make 4294967295.
    TagState t = State("D100:2/u32", {1, 0, 0xFFFF, 0xFFFF});
    EXPECT_EQ(Lines(f.Messages(t, kNoon, false)), (QStringList{"p/1/D100 1", "p/1/D102 4294967295"}));
    // Changes are judged per topic, so the second value, still the same, sends nothing.
    t.values = {2, 0, 0xFFFF, 0xFFFF}; // only the first moved
    EXPECT_EQ(Lines(f.Messages(t, kNoon, false)), QStringList{"p/1/D100 2"});
}

TEST(Payloads, SetPayloadsInTheTagsType) {
    const auto parse = [](const char *payload, MqttSettings::Format format, const char *tag, QString *error) {
        // Serves only to parse the tag text; the two zero values play no part in the result.
        TagState t = State(tag, {0, 0});
        QVector<fbhost::TagValue> v;
        const bool ok = ParseSetPayload(payload, format, t.tag, &v, error);
        // Texts are put in quotes and numbers are not, so a value that came back as the wrong kind
        // fails the comparison.
        QStringList out;
        for (const fbhost::TagValue &x : v)
            out << (x.isText ? "\"" + x.text + "\"" : QString::number(x.number));
        return ok ? out.join(',') : QString("error");
    };
    const auto plain = MqttSettings::Format::Plain, json = MqttSettings::Format::Json;
    // The same text can be good in one format and refused in the other: AB without quotes is a
    // text in plain but not valid JSON. Booleans come back as 1 and 0, JSON null stands for NaN in
    // a float tag, and an empty array is refused, as it holds no value to write.
    const struct {
        const char *payload;
        MqttSettings::Format format;
        const char *tag;
        const char *values; // "error" for a refused payload
    } cases[] = {
        {"21.5", plain, "D0/f32", "21.5"},
        {"0x1F", plain, "D0", "error"}, // decimal only
        {"1.5", plain, "D0", "error"},
        {" -7 ", plain, "D0/s16", "-7"},
        {"NaN", plain, "D0/f32", "nan"},
        {"-Infinity", plain, "D0/f32", "-inf"},
        {"[1, 2.5]", plain, "D0:2/f32", "1,2.5"},
        {"true", plain, "D0.1", "1"},
        {"AB C", plain, "D0:2/str", "\"AB C\""},
        {"ten", plain, "D0", "error"},
        {R"({"value": 21.5})", json, "D0/f32", "21.5"},
        {R"({"value": [true, false]})", json, "M0:2", "1,0"},
        {R"("AB")", json, "D0:2/str", "\"AB\""},
        {"null", json, "D0/f32", "nan"},
        {"7", json, "D0", "7"},
        {"AB", json, "D0:2/str", "error"}, // a JSON string needs its quotes
        {R"({"v": 1})", json, "D0", "error"},
        {"[]", plain, "D0", "error"},
    };
    for (const auto &c : cases) {
        QString error;
        EXPECT_EQ(parse(c.payload, c.format, c.tag, &error).toStdString(), c.values)
            << c.payload << " for " << c.tag << ": " << error.toStdString();
    }
}

} // namespace
