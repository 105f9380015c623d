// The audit trail: every write from any front end (the HTTP API with the
// token's name, Modbus with the client's address and unit, MQTT with the
// topic, Sparkplug with the command), with its time, source, elements,
// values and outcome. Each record is a log line at the default level, goes
// to the history's `writes` table when one is kept, and stays in memory
// (the last kMemoryRecords) for GET /api/audit. Refused tokens are counted
// and logged, at most one line per kRefusalLogEveryMs.
#ifndef FBGATE_AUDIT_H
#define FBGATE_AUDIT_H

#include "host/core/tag_types.h"
#include "host/gate/core/gateway.h"

#include <QString>
#include <QVector>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace fbgate {

// The front ends that write.
enum class Front { Http, Modbus, Mqtt, Sparkplug };
constexpr int kFronts = 4;
const char *FrontName(Front front); // "http", "modbus", "mqtt", "sparkplug"

struct AuditRecord {
    int64_t timeMs = 0; // since the epoch, UTC; 0: Record() fills it in
    Front front = Front::Http;
    QString
        source; // "operator from 127.0.0.1", "127.0.0.1:40312 unit 1", "fatek/1/D100/set", "DCMD PLC1 D100"
    int station = 0;  // 0: not known (the write named no element this gateway serves)
    QString elements; // "D100-D102", "D10.3", "M2"
    QString values;   // as asked for, "[5,6,7]", at most kValuesChars characters
    WriteResult result = WriteResult::Ok;
    QString detail; // why not; empty for ok
};

class Audit {
public:
    static constexpr int kMemoryRecords = 1000;
    static constexpr int kValuesChars = 200;
    static constexpr int64_t kRefusalLogEveryMs = 10000;

    // Where log lines go (the default level) and where each record goes
    // besides (the history). Set before any front end starts.
    void SetLog(std::function<void(const QString &)> f) { log_ = std::move(f); }
    void SetSink(std::function<void(const AuditRecord &)> f) { sink_ = std::move(f); }

    // Any thread.
    void Record(AuditRecord record);
    // A request with no token, a wrong one or a read-only one for a write,
    // from `peer`: counted; logged with the count since the last line.
    void TokenRefused(const QString &peer, const QString &why);

    uint64_t Count(Front front, WriteResult result) const;
    uint64_t TokensRefused() const { return tokensRefused_.load(); }
    // The newest records first, at most `limit`, between fromMs and toMs.
    QVector<AuditRecord> Recent(int64_t fromMs, int64_t toMs, int limit, bool *truncated) const;

    // One record as its log line says it.
    static QString Line(const AuditRecord &r);
    // "D100-D102" for a span, "D100" for one element.
    static QString SpanText(const Span &span);
    // Values for a record: "[5,6,7]" raw, or typed ("[21.5,NaN]", "\"AB\"").
    static QString RawText(const QVector<uint32_t> &values);
    static QString ValuesText(const QVector<fbhost::TagValue> &values);

private:
    std::function<void(const QString &)> log_;
    std::function<void(const AuditRecord &)> sink_;
    std::array<std::atomic<uint64_t>, kFronts * kWriteResults> counts_{};
    std::atomic<uint64_t> tokensRefused_{0};
    mutable std::mutex lock_; // recent_ and the refusal log's state
    std::deque<AuditRecord> recent_;
    int64_t lastRefusalLogMs_ = 0;
    uint64_t refusalsSinceLog_ = 0;
};

} // namespace fbgate

#endif
