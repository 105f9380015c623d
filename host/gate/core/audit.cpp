#include "host/gate/core/audit.h"

#include "host/core/tags.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <cmath>

namespace fbgate {

const char *FrontName(Front front) {
    switch (front) {
    case Front::Http:
        return "http";
    case Front::Modbus:
        return "modbus";
    case Front::Mqtt:
        return "mqtt";
    case Front::Sparkplug:
        return "sparkplug";
    }
    return "?";
}

const char *WriteResultName(WriteResult r) {
    switch (r) {
    case WriteResult::Ok:
        return "ok";
    case WriteResult::Invalid:
        return "invalid";
    case WriteResult::Refused:
        return "refused";
    case WriteResult::Failed:
        return "failed";
    case WriteResult::Unauthorized:
        return "unauthorized";
    }
    return "?";
}

QString Audit::SpanText(const Span &span) {
    fbhost::Tag t;
    t.area = static_cast<FatekAreaType>(span.area);
    t.first = span.first;
    t.count = span.count;
    const QString first = fbhost::ElementName(t, 0);
    return span.count > 1 ? first + "-" + fbhost::ElementName(t, span.count - 1) : first;
}

QString Audit::RawText(const QVector<uint32_t> &values) {
    QStringList parts;
    for (const uint32_t v : values) {
        parts << QString::number(v);
        if (parts.size() * 6 > kValuesChars) break;
    }
    return values.size() == 1 ? parts.first() : "[" + parts.join(',') + "]";
}

QString Audit::ValuesText(const QVector<fbhost::TagValue> &values) {
    QStringList parts;
    for (const fbhost::TagValue &v : values) {
        if (v.isText) {
            QString t = v.text.left(kValuesChars);
            t.replace('\\', "\\\\").replace('"', "\\\"");
            parts << '"' + t + '"';
        } else {
            parts << (std::isnan(v.number) ? QString("NaN")
                      : std::isinf(v.number)
                          ? QString(v.number > 0 ? "Infinity" : "-Infinity")
                          : QString::number(v.number, 'g', QLocale::FloatingPointShortest));
        }
        if (parts.size() * 4 > kValuesChars) break;
    }
    return values.size() == 1 ? parts.first() : "[" + parts.join(',') + "]";
}

QString Audit::Line(const AuditRecord &r) {
    QString where = r.elements.isEmpty() ? QString() : " " + r.elements;
    if (r.station > 0) where = QString(" station %1%2").arg(r.station).arg(where);
    return QString("write %1 %2:%3%4: %5%6")
        .arg(FrontName(r.front), r.source, where, r.values.isEmpty() ? QString() : " = " + r.values,
             WriteResultName(r.result), r.detail.isEmpty() ? QString() : ": " + r.detail);
}

void Audit::Record(AuditRecord r) {
    if (r.timeMs == 0) r.timeMs = QDateTime::currentMSecsSinceEpoch();
    if (r.values.size() > kValuesChars) r.values = r.values.left(kValuesChars - 3) + "...";
    ++counts_[static_cast<size_t>(static_cast<int>(r.front) * kWriteResults + static_cast<int>(r.result))];
    {
        std::lock_guard<std::mutex> lock(lock_);
        recent_.push_back(r);
        while (recent_.size() > static_cast<size_t>(kMemoryRecords))
            recent_.pop_front();
    }
    if (log_) log_(Line(r));
    if (sink_) sink_(r);
}

void Audit::TokenRefused(const QString &peer, const QString &why) {
    ++tokensRefused_;
    ++counts_[static_cast<size_t>(static_cast<int>(Front::Http) * kWriteResults +
                                  static_cast<int>(WriteResult::Unauthorized))];
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    uint64_t more = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (lastRefusalLogMs_ != 0 && now - lastRefusalLogMs_ < kRefusalLogEveryMs) {
            ++refusalsSinceLog_;
            return;
        }
        more = refusalsSinceLog_;
        refusalsSinceLog_ = 0;
        lastRefusalLogMs_ = now;
    }
    if (log_)
        log_(QString("http: token refused from %1: %2%3")
                 .arg(peer, why,
                      more ? QString(" (and %1 more since the last such line)").arg(more) : QString()));
}

uint64_t Audit::Count(Front front, WriteResult result) const {
    return counts_[static_cast<size_t>(static_cast<int>(front) * kWriteResults + static_cast<int>(result))]
        .load();
}

QVector<AuditRecord> Audit::Recent(int64_t fromMs, int64_t toMs, int limit, bool *truncated) const {
    QVector<AuditRecord> out;
    *truncated = false;
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        if (it->timeMs > toMs) continue;
        if (it->timeMs < fromMs) break;
        if (out.size() >= limit) {
            *truncated = true;
            break;
        }
        out.append(*it);
    }
    return out;
}

} // namespace fbgate
