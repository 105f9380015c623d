// The tag query of GET /api/tags and the events filter of /api/events, in
// the process: search words, station, names, orders, pages, and which
// events a stream of some names carries.
#include "host/gate/web/tag_query.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace fbgate;

namespace {

TagView View(const QString &text, Quality q, int64_t goodMs) {
    TagView v;
    QString error;
    EXPECT_TRUE(fbhost::ParseTypedTag(text, &v.state.tag, &error)) << error.toStdString();
    v.state.station = v.state.tag.station ? v.state.tag.station : 1;
    v.state.values.fill(0, v.state.tag.count);
    v.name = v.state.tag.text;
    v.state.quality = q;
    v.state.goodAtMs = goodMs;
    return v;
}

QVector<TagView> Plant() {
    return {View("D10@2", Quality::Good, 900),     View("D2@2", Quality::Stale, 500),
            View("D1@10", Quality::LinkDown, 100), View("D300@1/f32", Quality::Good, 950),
            View("M0:8@3", Quality::Refused, 0),   View("D1@2", Quality::Never, 0)};
}

QStringList Names(const QJsonObject &answer) {
    QStringList out;
    for (const QJsonValue &t : answer["tags"].toArray())
        out << t.toObject()["name"].toString();
    return out;
}

QJsonObject Ask(const std::multimap<std::string, std::string> &params) {
    TagQuery q;
    QString error;
    EXPECT_TRUE(ParseTagQuery(params, &q, &error)) << error.toStdString();
    return TagsAnswer(Plant(), q, 1000);
}

TEST(TagQuery, SearchesNamesStationsTypesAndOrdersAsPeopleCount) {
    // Names in natural order: D1 before D2 before D10, @2 before @10.
    EXPECT_EQ(Names(Ask({})), QStringList({"D1@2", "D1@10", "D2@2", "D10@2", "D300@1/f32", "M0:8@3"}));
    EXPECT_EQ(Names(Ask({{"q", "@2"}})), QStringList({"D1@2", "D2@2", "D10@2"}));
    EXPECT_EQ(Names(Ask({{"q", "F32"}})), QStringList({"D300@1/f32"}));
    EXPECT_EQ(Names(Ask({{"q", "d1 @10"}})), QStringList({"D1@10"}));
    EXPECT_EQ(Names(Ask({{"station", "2"}, {"q", "d1"}})), QStringList({"D1@2", "D10@2"}));
    EXPECT_EQ(Names(Ask({{"names", "M0:8@3,D2@2,nothing"}})), QStringList({"D2@2", "M0:8@3"}));
    // Worst quality first; oldest first (never read counts as oldest).
    EXPECT_EQ(Names(Ask({{"sort", "-quality"}})),
              QStringList({"D1@10", "M0:8@3", "D1@2", "D2@2", "D10@2", "D300@1/f32"}));
    EXPECT_EQ(Names(Ask({{"sort", "-age"}})),
              QStringList({"D1@2", "M0:8@3", "D1@10", "D2@2", "D10@2", "D300@1/f32"}));
    EXPECT_EQ(Names(Ask({{"sort", "station"}})),
              QStringList({"D300@1/f32", "D1@2", "D2@2", "D10@2", "M0:8@3", "D1@10"}));
}

TEST(TagQuery, PagesCountWhatMatched) {
    const QJsonObject a = Ask({{"q", "d"}, {"offset", "1"}, {"limit", "2"}});
    EXPECT_EQ(Names(a), QStringList({"D1@10", "D2@2"}));
    EXPECT_EQ(a["matched"].toInt(), 5);
    EXPECT_EQ(a["total"].toInt(), 6);
    EXPECT_EQ(a["offset"].toInt(), 1);
    EXPECT_EQ(Names(Ask({{"offset", "9"}})), QStringList());
}

TEST(TagQuery, RefusesWhatItCannotRead) {
    for (const auto &p : std::vector<std::pair<std::string, std::string>>{
             {"limit", "-1"}, {"offset", "x"}, {"station", "256"}, {"sort", "value"}}) {
        TagQuery q;
        QString error;
        EXPECT_FALSE(ParseTagQuery({{p.first, p.second}}, &q, &error)) << p.first;
        EXPECT_TRUE(error.contains(QString::fromStdString(p.first))) << error.toStdString();
    }
}

TEST(TagQuery, AStreamOfSomeNamesCarriesTheirEventsAndEveryStation) {
    const std::string text =
        "event: tag\ndata: {\"area\":\"D\",\"name\":\"D1@2\",\"names\":[\"D1\"]}\n\n"
        "event: station\ndata: {\"station\":2}\n\n"
        "event: tag\ndata: {\"area\":\"D\",\"name\":\"D10@2\",\"names\":[\"D10\"]}\n\n"
        "event: tag\ndata: {\"name\":\"S\\\"q\\\\\",\"unit\":\"\\\"name\\\":\\\"D1@2\"}\n\n";
    const std::string kept = FilterEvents(text, ParseNames("D1@2,S\"q\\"));
    EXPECT_EQ(kept, "event: tag\ndata: {\"area\":\"D\",\"name\":\"D1@2\",\"names\":[\"D1\"]}\n\n"
                    "event: station\ndata: {\"station\":2}\n\n"
                    "event: tag\ndata: {\"name\":\"S\\\"q\\\\\",\"unit\":\"\\\"name\\\":\\\"D1@2\"}\n\n");
    EXPECT_EQ(FilterEvents(text, ParseNames("D7@1")), "event: station\ndata: {\"station\":2}\n\n");
}

} // namespace
