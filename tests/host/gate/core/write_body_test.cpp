// The strict reader of write bodies in-process: every body a front end may
// be sent, taken whole or refused whole with the field at fault named.
#include "host/gate/core/write_body.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace fbgate;

namespace {

fbhost::Tag Tag(const char *text) {
    fbhost::Tag t;
    QString error;
    EXPECT_TRUE(fbhost::ParseTypedTag(text, &t, &error)) << error.toStdString();
    return t;
}

// The values read ("offset 2: 1,0") or "error: " and the message.
std::string Read(const char *body, const char *tag) {
    WriteBody b;
    QString error;
    if (!ReadWriteBody(body, Tag(tag), 0, true, &b, &error)) return "error: " + error.toStdString();
    QStringList values;
    for (const fbhost::TagValue &v : b.values)
        values << (v.isText ? "\"" + v.text + "\"" : QString::number(v.number, 'g', 12));
    return QString("offset %1: %2").arg(b.offset).arg(values.join(',')).toStdString();
}

TEST(WriteBody, TakesTheBodiesOfEachType) {
    const struct {
        const char *body, *tag, *read;
    } cases[] = {
        {R"({"values": [5, 6, 7]})", "D100:3", "offset 0: 5,6,7"},
        {R"({"value": 1, "offset": 2})", "M0:8", "offset 2: 1"},
        {R"({"value": true, "offset": 7})", "M0:8", "offset 7: 1"},
        {R"({"value": 4000000000})", "DRC200", "offset 0: 4000000000"},
        {R"({"value": -32768})", "D0/s16", "offset 0: -32768"},
        {R"({"value": 21.5})", "D0/f32", "offset 0: 21.5"},
        {R"({"value": null})", "D0/f32", "offset 0: nan"},
        {R"({"value": "-Infinity"})", "D0/f32", "offset 0: -inf"},
        {R"({"value": 3.4028235e38})", "D0/f32", "offset 0: 3.4028235e+38"},
        {R"({"value": 0})", "D10.3", "offset 0: 0"},
        {R"({"value": "AB C"})", "D0:2/str", "offset 0: \"AB C\""},
        {R"({"value": 21.54})", R"(D0/s16)", "error: value: 21.54 is not a whole number"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Read(c.body, c.tag), c.read) << c.body << " for " << c.tag;
}

// Each bad body is refused with the field it names; none gives values.
TEST(WriteBody, RefusesEveryBadBodyNamingTheField) {
    const struct {
        const char *what, *body, *tag, *error;
    } cases[] = {
        {"empty", "", "D100:3", "body: empty"},
        {"not JSON", "{", "D100:3", "body: not a JSON object"},
        {"an array, not an object", "[1]", "D100:3", "body: not a JSON object"},
        {"neither field", R"({"offset": 1})", "D100:3", "value: missing"},
        {"both fields", R"({"value": 1, "values": [1]})", "D100:3", "value, values: give one"},
        {"a field of no write", R"({"value": 1, "ofset": 2})", "D100:3", "ofset: not a field"},
        {"offset as a text", R"({"values": [1], "offset": "3"})", "M0:8",
         "offset: a whole number from 0 to 7"},
        {"offset a fraction", R"({"values": [1], "offset": 2.9})", "M0:8", "offset: a whole number"},
        {"offset an array", R"({"values": [1], "offset": [5]})", "M0:8", "offset: a whole number"},
        {"offset a boolean", R"({"values": [1], "offset": true})", "M0:8", "offset: a whole number"},
        {"offset past 32 bits", R"({"values": [1], "offset": 4294967299})", "M0:8", "offset: a whole number"},
        {"offset negative", R"({"value": 1, "offset": -1})", "M0:8", "offset: a whole number"},
        {"offset past the tag", R"({"value": 1, "offset": 8})", "M0:8", "offset: a whole number from 0 to 7"},
        {"values past the tag", R"({"values": [1, 2], "offset": 2})", "D100:3",
         "values: 2 values from value 2"},
        {"too many values", R"({"values": [1, 2, 3, 4]})", "D100:3", "values: 4 values from value 0"},
        {"no value", R"({"values": []})", "D100:3", "values: no value"},
        {"values not a list", R"({"values": 5})", "D100:3", "values: an array"},
        {"a list as value", R"({"value": [1, 2]})", "D100:3", "value: one value"},
        {"true for a u16", R"({"value": true})", "D100:3", "value: true and false are for bits"},
        {"a text for a u16", R"({"values": [1, "2"]})", "D100:3", "values[1]: a u16 takes a number"},
        {"null for a u16", R"({"value": null})", "D100:3", "value: a u16 takes a number"},
        {"an object as value", R"({"value": {"v": 1}})", "D100:3", "value: a u16 takes a number"},
        {"out of u16", R"({"values": [1, 70000]})", "D100:3", "values[1]: 70000 does not fit u16"},
        {"out of s16", R"({"value": -32769})", "D0/s16", "value: -32769 does not fit s16"},
        {"fraction for a u16", R"({"value": 1.5})", "D100:3", "value: 1.5 is not a whole number"},
        {"2 for a bit", R"({"value": 2})", "D10.3", "value: a bit takes true, false, 0 or 1"},
        {"a text for a point", R"({"value": "1"})", "M0:8", "value: a point takes true, false, 0 or 1"},
        {"a number for a string", R"({"value": 5})", "D0:2/str", "value: a string tag takes a text"},
        {"a string too long", R"({"value": "ABCDE"})", "D0:2/str", "value: 5 characters do not fit"},
        {"a string not ASCII", R"({"value": "é"})", "D0:2/str", "value: the text is not plain ASCII"},
        {"a text for an f32", R"({"value": "1,5"})", "D0/f32", "value: an f32 takes a number"},
        {"beyond a float", R"({"value": 3.5e38})", "D0/f32", "value: 3.5e+38 is beyond"},
    };
    for (const auto &c : cases) {
        const std::string got = Read(c.body, c.tag);
        EXPECT_EQ(got.rfind(std::string("error: ") + c.error, 0), 0u) << c.what << ": " << got;
    }
}

// MQTT: the topic names the first value; no offset; plain and json forms.
TEST(WriteBody, MqttPayloadsFromTheTopicsValue) {
    QVector<fbhost::TagValue> v;
    QString error;
    const fbhost::Tag d = Tag("D100:3");
    EXPECT_TRUE(ReadPlainValues("-1", d, 2, &v, &error)) << error.toStdString();
    EXPECT_EQ(v[0].number, 65535); // an untyped register's two's complement
    EXPECT_FALSE(ReadPlainValues("[1, 2]", d, 2, &v, &error));
    EXPECT_EQ(error, "payload: 2 values from value 2 go past the tag's 3");
    EXPECT_FALSE(ReadPlainValues("true", d, 0, &v, &error));
    EXPECT_EQ(error, "payload: not a decimal number or a JSON array of them");
    EXPECT_FALSE(ReadPlainValues("5", Tag("D0/s16"), 0, &v, &error) && v[0].number != 5);
    EXPECT_TRUE(ReadJsonPayload(R"({"value": 7, "ts": "2026-12-30T12:00:00.000Z", "quality": "good"})", d, 0,
                                &v, &error))
        << error.toStdString();
    EXPECT_FALSE(ReadJsonPayload(R"({"value": 7, "offset": 1})", d, 0, &v, &error));
    EXPECT_EQ(error, "offset: not a field of a write (value)");
    EXPECT_FALSE(ReadJsonPayload("true", d, 0, &v, &error));
    EXPECT_TRUE(error.startsWith("payload: true and false")) << error.toStdString();
    EXPECT_FALSE(ReadJsonPayload("", d, 0, &v, &error));
}

} // namespace
