// What fbpoll shows: the value table (refreshed in place on a terminal),
// plain lines, JSON lines or CSV rows, the frame trace and the statistics.
#ifndef FBPOLL_OUTPUT_H
#define FBPOLL_OUTPUT_H

#include "host/core/exchange.h"
#include "host/core/statistics.h"
#include "host/poll/poller.h"

#include <QString>
#include <chrono>
#include <cstdio>
#include <string>

namespace fbpoll {

enum class OutputMode { Table, Plain, Json, Csv };

// One cycle (or a one-shot read: cycle 0) in each format; lines end in '\n'.
QString RenderTable(const Snapshot &snap, ValueFormat format, const QString &heading);
QString RenderPlain(const Snapshot &snap, ValueFormat format);
QString RenderJson(const Snapshot &snap, ValueFormat format);
QString RenderCsv(const Snapshot &snap, ValueFormat format, bool header);
// The same appended to *out as UTF-8, the form the cycle loop uses: no
// string is built per value.
void AppendTable(std::string *out, const Snapshot &snap, ValueFormat format, const QString &heading);
void AppendPlain(std::string *out, const Snapshot &snap, ValueFormat format);
void AppendJson(std::string *out, const Snapshot &snap, ValueFormat format);
void AppendCsv(std::string *out, const Snapshot &snap, ValueFormat format, bool header);
QString RenderWrites(const QVector<WriteReport> &writes, ValueFormat format, OutputMode mode);

class Output {
public:
    // out: values (stdout); err: trace, notices and, for CSV, statistics.
    Output(OutputMode mode, ValueFormat format, FILE *out, FILE *err);
    ~Output(); // writes what is held
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    void SetHeading(const QString &heading) { heading_ = heading; }
    // Quiet: no values and no write reports, only the statistics (and the
    // notices and trace on err).
    void SetQuiet(bool quiet) { quiet_ = quiet; }
    // Batching, for cycles that follow each other back to back into a pipe
    // or a file: their text is held and written at least every kHoldMs (or
    // kHoldBytes), and always before anything else is written (writes,
    // notices, the trace, the statistics) and at the end. Not for the table.
    void SetBatching(bool batch) { batch_ = batch; }
    static constexpr int kHoldMs = 50;
    static constexpr size_t kHoldBytes = 64 * 1024;
    void Cycle(const Snapshot &snap);
    void Once(const Snapshot &snap);
    void Writes(const QVector<WriteReport> &writes);
    void Statistics(const RunSummary &s);
    void Frame(const FrameEvent &e);
    void Notice(const QString &text);

private:
    void Put(FILE *f, const QString &text);
    // Writes text_ and flushes: one write per cycle, or per batch.
    void PutText(FILE *f);
    // Writes the text held, if any.
    void Release();

    OutputMode mode_;
    ValueFormat format_;
    FILE *out_;
    FILE *err_;
    QString heading_;
    bool csvHeader_ = true;
    bool quiet_ = false;
    bool batch_ = false;
    bool holding_ = false; // text_ holds cycles not yet written
    std::chrono::steady_clock::time_point heldSince_;
    int tableLines_ = 0; // lines of the last table drawn in place
    std::string text_;   // a cycle's text, its room kept from cycle to cycle
};

} // namespace fbpoll

#endif
