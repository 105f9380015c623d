// Which tags a client asks for: a search, a station, names, an order and a
// page of the result. GET /api/tags takes these from its query; the page
// asks for the rows on screen only, and its events stream carries the
// names it shows. Kept apart from the HTTP server that serves them.
#ifndef FBGATE_TAG_QUERY_H
#define FBGATE_TAG_QUERY_H

#include "host/gate/web/board.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>
#include <map>
#include <string>

namespace fbgate {

struct TagQuery {
    // Words that must all occur (case-insensitive) in a tag's name, its
    // station ("@3", "station 3"), area, type or unit.
    QStringList words;
    int station = 0;     // 0: every station
    QSet<QString> names; // empty: every name
    enum class Order { Name, Station, Quality, Age } order = Order::Name;
    bool descending = false;
    int offset = 0;
    int limit = -1; // -1: all
};

// The query's parameters: q, station, names (comma-separated), sort (name,
// station, quality, age; "-age" for descending), offset, limit. False with
// *error for a value out of range or a name unknown to it.
bool ParseTagQuery(const std::multimap<std::string, std::string> &params, TagQuery *query, QString *error);

// Whether one tag matches the query's words, station and names.
bool Matches(const TagView &view, const TagQuery &query);

// The answer: "tags" (the page of matching tags, in order), "total" (tags
// polled), "matched", "offset", "limit".
QJsonObject TagsAnswer(const QVector<TagView> &all, const TagQuery &query, int64_t nowMs);

// The names (comma-separated) an events stream is asked to carry.
QSet<QString> ParseNames(const std::string &text);

// Of events text as the board makes them ("event: T\ndata: JSON\n\n" each),
// those that are not "tag" events, and the tag events of `names`.
std::string FilterEvents(const std::string &text, const QSet<QString> &names);

} // namespace fbgate

#endif
