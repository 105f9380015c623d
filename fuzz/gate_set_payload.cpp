// Fuzz target: the payloads of fbgate's writes: MQTT /set (plain and JSON)
// and the web API's POST bodies, which take the same forms, read for tags
// of every value type.
//
// The first byte picks the format and the tag; the rest is the payload.
// Checked: a payload that is taken gives at least one value and no more
// than it has bytes, a string tag text values and other tags numbers; one
// that is refused says why.
#include "fuzz/gate_check.h"
#include "host/core/tag_types.h"
#include "host/gate/mqtt/mqtt_payload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const kTags[] = {"D100",     "D100:4",        "M0:16",         "Y3",
                                        "D10.3",    "D200:2/f32",    "D300/s32-hw",   "D400:2/s16",
                                        "DRC200:2", "D500:4/str",    "D600:3/str-lb", "R0:2/u32",
                                        "D700/u16", "D800:2/f32-hw", "X0:8",          "T0"};
    const int pick = data[0];
    fbhost::Tag tag;
    QString error;
    if (!fbhost::ParseTypedTag(kTags[pick % 16], &tag, &error)) std::abort();
    const fbgate::MqttSettings::Format format =
        (pick & 0x10) ? fbgate::MqttSettings::Format::Json : fbgate::MqttSettings::Format::Plain;
    const QByteArray payload(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    QVector<fbhost::TagValue> values;
    if (fbgate::ParseSetPayload(payload, format, tag, &values, &error)) {
        GATE_CHECK(!values.isEmpty());
        // Each value takes at least a byte of the payload; how many the
        // element written to has room for is the write's to judge.
        GATE_CHECK(values.size() <= std::max(1, payload.size()));
        for (const fbhost::TagValue &v : values)
            GATE_CHECK(v.isText == (tag.type.kind == fbhost::ValueKind::Str));
    } else {
        GATE_CHECK(!error.isEmpty());
    }
    return 0;
}
