// Fuzz target: the query of fbgate's /api/history as the HTTP server
// splits it (cpp-httplib's parser) and the gateway reads it: from, to
// (ParseQueryTime: milliseconds, ISO 8601, or -SECONDS) and step.
//
// Checked: a range that is taken ends no earlier than it begins, and a
// step given is 0 or more and at most 10^7 seconds; one that is refused
// says why.
#include "fuzz/gate_check.h"
#include "host/gate/web/http_server.h"

#include <cstdio>
#include <cstdlib>
#include <httplib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string query(reinterpret_cast<const char *>(data), size);
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    const auto param = [&](const char *key) -> const std::string * {
        const auto it = params.find(key);
        return it == params.end() ? nullptr : &it->second;
    };
    const int64_t now = 1700000000000;
    fbgate::HistoryRange range;
    QString error;
    if (fbgate::ParseHistoryRange(param("from"), param("to"), param("step"), now, &range, &error)) {
        GATE_CHECK(range.toMs >= range.fromMs);
        GATE_CHECK(param("step") ? range.stepMs >= 0 && range.stepMs <= 10000000000LL : range.stepMs == -1);
    } else {
        GATE_CHECK(!error.isEmpty());
    }
    // Each value alone, as a time.
    for (const auto &p : params) {
        int64_t ms = 0;
        fbgate::ParseQueryTime(p.second, now, &ms);
    }
    return 0;
}
