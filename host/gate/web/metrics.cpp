/*
 * Builds the reply to a Prometheus scrape as one block of text in its exposition format.
 * MetricsText reads the current figures from the gateway, the board and whichever optional parts
 * it is given, and passes them through a Writer that lays out the lines. It then appends
 * ProcessMetricsText, which has a Windows and a POSIX body under the same metric names and uses a
 * Writer of its own. Nothing is kept between calls: the counters live in the objects that are
 * read, and a figure that cannot be had is left out rather than guessed.
 */
#include "host/gate/web/metrics.h"

#include "host/gate/core/audit.h"
#include "host/gate/history/history.h"
#include "host/gate/modbus/modbus_server.h"
#include "host/gate/mqtt/mqtt_bridge.h"
#include "host/gate/web/board.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <psapi.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace fbgate {
namespace {

// Collects exposition text in call order. The format wants the samples of one metric together
// under a single HELP and TYPE pair, so call Head once per name and follow it with all of that
// name's Lines before the next Head.
class Writer {
public:
    // The help text goes in unescaped, so it must stay on one line: a newline in it would end the
    // HELP comment early.
    void Head(const char *name, const char *type, const char *help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // labels: already formatted, e.g. station="1" (values are numbers only)
    void Line(const char *name, const std::string &labels, double value) {
        out_ += name;
        // Braces are written only when there are labels. Label text is copied as it stands, so a
        // value holding a quote, a backslash or a newline would have to be escaped by the caller.
        if (!labels.empty()) out_ += '{' + labels + '}';
        out_ += ' ';
        char b[40];
        // Whole numbers are printed digit by digit, because %.9g keeps nine significant digits:
        // 1234567891 would come out as 1.23456789e+09, and a large counter would seem to stand
        // still between scrapes. Fractions such as 0.25 take the other branch.
        if (value == static_cast<double>(static_cast<uint64_t>(value)) && value < 1e18)
            snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(value));
        else
            snprintf(b, sizeof b, "%.9g", value);
        out_ += b;
        out_ += '\n';
    }
    // For a name with a single, unlabelled sample. Metrics with labels call Head and Line
    // themselves, as using this once per label would repeat the HELP and TYPE lines.
    void Metric(const char *name, const char *type, const char *help, double value) {
        Head(name, type, help);
        Line(name, std::string(), value);
    }
    QByteArray Text() const { return QByteArray::fromStdString(out_); }

private:
    std::string out_;
};

// Returned without braces so that a caller can append further labels, as the latency buckets do
// with le.
std::string StationLabel(int station) {
    return "station=\"" + std::to_string(station) + "\"";
}

} // namespace

// The parts passed as pointers may be null, and the metrics of a null part are then missing
// altogether instead of reading 0. The gateway and the board are always needed.
QByteArray MetricsText(const Gateway &gateway, const Board &board, const ModbusServer *modbus,
                       const MqttBridge *mqtt, const History *history, const Audit *audit,
                       const WebFigures *web) {
    Writer w;
    const GateStats s = gateway.Stats();
    w.Metric("fbgate_link_exchanges_total", "counter",
             "Requests the driver judged on the link, every station.",
             static_cast<double>(s.exchange.exchanges));
    w.Metric("fbgate_poll_cycles_total", "counter", "Poll cycles of the cyclic list.",
             static_cast<double>(s.cycles));
    w.Metric("fbgate_link_up", "gauge", "1 while the PLC answers the polling.",
             gateway.LinkState() == StationState::Up);

    // The tags by the quality the cache gives them.
    int byQuality[kQualityCount] = {};
    // The quality's enum value is the index, so the values must run from 0 to kQualityCount - 1.
    for (const TagState &t : gateway.Tags())
        ++byQuality[static_cast<int>(t.quality)];
    w.Head("fbgate_tags", "gauge", "Tags polled, by the quality of their values.");
    // Qualities no tag has are written as 0 too, so a series does not vanish when its last tag
    // changes quality.
    for (int q = 0; q < kQualityCount; ++q)
        w.Line("fbgate_tags", std::string("quality=\"") + QualityOf(static_cast<Quality>(q)).label + "\"",
               byQuality[q]);

    // Taken once and used for all the station metrics below, so they list the same stations in the
    // same order within a scrape.
    const QVector<StationView> stations = board.Stations();
    struct Counter {
        const char *name, *help;
        uint64_t StationHealth::*field;
    };
    // Each row ties a metric to the StationHealth field it reports through a pointer to member. A
    // new per-station counter of type uint64_t needs just a row here.
    const Counter counters[] = {
        {"fbgate_exchanges_total", "Replies the driver accepted (refusals included), per station.",
         &StationHealth::good},
        {"fbgate_frames_total", "Frames sent (retransmissions included), per station.",
         &StationHealth::frames},
        {"fbgate_retries_total", "Replies refused by the driver, the frame sent again.",
         &StationHealth::retries},
        {"fbgate_abandonments_total", "Requests given up after the retries.", &StationHealth::abandonments},
        {"fbgate_refusals_total", "Requests the PLC answered with an error character.",
         &StationHealth::refusals},
    };
    // Metrics outside, stations inside: the other way round would scatter one metric's samples
    // among the others.
    for (const Counter &c : counters) {
        w.Head(c.name, "counter", c.help);
        for (const StationView &h : stations)
            w.Line(c.name, StationLabel(h.h.station), static_cast<double>(h.h.*c.field));
    }
    w.Head("fbgate_station_up", "gauge",
           "1 while the station answers, 0 while it does not or is not heard yet.");
    for (const StationView &h : stations)
        w.Line("fbgate_station_up", StationLabel(h.h.station), StationStateOf(h.h.state).gauge);
    // fbgate_station_up reads 0 both for a silent station and for one not heard yet; this gauge
    // tells them apart, being 0 only while the state is Unknown.
    w.Head("fbgate_station_heard", "gauge",
           "1 once the station's state is known (it answered or was found silent).");
    for (const StationView &h : stations)
        w.Line("fbgate_station_heard", StationLabel(h.h.station), h.h.state != StationState::Unknown);

    w.Head("fbgate_exchange_latency_seconds", "histogram",
           "Send to the reply's judgement, of requests that ended well.");
    for (const StationView &h : stations) {
        // Prometheus buckets are cumulative while the board's are taken as separate counts, hence
        // the running sum, restarted for each station. Counts of 3, 2 and 1 are written as 3, 5
        // and 6.
        uint64_t cumulative = 0;
        for (size_t b = 0; b < kLatencyBucketsMs.size(); ++b) {
            cumulative += h.buckets[b];
            char le[32];
            // The bounds are kept in milliseconds and the metric is in seconds: a bound of 5 would
            // be written as le="0.005".
            snprintf(le, sizeof le, "%.6g", kLatencyBucketsMs[b] / 1000.0);
            w.Line("fbgate_exchange_latency_seconds_bucket", StationLabel(h.h.station) + ",le=\"" + le + "\"",
                   static_cast<double>(cumulative));
        }
        // The +Inf bucket has to equal the _count sample, so both are written from latencyCount
        // and not from the running sum, which stops at the last finite bound.
        w.Line("fbgate_exchange_latency_seconds_bucket", StationLabel(h.h.station) + ",le=\"+Inf\"",
               static_cast<double>(h.latencyCount));
        w.Line("fbgate_exchange_latency_seconds_sum", StationLabel(h.h.station), h.latencySumMs / 1000.0);
        w.Line("fbgate_exchange_latency_seconds_count", StationLabel(h.h.station),
               static_cast<double>(h.latencyCount));
    }

    if (modbus) {
        w.Head("fbgate_modbus_requests_total", "counter", "Modbus requests answered, per function code.");
        // Function codes never asked for get no line, which keeps the reply short.
        for (int fc = 1; fc < 128; ++fc)
            if (modbus->FunctionRequests(fc))
                w.Line("fbgate_modbus_requests_total", "function=\"" + std::to_string(fc) + "\"",
                       static_cast<double>(modbus->FunctionRequests(fc)));
        w.Head("fbgate_modbus_exceptions_total", "counter", "Modbus requests answered with an exception.");
        // The test is on requests, not exceptions, so a function that has been served without an
        // exception shows 0 here and both metrics carry the same function labels.
        for (int fc = 1; fc < 128; ++fc)
            if (modbus->FunctionRequests(fc))
                w.Line("fbgate_modbus_exceptions_total", "function=\"" + std::to_string(fc) + "\"",
                       static_cast<double>(modbus->FunctionExceptions(fc)));
        int open = 0;
        for (const ModbusClientStats &c : modbus->Clients())
            open += c.open;
        w.Metric("fbgate_modbus_clients", "gauge", "Modbus connections open.", open);
    }
    if (mqtt) {
        w.Metric("fbgate_mqtt_publishes_total", "counter", "MQTT messages the broker took.",
                 static_cast<double>(mqtt->Published()));
        w.Metric("fbgate_mqtt_sets_total", "counter", "MQTT writes handled.",
                 static_cast<double>(mqtt->SetsHandled()));
        w.Metric("fbgate_mqtt_connected", "gauge", "1 while connected to the broker.", mqtt->Connected());
    }
    if (history) {
        w.Metric("fbgate_history_rows_total", "counter", "Rows written into the history.",
                 static_cast<double>(history->RowsWritten()));
        w.Metric("fbgate_history_pending_rows", "gauge", "Changes waiting for the next batch.",
                 static_cast<double>(history->Pending()));
        w.Metric("fbgate_history_failed_rows_total", "counter", "Changes that could not be written.",
                 static_cast<double>(history->Failures()));
        w.Metric("fbgate_history_pruned_rows_total", "counter", "Rows removed past the retention.",
                 static_cast<double>(history->RowsPruned()));
    }
    if (audit) {
        w.Head("fbgate_writes_total", "counter", "Writes asked for, by front end and outcome.");
        // Every allowed pair is written, zeros included, so a rate can be worked out from the
        // first write on. With 3 fronts and 5 results that would be 15 pairs less the 2 non-HTTP
        // Unauthorized ones, 13 lines.
        for (int f = 0; f < kFronts; ++f)
            for (int r = 0; r < kWriteResults; ++r)
                // Only HTTP has tokens to refuse.
                if (f == static_cast<int>(Front::Http) || r != static_cast<int>(WriteResult::Unauthorized))
                    w.Line("fbgate_writes_total",
                           std::string("front=\"") + FrontName(static_cast<Front>(f)) + "\",outcome=\"" +
                               WriteResultName(static_cast<WriteResult>(r)) + "\"",
                           static_cast<double>(
                               audit->Count(static_cast<Front>(f), static_cast<WriteResult>(r))));
        w.Metric("fbgate_http_tokens_refused_total", "counter",
                 "HTTP writes refused for their token: none, a wrong one, or a read-only one.",
                 static_cast<double>(audit->TokensRefused()));
    }
    w.Metric("fbgate_events_total", "counter", "Events made for Server-Sent Events clients.",
             static_cast<double>(board.EventsMade()));
    if (web) {
        w.Head("fbgate_http_requests_total", "counter", "HTTP requests answered, by status code.");
        for (const auto &c : web->requestsByCode)
            w.Line("fbgate_http_requests_total", "code=\"" + std::to_string(c.first) + "\"",
                   static_cast<double>(c.second));
        w.Metric("fbgate_http_event_streams", "gauge", "Server-Sent Events clients connected.",
                 web->eventStreams);
    }
    w.Head("fbgate_build_info", "gauge", "Always 1; the version of fbgate and its driver's sources.");
    // The value carries nothing; the information is in the version label.
    w.Line("fbgate_build_info", std::string("version=\"") + FATEKFB_VERSION + "\"", 1);
    return w.Text() + ProcessMetricsText();
}

#ifdef _WIN32
// Windows: the same metrics from the process's own counters (as
// Prometheus's clients give them there): CPU and start time from
// GetProcessTimes, private and working-set bytes, open handles.
QByteArray ProcessMetricsText() {
    Writer w;
    // A pseudo handle, which needs no closing.
    HANDLE self = GetCurrentProcess();
    FILETIME created, exited, kernel, user;
    // FILETIME counts 100 ns from 1601-01-01, 11644473600 s before 1970.
    const auto seconds = [](const FILETIME &t) {
        // The high word counts units of 2^32, so a high word of 1 and a low word of 0 give
        // 429.4967296 s. It serves for the CPU durations as well as for the creation time; only
        // the latter needs the epoch shift.
        return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7;
    };
    if (GetProcessTimes(self, &created, &exited, &kernel, &user))
        w.Metric("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                 seconds(kernel) + seconds(user));
    PROCESS_MEMORY_COUNTERS_EX m{};
    // The size must be set before the call: it tells Windows that this is the extended structure,
    // the one that has PrivateUsage.
    m.cb = sizeof m;
    if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&m), sizeof m)) {
        w.Metric("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                 static_cast<double>(m.PrivateUsage));
        w.Metric("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 static_cast<double>(m.WorkingSetSize));
    }
    if (GetProcessTimes(self, &created, &exited, &kernel, &user))
        w.Metric("process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.", seconds(created) - 11644473600.0);
    DWORD handles = 0;
    if (GetProcessHandleCount(self, &handles))
        w.Metric("process_open_fds", "gauge", "Number of open file descriptors.",
                 static_cast<double>(handles));
    return w.Text();
}
#else
QByteArray ProcessMetricsText() {
    Writer w;
    // /proc/self/stat: utime and stime (fields 14, 15) and the start (22) in
    // clock ticks, the virtual size (23) in bytes, the resident set (24) in
    // pages; fields counted after the command's closing parenthesis.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last parenthesis, not the first, because the command name may itself contain spaces and
    // parentheses.
    const size_t close = text.rfind(')');
    std::vector<std::string> f;
    if (close != std::string::npos) {
        // Skips the parenthesis and the space after it, so f[0] is field 3, the process state.
        std::istringstream rest(text.substr(close + 2));
        std::string x;
        while (rest >> x)
            f.push_back(x);
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Takes the field number as the proc manual counts it: field 14 is f[11]. A field that is not
    // there gives 0.
    const auto field = [&](size_t n) {
        return n - 3 < f.size() ? std::strtod(f[n - 3].c_str(), nullptr) : 0.0;
    };
    // 22 entries cover fields 3 to 24, the last one read below. The test on ticks guards the
    // divisions.
    if (f.size() >= 22 && ticks > 0) {
        w.Metric("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                 (field(14) + field(15)) / ticks);
        w.Metric("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", field(23));
        w.Metric("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 field(24) * page);
        // The boot time (btime in /proc/stat) plus the start after boot.
        std::ifstream procStat("/proc/stat");
        std::string line;
        double boot = 0;
        while (std::getline(procStat, line))
            if (line.compare(0, 6, "btime ") == 0) boot = std::strtod(line.c_str() + 6, nullptr);
        // With btime 1700000000 and a start of 250000 ticks at 100 a second, the result is
        // 1700002500. Without a btime line the metric is left out, since the start after boot
        // alone is no epoch time.
        if (boot > 0)
            w.Metric("process_start_time_seconds", "gauge",
                     "Start time of the process since unix epoch in seconds.", boot + field(22) / ticks);
    }
    int fds = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++fds;
        closedir(d);
        w.Metric("process_open_fds", "gauge", "Number of open file descriptors.",
                 fds - 1); // the listing's own
    }
    rlimit limit{};
    // rlim_cur is the soft limit, the one at which opening a descriptor fails. An unlimited
    // process gets no line, as RLIM_INFINITY is a marker and not a count.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        w.Metric("process_max_fds", "gauge", "Maximum number of open file descriptors.",
                 static_cast<double>(limit.rlim_cur));
    return w.Text();
}
#endif

} // namespace fbgate
