#include "host/gate/web/tag_query.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

namespace fbgate {
namespace {

constexpr int kMaxLimit = 100000;

// What a search looks at, lower case.
QString Haystack(const TagView &v) {
    const fbhost::TypeRow &row = fbhost::TypeOf(v.state.tag.type.kind);
    return QString("%1 @%2 station %2 %3 %4 %5")
        .arg(v.name)
        .arg(v.state.station)
        .arg(fbhost::AreaName(v.state.tag.area))
        .arg(*row.name ? row.name : "bit")
        .arg(v.state.tag.type.unit)
        .toLower();
}

// Good first, then the ones that need a look, worst last.
int QualityRank(Quality q) {
    switch (q) {
    case Quality::Good:
        return 0;
    case Quality::Stale:
        return 1;
    case Quality::Never:
        return 2;
    case Quality::Refused:
        return 3;
    case Quality::LinkDown:
        return 4;
    }
    return 5;
}

// Names as a person orders them: D2 before D10, @2 before @10.
int NaturalCompare(const QString &a, const QString &b) {
    int i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            int ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            const qulonglong x = a.mid(i, ei - i).toULongLong(), y = b.mid(j, ej - j).toULongLong();
            if (x != y) return x < y ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a[i].toLower(), cb = b[j].toLower();
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    return (a.size() - i) - (b.size() - j);
}

} // namespace

QSet<QString> ParseNames(const std::string &text) {
    QSet<QString> names;
    for (const QString &n : QString::fromStdString(text).split(',', Qt::SkipEmptyParts))
        names.insert(n.trimmed());
    return names;
}

bool ParseTagQuery(const std::multimap<std::string, std::string> &params, TagQuery *query, QString *error) {
    TagQuery q;
    const auto value = [&](const char *key, std::string *out) {
        const auto it = params.find(key);
        if (it == params.end()) return false;
        *out = it->second;
        return true;
    };
    const auto number = [&](const char *key, int lo, int hi, int *out) {
        std::string text;
        if (!value(key, &text)) return true;
        bool ok = false;
        const int n = QString::fromStdString(text).toInt(&ok);
        if (!ok || n < lo || n > hi) {
            *error = QString("%1 must be a whole number from %2 to %3").arg(key).arg(lo).arg(hi);
            return false;
        }
        *out = n;
        return true;
    };
    std::string text;
    if (value("q", &text)) q.words = QString::fromStdString(text).toLower().split(' ', Qt::SkipEmptyParts);
    if (value("names", &text)) q.names = ParseNames(text);
    if (!number("station", 0, 255, &q.station) || !number("offset", 0, kMaxLimit, &q.offset) ||
        !number("limit", 0, kMaxLimit, &q.limit))
        return false;
    if (value("sort", &text)) {
        QString s = QString::fromStdString(text);
        q.descending = s.startsWith('-');
        if (q.descending) s = s.mid(1);
        if (s == "name")
            q.order = TagQuery::Order::Name;
        else if (s == "station")
            q.order = TagQuery::Order::Station;
        else if (s == "quality")
            q.order = TagQuery::Order::Quality;
        else if (s == "age")
            q.order = TagQuery::Order::Age;
        else {
            *error = "sort must be name, station, quality or age (-age: the other way)";
            return false;
        }
    }
    *query = q;
    return true;
}

bool Matches(const TagView &view, const TagQuery &query) {
    if (query.station && view.state.station != query.station) return false;
    if (!query.names.isEmpty() && !query.names.contains(view.name)) return false;
    if (query.words.isEmpty()) return true;
    const QString hay = Haystack(view);
    for (const QString &w : query.words)
        if (!hay.contains(w)) return false;
    return true;
}

QJsonObject TagsAnswer(const QVector<TagView> &all, const TagQuery &query, int64_t nowMs) {
    std::vector<int> hits;
    hits.reserve(static_cast<size_t>(all.size()));
    for (int i = 0; i < all.size(); ++i)
        if (Matches(all[i], query)) hits.push_back(i);
    const auto byName = [&](int a, int b) {
        const TagView &x = all[a], &y = all[b];
        if (x.state.station != y.state.station && query.order == TagQuery::Order::Station)
            return x.state.station < y.state.station;
        return NaturalCompare(x.name, y.name) < 0;
    };
    const auto age = [&](const TagView &v) {
        return v.state.goodAtMs ? nowMs - v.state.goodAtMs : INT64_MAX;
    };
    std::stable_sort(hits.begin(), hits.end(), [&](int a, int b) {
        const TagView &x = all[a], &y = all[b];
        bool less, more;
        switch (query.order) {
        case TagQuery::Order::Quality:
            less = QualityRank(x.state.quality) < QualityRank(y.state.quality);
            more = QualityRank(x.state.quality) > QualityRank(y.state.quality);
            break;
        case TagQuery::Order::Age:
            less = age(x) < age(y);
            more = age(x) > age(y);
            break;
        default:
            less = byName(a, b);
            more = byName(b, a);
            break;
        }
        if (query.descending) std::swap(less, more);
        if (less || more) return less;
        return byName(a, b);
    });
    QJsonArray tags;
    const int from = std::min(query.offset, static_cast<int>(hits.size()));
    const int to = query.limit < 0 ? static_cast<int>(hits.size())
                                   : std::min(static_cast<int>(hits.size()), from + query.limit);
    for (int i = from; i < to; ++i)
        tags.append(Board::TagJson(all[hits[static_cast<size_t>(i)]], nowMs));
    QJsonObject o;
    o["tags"] = tags;
    o["total"] = all.size();
    o["matched"] = static_cast<int>(hits.size());
    o["offset"] = from;
    o["limit"] = query.limit;
    return o;
}

std::string FilterEvents(const std::string &text, const QSet<QString> &names) {
    static const std::string kTag = "event: tag\n";
    static const std::string kName = "\"name\":\"";
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\n\n", pos);
        end = end == std::string::npos ? text.size() : end + 2;
        const std::string_view event(text.data() + pos, end - pos);
        bool keep = true;
        if (event.compare(0, kTag.size(), kTag) == 0) {
            // The data is a compact JSON object with one "name" key at its
            // top (a string's quotes inside values are escaped).
            keep = false;
            const size_t at = event.find(kName);
            if (at != std::string_view::npos) {
                size_t i = at + kName.size(), close = i;
                while (close < event.size() && event[close] != '"')
                    close += event[close] == '\\' ? 2 : 1;
                const QByteArray quoted = "[\"" + QByteArray(event.data() + i, int(close - i)) + "\"]";
                const QJsonArray a = QJsonDocument::fromJson(quoted).array();
                keep = !a.isEmpty() && names.contains(a.at(0).toString());
            }
        }
        if (keep) out.append(event);
        pos = end;
    }
    return out;
}

} // namespace fbgate
