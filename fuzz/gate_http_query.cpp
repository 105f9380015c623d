// Fuzz target: the query of fbgate's /api/history split as libmicrohttpd
// splits one (on & and the first =, each part unescaped by its
// MHD_http_unescape) and read by the gateway: from, to (ParseQueryTime:
// milliseconds, ISO 8601, or -SECONDS) and step.
//
// Checked: a range that is taken ends no earlier than it begins, and a
// step given is 0 or more and at most 10^7 seconds; one that is refused
// says why.
#include "fuzz/gate_check.h"
#include "host/gate/web/http_server.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <microhttpd.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string query(reinterpret_cast<const char *>(data), size);
    std::multimap<std::string, std::string> params;
    const auto unescape = [](std::string text) {
        text.push_back('\0');
        text.resize(MHD_http_unescape(&text[0]));
        return text;
    };
    for (size_t at = 0; at <= query.size();) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string part = query.substr(at, end - at);
        const size_t eq = part.find('=');
        if (!part.empty())
            params.emplace(unescape(part.substr(0, eq)),
                           eq == std::string::npos ? "" : unescape(part.substr(eq + 1)));
        at = end + 1;
    }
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
