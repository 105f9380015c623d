/*
 * Fills station memory from JSON and writes it back in the same shape: an object keyed by station
 * number, whose members are "run", "disabled" and element names. Loading sets values as it reads
 * them and clears nothing, so it merges into what is there, and a failure halfway leaves the
 * earlier entries applied. Dumping goes through MemoryDumper, which passes on only non-zero
 * elements and disabled points.
 */
#include "commands.h"
#include "memory.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace fbsim {

bool LoadMemoryJson(const QByteArray &json, const std::function<StationMemory *(int)> &station,
                    QString *error) {
    auto fail = [&](const QString &why) {
        if (error) *error = why;
        return false;
    };
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (doc.isNull()) return fail(pe.errorString());
    if (!doc.isObject()) return fail(QStringLiteral("the document is not an object of stations"));
    const QJsonObject top = doc.object();
    for (auto st = top.begin(); st != top.end(); ++st) {
        bool ok = false;
        const int number = st.key().toInt(&ok);
        // A key that is not a number skips the lookup and is reported like a station that does not
        // exist.
        StationMemory *m = ok ? station(number) : nullptr;
        if (!m) return fail(QStringLiteral("station \"%1\" is not simulated").arg(st.key()));
        if (!st.value().isObject()) return fail(QStringLiteral("station %1: not an object").arg(number));
        const QJsonObject mem = st.value().toObject();
        // QJsonObject keeps its keys sorted, so entries apply in that order and not as the file
        // lists them. Where "M0" and "WM0" overlap, WM0 is applied later and wins.
        for (auto it = mem.begin(); it != mem.end(); ++it) {
            const QString key = it.key();
            const QJsonValue v = it.value();
            if (key == QLatin1String("run")) {
                // "run": true loads the built-in program and starts it, as
                // --run does for every station; false leaves it in STOP.
                m->running = v.toBool();
                if (m->running) m->program = true;
                continue;
            }
            if (key == QLatin1String("disabled")) {
                for (const QJsonValue &p : v.toArray()) {
                    Element e;
                    if (!ParseElementName(p.toString(), e) || e.form != Form::Point ||
                        !m->SetDisabledFlag(e.area, e.number, true))
                        return fail(
                            QStringLiteral("station %1: no point \"%2\"").arg(number).arg(p.toString()));
                }
                continue;
            }
            Element e;
            if (!ParseElementName(key, e))
                return fail(QStringLiteral("station %1: bad element \"%2\"").arg(number).arg(key));
            // A single number is handled as a list of one. A list goes to consecutive elements:
            // "D100": [1, 2, 3] sets D100 to D102, and "DD100": [1, 2] sets D100 to D103.
            const QJsonArray values = v.isArray() ? v.toArray() : QJsonArray{v};
            for (const QJsonValue &x : values) {
                if (!x.isDouble())
                    return fail(QStringLiteral("station %1: %2: not a number").arg(number).arg(key));
                const double d = x.toDouble();
                // The range test must come before the cast, because converting a negative or too
                // large double to an integer is undefined. The floor test refuses fractions such
                // as 1.5.
                if (!(d >= 0 && d <= 4294967295.0) || d != std::floor(d) || !Fits(e, uint64_t(d)))
                    return fail(QStringLiteral("station %1: %2: %3 does not fit")
                                    .arg(number)
                                    .arg(QString::fromLatin1(WireName(e)))
                                    .arg(d));
                const uint32_t value = uint32_t(uint64_t(d));
                if (!m->Set(e, value))
                    return fail(QStringLiteral("station %1: %2 is outside the profile")
                                    .arg(number)
                                    .arg(QString::fromLatin1(WireName(e))));
                e = m->Next(e);
            }
        }
    }
    return true;
}

QByteArray DumpMemoryJson(const std::map<int, std::unique_ptr<StationMemory>> &stations) {
    QJsonObject top;
    for (const auto &s : stations) {
        QJsonObject mem;
        QJsonArray disabled;
        mem.insert(QStringLiteral("run"), s.second->running);
        // A double holds every 32-bit value exactly, so counters survive as plain JSON numbers.
        // Names come without padding, as in "D100", which ParseElementName accepts.
        MemoryDumper::Walk(
            *s.second, [&](const QString &name, uint32_t v) { mem.insert(name, double(v)); },
            [&](const QString &name) { disabled.append(name); });
        if (!disabled.isEmpty()) mem.insert(QStringLiteral("disabled"), disabled);
        // Station numbers become text keys and sort as text, so "10" stands before "2" in the
        // output.
        top.insert(QString::number(s.first), mem);
    }
    return QJsonDocument(top).toJson(QJsonDocument::Indented);
}

} // namespace fbsim
