#include "host/core/statistics.h"

#include "host/core/results.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <numeric>

namespace fbhost {
namespace {

// Figures as people write them: times in ms to three decimals at most,
// percentages and ratios to two.
double Round(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

QString Line(const QJsonObject &o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + "\n";
}

QString Ms(double v) {
    return QString::number(v, 'f', v < 10 ? 2 : 1);
}

} // namespace

double LossPercent(const ExchangeCounters &c) {
    // Over every exchange the driver judged, those sent and those a down
    // link kept from going out.
    const uint64_t all = std::max(c.exchanges, c.framesSent);
    if (all == 0) return 0.0;
    return 100.0 * static_cast<double>(all - std::min(c.good, all)) / all;
}

double MeanOf(const std::vector<double> &samples) {
    if (samples.empty()) return 0.0;
    return std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
}

double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * n));
    rank = std::clamp<size_t>(rank, 1, n);
    return samples[rank - 1];
}

QString StatisticsText(const RunSummary &s) {
    const ExchangeCounters &c = s.counters;
    QStringList codes;
    for (const auto &kv : c.results)
        codes << QString("%1 x%2")
                     .arg(ResultText(std::get<0>(kv.first), std::get<1>(kv.first), std::get<2>(kv.first)))
                     .arg(kv.second);
    QString out;
    out += QString("--- statistics: %1 cycle%2 in %3 s\n")
               .arg(s.cycles)
               .arg(s.cycles == 1 ? "" : "s")
               .arg(QString::number(s.elapsedMs / 1000.0, 'f', 2));
    out += QString("frames sent %1, good %2, retried %3, abandoned %4, loss %5 %\n")
               .arg(c.framesSent)
               .arg(c.good)
               .arg(c.retried)
               .arg(c.abandoned)
               .arg(QString::number(LossPercent(c), 'f', 2));
    out += QString("reply latency mean %1 ms, p99 %2 ms (%3 repl%4)\n")
               .arg(Ms(LatencyMeanMs(c)), Ms(Percentile(c.latencyMs, 99)))
               .arg(LatencyReplies(c))
               .arg(LatencyReplies(c) == 1 ? "y" : "ies");
    out +=
        QString("frames per poll cycle %1\n")
            .arg(s.cycles > 0 ? QString::number(static_cast<double>(c.framesSent) / s.cycles, 'f', 2) : "-");
    out += QString("result codes %1\n").arg(codes.isEmpty() ? "-" : codes.join(", "));
    out += QString("no reply %1, incomplete %2, link lost %3, reopened %4, stale bytes dropped %5, noise %6, "
                   "not sent (link down) %7\n")
               .arg(c.noReply)
               .arg(c.incomplete)
               .arg(c.linkLosses)
               .arg(c.reopens)
               .arg(c.discardedBytes)
               .arg(c.noiseBytes)
               .arg(c.notSent);
    // Only a line that echoes shows this.
    if (c.echoBytes > 0) out.insert(out.size() - 1, QString(", echo dropped %1").arg(c.echoBytes));
    return out;
}

QString StatisticsJson(const RunSummary &s) {
    const ExchangeCounters &c = s.counters;
    QJsonObject codes;
    for (const auto &kv : c.resultCodes)
        codes[QString::number(kv.first)] = static_cast<qint64>(kv.second);
    QJsonArray results;
    for (const auto &kv : c.results) {
        QJsonObject r;
        r["code"] = std::get<0>(kv.first);
        r["meaning"] =
            ResultText(std::get<0>(kv.first), std::get<1>(kv.first), std::get<2>(kv.first)).section(' ', 1);
        r["count"] = static_cast<qint64>(kv.second);
        results.append(r);
    }
    QJsonObject o;
    o["cycles"] = s.cycles;
    o["elapsed_ms"] = Round(s.elapsedMs, 3);
    o["frames_sent"] = static_cast<qint64>(c.framesSent);
    o["good"] = static_cast<qint64>(c.good);
    o["retried"] = static_cast<qint64>(c.retried);
    o["abandoned"] = static_cast<qint64>(c.abandoned);
    o["no_reply"] = static_cast<qint64>(c.noReply);
    o["incomplete"] = static_cast<qint64>(c.incomplete);
    o["not_sent"] = static_cast<qint64>(c.notSent);
    o["loss_percent"] = Round(LossPercent(c), 2);
    o["latency_mean_ms"] = Round(LatencyMeanMs(c), 3);
    o["latency_p99_ms"] = Round(Percentile(c.latencyMs, 99), 3);
    o["frames_per_cycle"] = Round(s.cycles > 0 ? static_cast<double>(c.framesSent) / s.cycles : 0.0, 2);
    o["result_codes"] = codes;
    o["results"] = results;
    o["link_losses"] = static_cast<qint64>(c.linkLosses);
    o["reopens"] = static_cast<qint64>(c.reopens);
    o["discarded_bytes"] = static_cast<qint64>(c.discardedBytes);
    o["noise_bytes"] = static_cast<qint64>(c.noiseBytes);
    o["echo_bytes"] = static_cast<qint64>(c.echoBytes);
    QJsonObject top;
    top["statistics"] = o;
    return Line(top);
}

QString RenderFrame(const FrameEvent &e) {
    QString hex, ascii;
    for (const char ch : e.bytes) {
        const uint8_t b = static_cast<uint8_t>(ch);
        hex += QString("%1 ").arg(b, 2, 16, QChar('0')).toUpper();
        ascii += (b >= 0x20 && b < 0x7F) ? QChar(b) : QChar('.');
    }
    QString line = QString("%1 %2 %3  %4 |%5|")
                       .arg(QString::number(e.timeMs / 1000.0, 'f', 3), 9)
                       .arg(e.direction == FrameDirection::Out ? "TX" : "RX")
                       .arg(e.bytes.size(), 3)
                       .arg(hex.trimmed(), ascii);
    if (!e.note.isEmpty()) line += "  " + e.note;
    return line + "\n";
}

} // namespace fbhost
