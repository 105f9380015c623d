// An HTTP request as the web side's handlers read it and the answer they
// fill, apart from the server library that carries them (http_listener):
// the handlers never see a socket or a library type.
#ifndef FBGATE_HTTP_MESSAGE_H
#define FBGATE_HTTP_MESSAGE_H

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fbgate {

struct WebRequest {
    std::string method;                             // "GET", "POST", ...
    std::string path;                               // decoded, without the query
    std::vector<std::string> matches;               // the route's pattern: [0] the whole path, [1] its group
    std::multimap<std::string, std::string> params; // the query's, decoded
    std::map<std::string, std::string> headers;     // names in lower case
    std::string body;
    std::string remote_addr; // the client's address, without its port

    bool has_param(const std::string &key) const { return params.count(key) > 0; }
    std::string get_param_value(const std::string &key) const {
        const auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    }
    std::string get_header_value(const std::string &name) const;
};

struct WebResponse {
    // What a stream gives when asked: Data (in *chunk), Nothing yet (the
    // server parks the connection until the next wake-up), or End.
    enum class Next { Data, Nothing, End };

    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    // A stream (Server-Sent Events) instead of a body; `closed` runs once
    // when the connection ends.
    std::function<Next(std::string *chunk)> stream;
    std::function<void()> closed;

    void set_content(const std::string &text, const char *type) {
        body = text;
        contentType = type;
    }
    void set_content(const char *data, size_t size, const char *type) {
        body.assign(data, size);
        contentType = type;
    }
    // Replaces a header of the same name (compared without case).
    void set_header(const std::string &name, const std::string &value);
};

} // namespace fbgate

#endif
