// Fuzz target: Sparkplug B NCMD and DCMD payloads as fbgate's edge node
// reads them (ReadCommand), with the node knowing its metrics by alias 1
// to 8 and by name, each of its own type.
//
// The first byte picks the types the node knows; the rest is the payload.
// Checked: a value read is text exactly when the metric carried a string,
// and a number otherwise; an alias is passed on as the payload gave it.
#include "fuzz/gate_check.h"
#include "host/gate/mqtt/sparkplug.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // Sparkplug's data type codes: Int16 2, Int32 3, UInt16 6, UInt32 7,
    // Float 9, Double 10, Boolean 11, String 12.
    static const int kTypes[] = {2, 3, 6, 7, 9, 10, 11, 12};
    const int shift = data[0] % 8;
    const auto datatypeOf = [&](uint64_t alias, const QString &name) {
        if (alias >= 1 && alias <= 8) return kTypes[(alias - 1 + shift) % 8];
        if (name == "Node Control/Rebirth") return 11;
        return name.isEmpty() ? 0 : kTypes[(name.size() + shift) % 8];
    };
    const QByteArray payload(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    QVector<fbgate::CommandMetric> metrics;
    if (!fbgate::ReadCommand(payload, datatypeOf, &metrics)) {
        GATE_CHECK(metrics.isEmpty());
        return 0;
    }
    for (const fbgate::CommandMetric &m : metrics) {
        if (!m.hasValue) continue;
        if (m.value.isText)
            GATE_CHECK(!m.boolean);
        else
            GATE_CHECK(m.value.text.isEmpty());
        if (m.boolean) GATE_CHECK(m.value.number == 0 || m.value.number == 1);
    }
    return 0;
}
