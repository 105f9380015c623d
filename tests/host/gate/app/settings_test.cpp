// The settings table drives the file, the command line, --help and the
// doc: every row's key and option take its range's ends and refuse what
// lies past them, and docs/FBGATE.md holds the table as the code makes it.
#include "host/gate/app/config.h"
#include "host/gate/app/settings.h"
#include "tests/host/gate/rig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace fbgate;

namespace {

// A file that sets the row's key to v and serves something.
QByteArray FileWith(const NumberSetting &s, qint64 v) {
    QJsonObject root{{"modbus", QJsonObject()}};
    QJsonObject poll{{"tags", QJsonArray{"D0"}}};
    const QString key = s.key;
    if (key == "poll[].interval_ms") {
        poll["interval_ms"] = v;
    } else if (!key.contains('.')) {
        root[key] = v;
    } else {
        const QString section = key.section('.', 0, 0), field = key.section('.', 1);
        QJsonObject o = root[section].toObject();
        if (section == "mqtt") o["host"] = "broker";
        if (section == "history") o["file"] = "history.db";
        o[field] = v;
        root[section] = o;
    }
    root["poll"] = QJsonArray{poll};
    return QJsonDocument(root).toJson();
}

int Value(const NumberSetting &s, const GateConfig &c) {
    return s.get ? s.get(c) : c.gate.groups.value(0).intervalMs;
}

TEST(GateSettings, EveryRowTakesItsRangeInTheFileAndOnTheCommandLine) {
    QTemporaryDir dir;
    for (const NumberSetting &s : NumberSettings()) {
        SCOPED_TRACE(s.key);
        for (const qint64 v : {static_cast<qint64>(s.lo), static_cast<qint64>(s.hi),
                               static_cast<qint64>(s.lo) - 1, static_cast<qint64>(s.hi) + 1}) {
            const bool inRange = v >= s.lo && v <= s.hi;
            GateConfig fromFile;
            QStringList errors;
            const QString path = gatetest::WriteFile(dir, "settings.json", FileWith(s, v));
            EXPECT_EQ(LoadConfig(path, &fromFile, &errors), inRange)
                << v << ": " << errors.join("; ").toStdString();
            if (inRange) {
                EXPECT_EQ(Value(s, fromFile), v);
            } else if (!errors.isEmpty()) {
                EXPECT_TRUE(errors.first().contains(QString("from %1 to %2").arg(s.lo).arg(s.hi)))
                    << errors.first().toStdString();
            }
            if (!s.option) continue;
            GateConfig fromArgs;
            GateMode mode;
            QString config, error;
            const QStringList args{QString("--%1").arg(s.option), QString::number(v), "D0"};
            EXPECT_EQ(ParseCommandLine(args, &fromArgs, &mode, &config, &error), inRange)
                << args.join(' ').toStdString() << ": " << error.toStdString();
            if (inRange) {
                EXPECT_EQ(Value(s, fromArgs), v) << args.join(' ').toStdString();
            }
        }
    }
}

TEST(GateSettings, DefaultsAreTheRoomsOwnAndHelpShowsThem) {
    GateConfig c;
    GateMode mode;
    QString config, error;
    ASSERT_TRUE(ParseCommandLine({"D0"}, &c, &mode, &config, &error)) << error.toStdString();
    const QString help = GateUsage();
    for (const NumberSetting &s : NumberSettings()) {
        SCOPED_TRACE(s.key);
        if (!s.defaultText) {
            EXPECT_EQ(QString::number(Value(s, c)), DefaultText(s));
        }
        if (s.option && QString(s.option) != "baud" && QString(s.option) != "data-bits" &&
            QString(s.option) != "stop-bits") {
            EXPECT_TRUE(help.contains(QString("--%1 %2").arg(s.option, s.value)));
            EXPECT_TRUE(
                help.contains(QString("(%1 to %2, default %3)").arg(s.lo).arg(s.hi).arg(DefaultText(s))));
        }
    }
    for (const QString &line : OptionsHelp().split('\n'))
        EXPECT_LE(line.size(), 79) << line.toStdString();
}

TEST(GateSettings, TheDocHoldsTheTable) {
    QFile f(QString(FATEKFB_SOURCE_DIR) + "/docs/FBGATE.md");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString doc = QString::fromUtf8(f.readAll());
    const QString table = DocTable();
    const int at = doc.indexOf(table.section('\n', 0, 0));
    ASSERT_GE(at, 0) << "docs/FBGATE.md has no settings table; it should read:\n" << table.toStdString();
    const int end = doc.indexOf("\n\n", at);
    EXPECT_EQ(doc.mid(at, end - at + 1).toStdString(), table.toStdString());
}

} // namespace
