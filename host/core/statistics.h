// Figures of a run as people read them: the statistics of the exchange
// counters in text and JSON, and one line of the frame trace. fbpoll prints
// them at the end of a run, fbgate in its status reports.
#ifndef FBHOST_STATISTICS_H
#define FBHOST_STATISTICS_H

#include "host/core/exchange.h"

#include <QString>
#include <vector>

namespace fbhost {

// Figures of a whole run.
struct RunSummary {
    ExchangeCounters counters;
    int cycles = 0;
    double elapsedMs = 0;
};

double LossPercent(const ExchangeCounters &c);
double MeanOf(const std::vector<double> &samples);
// Nearest-rank percentile (p in 0..100); 0 without samples.
double Percentile(std::vector<double> samples, double p);

QString StatisticsText(const RunSummary &s);
QString StatisticsJson(const RunSummary &s); // one line: {"statistics":{...}}

// One line of the frame trace: time, direction, length, hex and ASCII.
QString RenderFrame(const FrameEvent &e);

} // namespace fbhost

#endif
