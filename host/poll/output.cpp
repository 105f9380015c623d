#include "host/poll/output.h"

#include "host/core/results.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace fbpoll {
namespace {

#ifdef _WIN32
// A Windows console: back up over the previous table and blank what is
// below with the console's own calls, which every Windows console takes
// (cursor escapes need Windows 10's virtual terminal mode, which Wine's
// console, among others, does not interpret).
void RewindConsole(FILE *f, int lines) {
    std::fflush(f);
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(h, &info)) return;
    const COORD at{0, static_cast<SHORT>(std::max(0, info.dwCursorPosition.Y - lines))};
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y - at.Y);
    DWORD written = 0;
    FillConsoleOutputCharacterW(h, L' ', cells, at, &written);
    FillConsoleOutputAttribute(h, info.wAttributes, cells, at, &written);
    SetConsoleCursorPosition(h, at);
}
#endif

const char *StatusName(TagValues::Status s) {
    switch (s) {
    case TagValues::Ok:
        return "ok";
    case TagValues::Stale:
        return "stale";
    case TagValues::Never:
        return "unread";
    }
    return "?";
}

// The status in words: "ok", "stale: link down", "not read yet",
// "refused by the PLC: illegal address (A)".
QString StatusText(const TagValues &t) {
    if (t.status == TagValues::Ok) return "ok";
    const QString why = t.why.isEmpty() ? NotReadYetText() : t.why;
    return t.status == TagValues::Stale ? "stale: " + why : why;
}

bool Known(const TagValues &t, int i) {
    return i < t.known.size() ? t.known[i] : t.status == TagValues::Ok;
}

QJsonValue JsonValue(const Tag &tag, uint32_t v, ValueFormat format) {
    if (format == ValueFormat::Hex && !IsPointArea(tag.area)) return FormatValue(tag, v, format);
    if (format == ValueFormat::Signed) return FormatValue(tag, v, format).toLongLong();
    return static_cast<qint64>(v);
}

QJsonObject JsonTag(const TagValues &t, ValueFormat format) {
    QJsonObject o;
    o["tag"] = t.tag.text;
    o["area"] = AreaName(t.tag.area);
    o["first"] = t.tag.first;
    o["count"] = t.tag.count;
    o["station"] = t.station;
    o["status"] = StatusText(t);
    QJsonArray values;
    for (int i = 0; i < t.values.size(); ++i)
        values.append(Known(t, i) ? JsonValue(t.tag, t.values[i], format) : QJsonValue(QJsonValue::Null));
    o["values"] = values;
    return o;
}

// Figures as people write them: times in ms to three decimals at most,
// percentages and ratios to two.
double Round(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

QString Line(const QJsonObject &o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + "\n";
}

// Values as shown; "-" for an element never read.
QString Values(const TagValues &t, ValueFormat format, int from, int to) {
    QStringList parts;
    for (int i = from; i < to && i < t.values.size(); ++i)
        parts << (Known(t, i) ? FormatValue(t.tag, t.values[i], format) : QString("-"));
    return parts.join(' ');
}

// A CSV field, quoted when it holds a comma or a quote.
QString CsvField(const QString &text) {
    if (!text.contains(',') && !text.contains('"')) return text;
    return '"' + QString(text).replace("\"", "\"\"") + '"';
}

} // namespace

namespace {

// The text of every cycle is built as UTF-8 bytes in one buffer, value by
// value, with no string made per value: this runs once per poll cycle.

// Appends a QString; its ASCII characters one by one, anything else
// through the UTF-8 encoder.
void AppendText(std::string *out, const QString &text) {
    const QChar *p = text.constData();
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const ushort c = p[i].unicode();
        if (c >= 0x80) {
            out->resize(out->size() - static_cast<size_t>(i));
            const QByteArray utf8 = text.toUtf8();
            out->append(utf8.constData(), static_cast<size_t>(utf8.size()));
            return;
        }
        out->push_back(static_cast<char>(c));
    }
}

// Writes at most `room` characters at the end of *out through
// write(p), which returns the end of what it wrote: no append call per piece.
template <class Write> void AppendInPlace(std::string *out, size_t room, Write write) {
    const size_t start = out->size();
    out->resize(start + room);
    char *const begin = &(*out)[0];
    out->resize(static_cast<size_t>(write(begin + start) - begin));
}

void AppendNumber(std::string *out, int64_t v) {
    AppendInPlace(out, 24, [v](char *p) { return std::to_chars(p, p + 24, v).ptr; });
}

void AppendSpaces(std::string *out, int n) {
    if (n > 0) out->append(static_cast<size_t>(n), ' ');
}

// Text in a field of `width` characters: to the left for a negative width,
// to the right for a positive one, never cut.
void AppendField(std::string *out, const QString &text, int width) {
    const int pad = std::abs(width) - static_cast<int>(text.size());
    if (width > 0) AppendSpaces(out, pad);
    AppendText(out, text);
    if (width < 0) AppendSpaces(out, pad);
}

int DigitCount(int64_t v) {
    char digits[24];
    return static_cast<int>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
}

// Values from..to as shown, separated by spaces; "-" for an element never read.
void AppendValues(std::string *out, const TagValues &t, ValueFormat format, int from, int to) {
    to = std::min(to, static_cast<int>(t.values.size()));
    if (from >= to) return;
    const uint32_t *v = t.values.constData();
    AppendInPlace(out, static_cast<size_t>(to - from) * (kValueTextMax + 1), [&](char *p) {
        for (int i = from; i < to; ++i) {
            if (i > from) *p++ = ' ';
            if (Known(t, i))
                p = WriteValue(p, t.tag, v[i], format);
            else
                *p++ = '-';
        }
        return p;
    });
}

// A string as the JSON writer puts it: plain ASCII as it stands, anything
// that needs escaping through QJsonDocument itself.
void AppendJsonString(std::string *out, const QString &text) {
    const QChar *p = text.constData();
    const int n = text.size();
    bool plain = true;
    for (int i = 0; i < n && plain; ++i) {
        const ushort c = p[i].unicode();
        plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    }
    if (!plain) {
        const QByteArray a = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        out->append(a.constData() + 1, static_cast<size_t>(a.size() - 2)); // without [ and ]
        return;
    }
    out->push_back('"');
    for (int i = 0; i < n; ++i)
        out->push_back(static_cast<char>(p[i].unicode()));
    out->push_back('"');
}

// A double as QJsonDocument writes it: an integral value (below 2^53) as an
// integer, others in the shortest form that reads back the same. A value
// with three decimals at most (a time rounded to the microsecond) is written
// from its thousandths; other values in fixed notation where that is the
// shortest form, the rest by QJsonDocument itself.
void AppendJsonDouble(std::string *out, double v) {
    const double a = std::fabs(v);
    if (!std::isfinite(v)) {
        out->append("null");
        return;
    }
    if (a < 9007199254740992.0 && v == std::trunc(v)) {
        AppendNumber(out, static_cast<int64_t>(v));
        return;
    }
    if (a < 1e12) {
        // No other text of three decimals or fewer is within half a unit in
        // the last place of it here: these digits are the shortest.
        const int64_t m = std::llround(v * 1000.0);
        if (static_cast<double>(m) / 1000.0 == v) {
            AppendInPlace(out, 32, [m](char *p) {
                uint64_t u = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
                if (m < 0) *p++ = '-';
                p = std::to_chars(p, p + 24, u / 1000).ptr;
                *p++ = '.';
                int fraction = static_cast<int>(u % 1000);
                int digits = 3;
                while (fraction % 10 == 0) {
                    fraction /= 10;
                    --digits;
                }
                for (int d = digits - 1, f = fraction; d >= 0; --d, f /= 10)
                    p[d] = static_cast<char>('0' + f % 10);
                return p + digits;
            });
            return;
        }
    }
    if (a >= 1e-3 && a < 1e15) {
        char digits[48];
        const auto r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed);
        if (r.ec == std::errc()) {
            out->append(digits, r.ptr);
            return;
        }
    }
    const QByteArray text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    out->append(text.constData() + 1, static_cast<size_t>(text.size() - 2));
}

// One element's value in JSON: a number, or the 0x text of a register in
// hex; at most kValueTextMax + 2 characters.
char *WriteJsonValue(char *p, const Tag &tag, uint32_t v, ValueFormat format) {
    if (format == ValueFormat::Hex && !IsPointArea(tag.area)) {
        *p++ = '"';
        p = WriteValue(p, tag, v, format);
        *p++ = '"';
        return p;
    }
    if (format == ValueFormat::Signed) return WriteValue(p, tag, v, format);
    if (v < 10) {
        *p++ = static_cast<char>('0' + v);
        return p;
    }
    return std::to_chars(p, p + kValueTextMax, v).ptr;
}

// A CSV field, quoted when it holds a comma or a quote.
void AppendCsvField(std::string *out, const QString &text) {
    if (!text.contains(',') && !text.contains('"')) {
        AppendText(out, text);
        return;
    }
    out->push_back('"');
    AppendText(out, QString(text).replace("\"", "\"\""));
    out->push_back('"');
}

} // namespace

void AppendTable(std::string *out, const Snapshot &snap, ValueFormat format, const QString &heading) {
    int tagWidth = 3, nameWidth = 0;
    for (const TagValues &t : snap.tags) {
        tagWidth = std::max(tagWidth, static_cast<int>(t.tag.text.size()));
        nameWidth = std::max(nameWidth, static_cast<int>(std::strlen(AreaName(t.tag.area))) +
                                            DigitCount(static_cast<int64_t>(t.tag.first) + t.tag.count - 1));
    }
    QString title = heading;
    if (snap.cycle > 0) title += QString("%1cycle %2").arg(title.isEmpty() ? "" : "  ").arg(snap.cycle);
    title += QString("  %1 s").arg(QString::number(snap.timeMs / 1000.0, 'f', 2));
    AppendText(out, title.trimmed());
    out->push_back('\n');
    AppendField(out, "TAG", -tagWidth);
    out->append("   ST  STATUS  VALUES\n");
    for (const TagValues &t : snap.tags) {
        const int perRow = IsPointArea(t.tag.area) ? 16 : 8;
        for (int from = 0; from < t.tag.count; from += perRow) {
            const bool first = from == 0;
            if (first) {
                AppendField(out, t.tag.text, -tagWidth);
                out->append("  ");
                AppendSpaces(out, 3 - DigitCount(t.station));
                AppendNumber(out, t.station);
                out->append("  ");
                const char *status = StatusName(t.status);
                out->append(status);
                AppendSpaces(out, 6 - static_cast<int>(std::strlen(status)));
            } else {
                AppendSpaces(out, tagWidth + 2 + 3 + 2 + 6);
            }
            out->append("  ");
            AppendSpaces(out, nameWidth - AppendElementName(out, t.tag, from));
            out->push_back(' ');
            AppendValues(out, t, format, from, from + perRow);
            // Why a tag is not ok, after its first row.
            if (first && t.status != TagValues::Ok) {
                out->append("  (");
                AppendText(out, t.why.isEmpty() ? NotReadYetText() : t.why);
                out->push_back(')');
            }
            out->push_back('\n');
        }
    }
}

void AppendPlain(std::string *out, const Snapshot &snap, ValueFormat format) {
    for (const TagValues &t : snap.tags) {
        if (snap.cycle > 0) {
            out->append("[cycle ");
            AppendNumber(out, snap.cycle);
            out->append("] ");
        } else {
            out->append("[once] ");
        }
        AppendText(out, t.tag.text);
        out->append(" = ");
        AppendValues(out, t, format, 0, t.values.size());
        if (t.status != TagValues::Ok) {
            out->append(" (");
            AppendText(out, StatusText(t));
            out->push_back(')');
        }
        out->push_back('\n');
    }
}

// The keys of each object in the order QJsonDocument writes them (sorted).
void AppendJson(std::string *out, const Snapshot &snap, ValueFormat format) {
    if (snap.cycle > 0) {
        out->append("{\"cycle\":");
        AppendNumber(out, snap.cycle);
    } else {
        out->append("{\"once\":true");
    }
    out->append(",\"tags\":[");
    bool firstTag = true;
    for (const TagValues &t : snap.tags) {
        if (!firstTag) out->push_back(',');
        firstTag = false;
        out->append("{\"area\":");
        AppendJsonString(out, AreaName(t.tag.area));
        out->append(",\"count\":");
        AppendNumber(out, t.tag.count);
        out->append(",\"first\":");
        AppendNumber(out, t.tag.first);
        out->append(",\"station\":");
        AppendNumber(out, t.station);
        out->append(",\"status\":");
        if (t.status == TagValues::Ok)
            out->append("\"ok\"");
        else
            AppendJsonString(out, StatusText(t));
        out->append(",\"tag\":");
        AppendJsonString(out, t.tag.text);
        out->append(",\"values\":[");
        const uint32_t *v = t.values.constData();
        AppendInPlace(out, static_cast<size_t>(t.values.size()) * (kValueTextMax + 3), [&](char *p) {
            for (int i = 0; i < t.values.size(); ++i) {
                if (i > 0) *p++ = ',';
                if (Known(t, i)) {
                    p = WriteJsonValue(p, t.tag, v[i], format);
                } else {
                    std::memcpy(p, "null", 4);
                    p += 4;
                }
            }
            return p;
        });
        out->append("]}");
    }
    out->append("],\"time_ms\":");
    AppendJsonDouble(out, Round(snap.timeMs, 3));
    out->append("}\n");
}

void AppendCsv(std::string *out, const Snapshot &snap, ValueFormat format, bool header) {
    if (header) out->append("cycle,time_ms,tag,element,station,status,value\n");
    // What every row of the cycle begins with.
    std::string lead;
    if (snap.cycle > 0)
        AppendNumber(&lead, snap.cycle);
    else
        lead = "once";
    lead.push_back(',');
    AppendText(&lead, QString::number(snap.timeMs, 'f', 1));
    lead.push_back(',');
    std::string status;
    for (const TagValues &t : snap.tags) {
        status.clear();
        if (t.status == TagValues::Ok)
            status = "ok";
        else
            AppendCsvField(&status, StatusText(t));
        for (int i = 0; i < t.values.size(); ++i) {
            out->append(lead);
            AppendText(out, t.tag.text);
            out->push_back(',');
            AppendElementName(out, t.tag, i);
            out->push_back(',');
            AppendNumber(out, t.station);
            out->push_back(',');
            out->append(status);
            out->push_back(',');
            if (Known(t, i)) AppendValue(out, t.tag, t.values[i], format);
            out->push_back('\n');
        }
    }
}

namespace {

QString FromUtf8(const std::string &text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

} // namespace

QString RenderTable(const Snapshot &snap, ValueFormat format, const QString &heading) {
    std::string out;
    AppendTable(&out, snap, format, heading);
    return FromUtf8(out);
}

QString RenderPlain(const Snapshot &snap, ValueFormat format) {
    std::string out;
    AppendPlain(&out, snap, format);
    return FromUtf8(out);
}

QString RenderJson(const Snapshot &snap, ValueFormat format) {
    std::string out;
    AppendJson(&out, snap, format);
    return FromUtf8(out);
}

QString RenderCsv(const Snapshot &snap, ValueFormat format, bool header) {
    std::string out;
    AppendCsv(&out, snap, format, header);
    return FromUtf8(out);
}

namespace {

// "ok", "read back differs", or why the write or its read-back failed.
QString WriteStatus(const WriteReport &w) {
    if (w.written && w.readBack) return w.differs.isEmpty() ? "ok" : "read back differs";
    return w.why.isEmpty() ? QString("failed") : w.why;
}

// "M14 read 0" for each element whose read-back differs.
QStringList Differences(const WriteReport &w, ValueFormat format) {
    QStringList out;
    for (const int e : w.differs)
        out << QString("%1 read %2")
                   .arg(ElementName(w.write.tag, e),
                        FormatValue(w.write.tag, w.values.values.value(e), format));
    return out;
}

} // namespace

QString RenderWrites(const QVector<WriteReport> &writes, ValueFormat format, OutputMode mode) {
    QString out;
    for (const WriteReport &w : writes) {
        if (mode == OutputMode::Json) {
            QJsonObject o = JsonTag(w.values, format);
            o["status"] = WriteStatus(w);
            o["write"] = w.write.tag.text;
            o["written"] = w.written;
            o["read_back"] = w.readBack;
            QJsonArray asked;
            for (const int64_t v : w.write.values)
                asked.append(static_cast<qint64>(v));
            o["requested"] = asked;
            QJsonArray differs;
            for (const int e : w.differs)
                differs.append(ElementName(w.write.tag, e));
            o["differs"] = differs;
            out += Line(o);
        } else if (mode == OutputMode::Csv) {
            for (int i = 0; i < w.values.values.size(); ++i) {
                const bool differs = w.differs.contains(i);
                const QString status =
                    w.written && w.readBack ? (differs ? "read back differs" : "ok") : WriteStatus(w);
                out += QString("write,,%1,%2,%3,%4,%5\n")
                           .arg(w.write.tag.text, ElementName(w.write.tag, i))
                           .arg(w.station)
                           .arg(CsvField(status), Known(w.values, i)
                                                      ? FormatValue(w.write.tag, w.values.values[i], format)
                                                      : QString());
            }
        } else {
            QString verdict;
            if (!w.written)
                verdict = "not written: " + WriteStatus(w);
            else if (!w.readBack)
                verdict = "written, read-back failed: " + w.values.why;
            else
                verdict = "written";
            out += QString("[write] %1 = %2: %3")
                       .arg(w.write.tag.text)
                       .arg([&] {
                           // The values written as the read-back shows them: in
                           // the element's width and the chosen format.
                           const uint32_t mask = w.write.tag.area == AreaDRC ? 0xFFFFFFFFu : 0xFFFFu;
                           QStringList v;
                           for (const int64_t x : w.write.values)
                               v << FormatValue(w.write.tag, static_cast<uint32_t>(x) & mask, format);
                           return v.join(',');
                       }())
                       .arg(verdict);
            if (w.readBack) out += ", read back " + Values(w.values, format, 0, w.values.values.size());
            if (!w.differs.isEmpty()) out += "; differs: " + Differences(w, format).join(", ");
            out += "\n";
        }
    }
    return out;
}

Output::Output(OutputMode mode, ValueFormat format, FILE *out, FILE *err)
    : mode_(mode), format_(format), out_(out), err_(err) {}

Output::~Output() {
    Release();
}

void Output::Put(FILE *f, const QString &text) {
    // What is held goes first: the text keeps its order, on one stream or two.
    Release();
    const QByteArray b = text.toUtf8();
    fwrite(b.constData(), 1, static_cast<size_t>(b.size()), f);
    fflush(f);
}

void Output::PutText(FILE *f) {
    fwrite(text_.data(), 1, text_.size(), f);
    fflush(f);
    text_.clear();
}

void Output::Release() {
    if (!text_.empty()) PutText(out_);
}

void Output::Cycle(const Snapshot &snap) {
    if (quiet_) return;
    // Held text stays in text_ and this cycle's goes after it.
    const bool hold = batch_ && mode_ != OutputMode::Table;
    if (!hold) text_.clear();
    switch (mode_) {
    case OutputMode::Table: {
        // Back over the previous table, then clear below the cursor.
        if (tableLines_ > 0) {
#ifdef _WIN32
            RewindConsole(out_, tableLines_);
#else
            text_ = "\x1b[";
            AppendNumber(&text_, tableLines_);
            text_ += "A\x1b[J";
#endif
        }
        const size_t from = text_.size();
        AppendTable(&text_, snap, format_, heading_);
        tableLines_ = static_cast<int>(
            std::count(text_.begin() + static_cast<std::ptrdiff_t>(from), text_.end(), '\n'));
        break;
    }
    case OutputMode::Plain:
        AppendPlain(&text_, snap, format_);
        break;
    case OutputMode::Json:
        AppendJson(&text_, snap, format_);
        break;
    case OutputMode::Csv:
        AppendCsv(&text_, snap, format_, csvHeader_);
        csvHeader_ = false;
        break;
    }
    if (hold) {
        const auto now = std::chrono::steady_clock::now();
        if (!holding_) {
            holding_ = true;
            heldSince_ = now;
        }
        if (now - heldSince_ < std::chrono::milliseconds(kHoldMs) && text_.size() < kHoldBytes) return;
        holding_ = false;
    }
    PutText(out_);
}

void Output::Once(const Snapshot &snap) {
    if (quiet_) return;
    Release();
    switch (mode_) {
    case OutputMode::Table:
        AppendTable(&text_, snap, format_, heading_ + "  one-shot read");
        break;
    case OutputMode::Plain:
        AppendPlain(&text_, snap, format_);
        break;
    case OutputMode::Json:
        AppendJson(&text_, snap, format_);
        break;
    case OutputMode::Csv:
        AppendCsv(&text_, snap, format_, csvHeader_);
        csvHeader_ = false;
        break;
    }
    PutText(out_);
}

void Output::Writes(const QVector<WriteReport> &writes) {
    if (writes.isEmpty() || quiet_) return;
    if (mode_ == OutputMode::Csv && csvHeader_) {
        Put(out_, "cycle,time_ms,tag,element,station,status,value\n");
        csvHeader_ = false;
    }
    Put(out_, RenderWrites(writes, format_, mode_));
    tableLines_ = 0;
}

void Output::Statistics(const RunSummary &s) {
    if (mode_ == OutputMode::Json)
        Put(out_, StatisticsJson(s));
    else if (mode_ == OutputMode::Csv)
        Put(err_, StatisticsText(s));
    else
        Put(out_, StatisticsText(s));
}

void Output::Frame(const FrameEvent &e) {
    Put(err_, RenderFrame(e));
}

void Output::Notice(const QString &text) {
    Put(err_, "fbpoll: " + text + "\n");
    tableLines_ = 0; // the table below the notice is drawn afresh
}

} // namespace fbpoll
