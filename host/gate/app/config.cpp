#include "host/gate/app/config.h"

#include "host/gate/app/settings.h"
#include "host/gate/core/gateway.h"
#include "host/gate/modbus/modbus_diagnostics.h"
#include "protocol/areas.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cmath>

namespace fbgate {
namespace {

using fbhost::kFatekPort;
using fbhost::ParseParity;
using fbhost::Tag;

// The default ports are the rooms' own.
const uint16_t kModbusPort = ModbusSettings().port;
const uint16_t kMqttPort = MqttSettings().port;

// "[ADDR:]PORT" for a listening socket.
bool ParseListen(const QString &text, QString *host, uint16_t *port) {
    if (!text.contains(':')) {
        int p;
        if (!fbhost::ParseBoundedInt(text, 0, 65535, &p)) return false;
        *port = static_cast<uint16_t>(p);
        return true;
    }
    if (text.endsWith(":0")) {
        *host = text.left(text.size() - 2);
        if (host->startsWith('[') && host->endsWith(']')) *host = host->mid(1, host->size() - 2);
        *port = 0;
        return !host->isEmpty();
    }
    return fbhost::ParseHostPort(text, kModbusPort, host, port);
}

// A JSON line scanner over text Qt has already found valid.
class LineScanner {
public:
    explicit LineScanner(const QByteArray &text) : s_(text) {}
    QHash<QString, int> Run() {
        Value("");
        return lines_;
    }
    // Keys an object holds twice: the path and the lines of both.
    struct Duplicate {
        QString path;
        int first, again;
    };
    const QList<Duplicate> &Duplicates() const { return duplicates_; }

private:
    void Space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            if (s_[pos_] == '\n') ++line_;
            ++pos_;
        }
    }
    QString String() {
        const int start = ++pos_; // after the quote
        while (pos_ < s_.size() && s_[pos_] != '"')
            pos_ += s_[pos_] == '\\' ? 2 : 1;
        const QByteArray raw = s_.mid(start, pos_ - start);
        ++pos_;
        // Keys with escapes are rare; let Qt decode them.
        const QJsonDocument d = QJsonDocument::fromJson("[\"" + raw + "\"]");
        return d.array().at(0).toString();
    }
    void Mark(const QString &path) {
        if (!lines_.contains(path)) lines_.insert(path, line_);
    }
    void Value(const QString &path) {
        Space();
        Mark(path);
        if (pos_ >= s_.size()) return;
        const char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            QHash<QString, int> seen;
            for (;;) {
                Space();
                if (pos_ >= s_.size() || s_[pos_] == '}') break;
                if (s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                const QString key = String();
                const QString child = path.isEmpty() ? key : path + "." + key;
                if (seen.contains(key))
                    duplicates_.append(Duplicate{child, seen.value(key), line_});
                else
                    seen.insert(key, line_);
                Mark(child);
                Space();
                ++pos_; // ':'
                Value(child);
            }
            ++pos_;
        } else if (c == '[') {
            ++pos_;
            for (int i = 0;; ++i) {
                Space();
                if (pos_ >= s_.size() || s_[pos_] == ']') break;
                if (s_[pos_] == ',') {
                    ++pos_;
                    --i;
                    continue;
                }
                Value(QString("%1[%2]").arg(path).arg(i));
            }
            ++pos_;
        } else if (c == '"') {
            String();
        } else {
            // A literal; on text that is not JSON at all, at least one byte,
            // so that the scan always ends.
            const int start = pos_;
            while (pos_ < s_.size() && !QByteArray(",]} \t\r\n").contains(s_[pos_]))
                ++pos_;
            if (pos_ == start) ++pos_;
        }
    }

    const QByteArray &s_;
    int pos_ = 0;
    int line_ = 1;
    QHash<QString, int> lines_;
    QList<Duplicate> duplicates_;
};

// Reads a file's fields, collecting errors with their line.
class Reader {
public:
    Reader(const QString &file, const QHash<QString, int> &lines, QStringList *errors)
        : file_(file), lines_(lines), errors_(errors) {}

    void Error(const QString &path, const QString &what) {
        QString p = path;
        while (!lines_.contains(p) && !p.isEmpty()) {
            const int cut = std::max(p.lastIndexOf('.'), p.lastIndexOf('['));
            p = cut > 0 ? p.left(cut) : QString();
        }
        errors_->append(QString("%1:%2: %3: %4")
                            .arg(file_)
                            .arg(lines_.value(p, 1))
                            .arg(path.isEmpty() ? "(file)" : path, what));
    }
    // Unknown fields are errors: a misspelt field must not be ignored.
    void Known(const QJsonObject &o, const QString &path, const QStringList &fields) {
        for (const QString &k : o.keys())
            if (!fields.contains(k))
                Error(Join(path, k), QString("unknown field (known: %1)").arg(fields.join(", ")));
    }
    // Not an error: something the user may want to know.
    void Note(const QString &path, const QString &what, QStringList *notes) {
        notes->append(QString("%1:%2: %3: note: %4").arg(file_).arg(lines_.value(path, 1)).arg(path, what));
    }
    void ErrorAt(int line, const QString &path, const QString &what) {
        errors_->append(QString("%1:%2: %3: %4").arg(file_).arg(line).arg(path, what));
    }
    static QString Join(const QString &path, const QString &key) {
        return path.isEmpty() ? key : path + "." + key;
    }

    bool Int(const QJsonObject &o, const QString &path, const QString &key, int lo, int hi, int *out) {
        if (!o.contains(key)) return false;
        const QJsonValue v = o[key];
        const double d = v.toDouble();
        if (!v.isDouble() || d != static_cast<double>(static_cast<qint64>(d)) || d < lo || d > hi) {
            Error(Join(path, key), QString("must be a whole number from %1 to %2").arg(lo).arg(hi));
            return false;
        }
        *out = static_cast<int>(d);
        return true;
    }
    bool Number(const QJsonObject &o, const QString &path, const QString &key, double lo, double hi,
                double *out) {
        if (!o.contains(key)) return false;
        const QJsonValue v = o[key];
        if (!v.isDouble() || !(v.toDouble() >= lo && v.toDouble() <= hi)) {
            Error(Join(path, key), QString("must be a number from %1 to %2").arg(lo).arg(hi, 0, 'f', 0));
            return false;
        }
        *out = v.toDouble();
        return true;
    }
    bool Str(const QJsonObject &o, const QString &path, const QString &key, QString *out) {
        if (!o.contains(key)) return false;
        if (!o[key].isString() || o[key].toString().isEmpty()) {
            Error(Join(path, key), "must be a non-empty text");
            return false;
        }
        *out = o[key].toString();
        return true;
    }
    bool Bool(const QJsonObject &o, const QString &path, const QString &key, bool *out) {
        if (!o.contains(key)) return false;
        if (!o[key].isBool()) {
            Error(Join(path, key), "must be true or false");
            return false;
        }
        *out = o[key].toBool();
        return true;
    }
    bool Object(const QJsonObject &o, const QString &path, const QString &key, QJsonObject *out) {
        if (!o.contains(key)) return false;
        if (!o[key].isObject()) {
            Error(Join(path, key), "must be an object { ... }");
            return false;
        }
        *out = o[key].toObject();
        return true;
    }
    bool Array(const QJsonObject &o, const QString &path, const QString &key, QJsonArray *out) {
        if (!o.contains(key)) return false;
        if (!o[key].isArray()) {
            Error(Join(path, key), "must be an array [ ... ]");
            return false;
        }
        *out = o[key].toArray();
        return true;
    }

    // A field of the settings table (settings.h), by its key.
    bool Setting(const QJsonObject &o, const char *key, GateConfig *c) {
        const NumberSetting &s = SettingOf(key);
        const QString full = key;
        const int dot = full.lastIndexOf('.');
        int v = 0;
        if (!Int(o, dot < 0 ? QString() : full.left(dot), full.mid(dot + 1), s.lo, s.hi, &v)) return false;
        s.set(*c, v);
        return true;
    }

private:
    QString file_;
    const QHash<QString, int> &lines_;
    QStringList *errors_;
};

void ReadLink(Reader &r, const QJsonObject &o, GateConfig *c) {
    const QString p = "link";
    r.Known(o, p,
            {"type", "address", "device", "baud", "parity", "data_bits", "stop_bits", "timeout_ms", "retries",
             "max_units", "station", "echo"});
    QString type = "sim";
    r.Str(o, p, "type", &type);
    LinkConfig &l = c->link;
    if (type == "sim") {
        l.kind = LinkKind::Sim;
    } else if (type == "tcp" || type == "udp") {
        l.kind = type == "tcp" ? LinkKind::Tcp : LinkKind::Udp;
        QString address;
        if (!r.Str(o, p, "address", &address))
            r.Error(p, QString("a %1 link needs \"address\": \"HOST[:PORT]\"").arg(type));
        else if (!fbhost::ParseHostPort(address, kFatekPort, &l.host, &l.port))
            r.Error(p + ".address", "must be HOST[:PORT] with a port from 1 to 65535");
    } else if (type == "serial") {
        l.kind = LinkKind::Serial;
        if (!r.Str(o, p, "device", &l.serial.device))
            r.Error(p, "a serial link needs \"device\", e.g. \"/dev/ttyUSB0\"");
    } else {
        r.Error(p + ".type", QString("\"%1\" is not sim, serial, tcp or udp").arg(type));
    }
    r.Setting(o, "link.baud", c);
    QString parity;
    if (r.Str(o, p, "parity", &parity) && !ParseParity(parity, &l.serial.parity))
        r.Error(p + ".parity", "must be none, even or odd");
    for (const char *key : {"link.data_bits", "link.stop_bits", "link.timeout_ms", "link.retries",
                            "link.max_units", "link.station"})
        r.Setting(o, key, c);
    r.Bool(o, p, "echo", &l.echo);
}

// A tag: its text ("D100:2/f32"), or an object with the text and how its
// values are scaled, named and published.
bool ReadTag(Reader &r, const QJsonValue &v, const QString &tp, Tag *t) {
    QString error;
    if (v.isString()) {
        if (fbhost::ParseTypedTag(v.toString(), t, &error)) return true;
        r.Error(tp, error);
        return false;
    }
    if (!v.isObject()) {
        r.Error(tp,
                "must be a tag text such as \"D100:4\" or an object {\"tag\": \"D100/s16\", \"scale\": 0.1}");
        return false;
    }
    const QJsonObject o = v.toObject();
    r.Known(o, tp, {"tag", "scale", "offset", "unit", "deadband"});
    QString text;
    if (!r.Str(o, tp, "tag", &text)) {
        if (!o.contains("tag")) r.Error(tp, "needs \"tag\", e.g. \"D100/s16\"");
        return false;
    }
    if (!fbhost::ParseTypedTag(text, t, &error)) {
        r.Error(tp + ".tag", error);
        return false;
    }
    bool ok = true;
    const auto number = [&](const QString &key, double *out) {
        if (!o.contains(key)) return;
        const double d = o[key].toDouble(NAN);
        if (!o[key].isDouble() || !std::isfinite(d)) {
            r.Error(Reader::Join(tp, key), "must be a number");
            ok = false;
            return;
        }
        *out = d;
    };
    number("scale", &t->type.scale);
    number("offset", &t->type.offset);
    number("deadband", &t->type.deadband);
    r.Str(o, tp, "unit", &t->type.unit);
    const bool numeric = t->type.kind != fbhost::ValueKind::Str && t->type.kind != fbhost::ValueKind::Bit &&
                         t->type.kind != fbhost::ValueKind::Bool;
    if (t->type.scale == 0) {
        r.Error(tp + ".scale", "must not be 0");
        ok = false;
    }
    if (t->type.deadband < 0) {
        r.Error(tp + ".deadband", "must be 0 or more");
        ok = false;
    }
    if (!numeric && (o.contains("scale") || o.contains("offset") || o.contains("deadband"))) {
        r.Error(tp, "scale, offset and deadband apply to numbers, not to bits, points or strings");
        ok = false;
    }
    return ok;
}

// The same tag twice is an error; tags that overlap are allowed (the
// driver reads what they share once) and noted.
void CheckTags(Reader &r, const QVector<std::pair<QString, Tag>> &tags, GateConfig *c) {
    const auto station = [&](const Tag &t) { return t.station ? t.station : c->gate.defaultStation; };
    for (int i = 0; i < tags.size(); ++i) {
        const Tag &a = tags[i].second;
        for (int j = 0; j < i; ++j) {
            const Tag &b = tags[j].second;
            if (station(a) != station(b) || a.area != b.area) continue;
            // Bits of one register, or one register read as two types,
            // are different tags.
            if (a.first == b.first && a.count == b.count && fbhost::TypeSuffix(a) == fbhost::TypeSuffix(b)) {
                r.Error(tags[i].first, QString("%1 is listed twice (also %2)").arg(a.text, tags[j].first));
                break;
            }
            if (a.first < b.first + b.count && b.first < a.first + a.count) {
                r.Note(tags[i].first,
                       QString("%1 overlaps %2 (%3); both are polled").arg(a.text, b.text, tags[j].first),
                       &c->notes);
                break;
            }
        }
    }
}

void ReadPoll(Reader &r, const QJsonArray &groups, GateConfig *c) {
    QVector<std::pair<QString, Tag>> all;
    for (int g = 0; g < groups.size(); ++g) {
        const QString p = QString("poll[%1]").arg(g);
        if (!groups[g].isObject()) {
            r.Error(p, "must be an object {\"interval_ms\": N, \"tags\": [...]}");
            continue;
        }
        const QJsonObject o = groups[g].toObject();
        r.Known(o, p, {"interval_ms", "tags", "deadband"});
        PollGroup group;
        const NumberSetting &interval = SettingOf("poll[].interval_ms");
        r.Int(o, p, "interval_ms", interval.lo, interval.hi, &group.intervalMs);
        r.Number(o, p, "deadband", 0, 4294967295.0, &group.deadband);
        QJsonArray tags;
        if (!r.Array(o, p, "tags", &tags)) {
            if (!o.contains("tags")) r.Error(p, "needs \"tags\": [\"D0:4\", ...]");
            continue;
        }
        for (int i = 0; i < tags.size(); ++i) {
            Tag t;
            const QString tp = QString("%1.tags[%2]").arg(p).arg(i);
            if (ReadTag(r, tags[i], tp, &t)) {
                group.tags.append(t);
                all.append({tp, t});
            }
        }
        c->gate.groups.append(group);
    }
    CheckTags(r, all, c);
}

void ReadRanges(Reader &r, const QJsonArray &list, const QString &p, Space space, Mapping *mapping) {
    for (int i = 0; i < list.size(); ++i) {
        const QString ep = QString("%1[%2]").arg(p).arg(i);
        if (!list[i].isObject()) {
            r.Error(ep, "must be an object {\"address\": N, \"element\": \"D100\", \"count\": N}");
            continue;
        }
        const QJsonObject o = list[i].toObject();
        r.Known(o, ep, {"address", "element", "count", "writable"});
        MapRange range;
        range.space = space;
        QString element;
        int count = 1;
        const bool hasAddress = r.Int(o, ep, "address", 0, 65535, &range.address);
        const bool hasElement = r.Str(o, ep, "element", &element);
        r.Int(o, ep, "count", 1, 65536, &count);
        r.Bool(o, ep, "writable", &range.writable);
        if (!o.contains("address")) r.Error(ep, "needs \"address\" (0-based: register 40001 is address 0)");
        if (!o.contains("element")) r.Error(ep, "needs \"element\", the first PLC element, e.g. \"D100\"");
        if (!hasAddress || !hasElement) continue;
        Tag t;
        QString error;
        if (!fbhost::ParseTag(element, &t, &error) || t.count != 1 || t.station != 0) {
            r.Error(ep + ".element",
                    error.isEmpty() ? "one element without :COUNT or @STATION, e.g. \"D100\"" : error);
            continue;
        }
        if ((space == Space::Bits) != fbhost::IsPointArea(t.area)) {
            r.Error(ep + ".element", space == Space::Bits ? "coils map points (X Y M S T C)"
                                                          : "registers map R D F RT RC DRC");
            continue;
        }
        range.area = t.area;
        range.first = t.first;
        range.count = count * range.UnitsPerElement();
        if (t.first + count - 1 > fbhost::LastElement(t.area)) {
            r.Error(ep + ".count",
                    QString("runs past %1%2").arg(fbhost::AreaName(t.area)).arg(fbhost::LastElement(t.area)));
            continue;
        }
        if (!fbhost::InOneRegion(t.area, t.first, count, &error)) {
            r.Error(ep + ".count", error);
            continue;
        }
        if (!WritableArea(range.area)) {
            if (o.contains("writable") && range.writable)
                r.Error(ep + ".writable", "X, T and C points cannot be written over the link");
            range.writable = false;
        }
        if (space == Space::Registers && range.address < kDiagnosticsEnd && range.End() > kDiagnosticsFirst) {
            r.Error(ep, QString("register addresses %1 to %2 are the gateway's diagnostics (input registers)")
                            .arg(kDiagnosticsFirst)
                            .arg(kDiagnosticsEnd - 1));
            continue;
        }
        if (!mapping->Add(range, &error)) r.Error(ep, error);
    }
}

void ReadModbus(Reader &r, const QJsonObject &o, GateConfig *c) {
    const QString p = "modbus";
    r.Known(o, p,
            {"listen", "units", "default_mapping", "coils", "registers", "max_clients", "idle_timeout_s",
             "displace_idle_s", "frame_timeout_ms"});
    c->modbus = true;
    ModbusSettings &m = c->modbusSettings;
    QString listen;
    if (r.Str(o, p, "listen", &listen) && !ParseListen(listen, &m.host, &m.port))
        r.Error(p + ".listen", "must be [ADDRESS:]PORT, e.g. \"0.0.0.0:502\"");
    QJsonObject units;
    if (r.Object(o, p, "units", &units)) {
        for (const QString &k : units.keys()) {
            int unit, station;
            if (!fbhost::ParseBoundedInt(k, 0, 255, &unit)) {
                r.Error(p + ".units." + k, "the key must be a unit id from 0 to 255");
                continue;
            }
            if (r.Int(units, p + ".units", k, fatek::kFirstAnsweringStation, fatek::kLastAnsweringStation,
                      &station))
                m.units.insert(unit, station);
        }
    }
    bool defaults = true;
    r.Bool(o, p, "default_mapping", &defaults);
    if (!defaults) c->mapping.ClearBuiltIn();
    QJsonArray list;
    if (r.Array(o, p, "coils", &list)) ReadRanges(r, list, p + ".coils", Space::Bits, &c->mapping);
    if (r.Array(o, p, "registers", &list))
        ReadRanges(r, list, p + ".registers", Space::Registers, &c->mapping);
    for (const char *key :
         {"modbus.max_clients", "modbus.idle_timeout_s", "modbus.displace_idle_s", "modbus.frame_timeout_ms"})
        r.Setting(o, key, c);
}

// A Sparkplug id: a topic level of its own.
bool SparkplugId(const QString &s) {
    return !s.isEmpty() && !s.contains('/') && !s.contains('+') && !s.contains('#');
}

void ReadMqttFormat(Reader &r, const QJsonObject &o, const QString &p, MqttSettings *m) {
    QString format = "plain";
    r.Str(o, p, "format", &format);
    if (format == "plain")
        m->format = MqttSettings::Format::Plain;
    else if (format == "json")
        m->format = MqttSettings::Format::Json;
    else if (format == "sparkplug")
        m->format = MqttSettings::Format::Sparkplug;
    else
        r.Error(p + ".format", QString("\"%1\" is not plain, json or sparkplug").arg(format));
    r.Bool(o, p, "per_element", &m->perElement);
    const bool sparkplug = m->format == MqttSettings::Format::Sparkplug;
    for (const char *key : {"group_id", "edge_node_id", "primary_host"}) {
        QString v;
        if (!r.Str(o, p, key, &v)) continue;
        if (!sparkplug) {
            r.Error(Reader::Join(p, key), "applies to \"format\": \"sparkplug\" only");
        } else if (!SparkplugId(v)) {
            r.Error(Reader::Join(p, key), "must not be empty nor hold / + #");
        }
        (key[0] == 'g' ? m->groupId : key[0] == 'e' ? m->edgeNodeId : m->primaryHost) = v;
    }
    if (sparkplug && (m->groupId.isEmpty() || m->edgeNodeId.isEmpty()))
        r.Error(p, "Sparkplug needs \"group_id\" and \"edge_node_id\"");
    if (sparkplug && o.contains("per_element"))
        r.Error(p + ".per_element", "Sparkplug has a metric per value");
    QString uint32Field;
    if (r.Str(o, p, "sparkplug_uint32", &uint32Field)) {
        if (!sparkplug)
            r.Error(p + ".sparkplug_uint32", "applies to \"format\": \"sparkplug\" only");
        else if (uint32Field != "int_value" && uint32Field != "long_value")
            r.Error(p + ".sparkplug_uint32", "must be \"int_value\" (Sparkplug 3.0) or \"long_value\"");
        m->sparkplugUInt32InLong = uint32Field == "long_value";
    }
}

void ReadMqtt(Reader &r, const QJsonObject &o, GateConfig *c) {
    const QString p = "mqtt";
    r.Known(o, p, {"host",         "port",
                   "client_id",    "prefix",
                   "user",         "password_file",
                   "password_env", "keepalive_s",
                   "republish_s",  "max_payload",
                   "ca_file",      "cert_file",
                   "key_file",     "allow_plain_password",
                   "format",       "per_element",
                   "group_id",     "edge_node_id",
                   "primary_host", "backlog",
                   "spill",        "sparkplug_uint32"});
    c->mqtt = true;
    MqttSettings &m = c->mqttSettings;
    if (!r.Str(o, p, "host", &m.host) && !o.contains("host")) r.Error(p, "needs \"host\", the broker");
    r.Setting(o, "mqtt.port", c);
    r.Str(o, p, "client_id", &m.clientId);
    if (r.Str(o, p, "prefix", &m.prefix) && !PrefixProblem(m.prefix).isEmpty())
        r.Error(p + ".prefix", PrefixProblem(m.prefix));
    r.Str(o, p, "user", &m.user);
    QString file, env;
    const bool hasFile = r.Str(o, p, "password_file", &file);
    const bool hasEnv = r.Str(o, p, "password_env", &env);
    if (hasFile && hasEnv) r.Error(p, "give only one of password_file and password_env");
    if ((hasFile || hasEnv) && m.user.isEmpty()) r.Error(p, "a password needs \"user\"");
    if (hasFile) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            r.Error(p + ".password_file", QString("cannot read %1: %2").arg(file, f.errorString()));
        else
            m.password = QString::fromUtf8(f.readLine()).trimmed();
    }
    if (hasEnv) {
        const QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        if (!e.contains(env))
            r.Error(p + ".password_env", QString("the environment has no %1").arg(env));
        else
            m.password = e.value(env);
    }
    for (const char *key :
         {"mqtt.keepalive_s", "mqtt.republish_s", "mqtt.max_payload", "mqtt.backlog", "mqtt.spill"})
        r.Setting(o, key, c);
    const auto readable = [&](const QString &key, QString *out) {
        if (r.Str(o, p, key, out) && !QFile(*out).open(QIODevice::ReadOnly))
            r.Error(p + "." + key, QString("cannot read %1").arg(*out));
    };
    readable("ca_file", &m.caFile);
    readable("cert_file", &m.certFile);
    readable("key_file", &m.keyFile);
    if (m.certFile.isEmpty() != m.keyFile.isEmpty()) r.Error(p, "cert_file and key_file go together");
    if (!m.certFile.isEmpty() && m.caFile.isEmpty()) r.Error(p, "a client certificate needs ca_file (TLS)");
    r.Bool(o, p, "allow_plain_password", &m.allowPlainPassword);
    if (!m.user.isEmpty() && m.caFile.isEmpty() && !m.allowPlainPassword)
        r.Error(p + ".user",
                "a user and password go only over TLS: give ca_file, or \"allow_plain_password\": true");
    ReadMqttFormat(r, o, p, &m);
}

void ReadHttp(Reader &r, const QJsonObject &o, GateConfig *c) {
    const QString p = "http";
    r.Known(o, p, {"listen", "write_token_file", "hosts", "tokens"});
    c->http = true;
    HttpSettings &h = c->httpSettings;
    QString listen;
    uint16_t port = static_cast<uint16_t>(h.port);
    if (r.Str(o, p, "listen", &listen) && !ParseListen(listen, &h.host, &port))
        r.Error(p + ".listen", "must be [ADDRESS:]PORT, e.g. \"0.0.0.0:8080\"");
    h.port = port;
    QJsonArray hosts;
    if (r.Array(o, p, "hosts", &hosts)) {
        for (int i = 0; i < hosts.size(); ++i) {
            const QString name = hosts[i].toString();
            if (!hosts[i].isString() || name.isEmpty() || name.contains('/') || name.contains(' '))
                r.Error(QString("%1.hosts[%2]").arg(p).arg(i),
                        "must be a host name, e.g. \"gate.plant.example\"");
            else
                h.hosts << name;
        }
    }
    // Named tokens: NAME: FILE (read-write) or NAME: {"file": FILE,
    // "access": "read-write" or "read-only"}; the token is the file's first line.
    QJsonObject tokens;
    if (r.Object(o, p, "tokens", &tokens)) {
        static const QRegularExpression goodName("^[A-Za-z0-9_.-]{1,32}$");
        for (const QString &name : tokens.keys()) {
            const QString at = p + ".tokens." + name;
            HttpToken t;
            t.name = name;
            QString access = "read-write";
            const QJsonValue v = tokens.value(name);
            if (!goodName.match(name).hasMatch()) {
                r.Error(at, "a token's name is 1 to 32 letters, digits, '_', '.' or '-'");
                continue;
            }
            if (v.isString()) {
                t.file = v.toString();
            } else if (v.isObject()) {
                const QJsonObject entry = v.toObject();
                r.Known(entry, at, {"file", "access"});
                r.Str(entry, at, "file", &t.file);
                r.Str(entry, at, "access", &access);
                if (access != "read-write" && access != "read-only")
                    r.Error(at + ".access", "must be \"read-write\" or \"read-only\"");
            } else {
                r.Error(at, "must be a token file, or {\"file\": FILE, \"access\": \"read-only\"}");
                continue;
            }
            t.writes = access == "read-write";
            QFile f(t.file);
            if (t.file.isEmpty())
                r.Error(at, "needs \"file\", the token's file");
            else if (!f.open(QIODevice::ReadOnly))
                r.Error(at, QString("cannot read %1: %2").arg(t.file, f.errorString()));
            else if ((t.secret = f.readLine().trimmed()).isEmpty())
                r.Error(at, QString("%1 holds no token on its first line").arg(t.file));
            else
                h.tokens.append(t);
        }
        for (int i = 0; i < h.tokens.size(); ++i)
            for (int k = 0; k < i; ++k)
                if (h.tokens[i].secret == h.tokens[k].secret)
                    r.Error(p + ".tokens." + h.tokens[i].name,
                            QString("the same token as %1: its writes could not be told apart")
                                .arg(h.tokens[k].name));
    }
    if (r.Str(o, p, "write_token_file", &h.tokenFile)) {
        QFile f(h.tokenFile);
        if (!f.open(QIODevice::ReadOnly))
            r.Error(p + ".write_token_file", QString("cannot read %1: %2").arg(h.tokenFile, f.errorString()));
        else if ((h.token = f.readLine().trimmed()).isEmpty())
            r.Error(p + ".write_token_file", QString("%1 holds no token on its first line").arg(h.tokenFile));
    }
}

void ReadHistory(Reader &r, const QJsonObject &o, GateConfig *c) {
    const QString p = "history";
    r.Known(o, p, {"file", "retention_days"});
    HistorySettings &h = c->historySettings;
    if (!r.Str(o, p, "file", &h.path) && !o.contains("file")) r.Error(p, "needs \"file\", the SQLite file");
    r.Setting(o, "history.retention_days", c);
}

void Finish(GateConfig *c) {
    // Without a token file the environment may hold the write token.
    if (c->http && c->httpSettings.tokenFile.isEmpty())
        c->httpSettings.token = qgetenv("FBGATE_HTTP_TOKEN").trimmed();
    c->gate.exchange.timeoutMs = c->link.timeoutMs;
    c->gate.exchange.echo = c->link.echo;
    QVector<int> stations;
    for (const int s : c->modbusSettings.units)
        if (!stations.contains(s)) stations.append(s);
    c->gate.stations = stations;
}

// --mqtt-format FORMAT, --sparkplug GROUP/NODE, --per-element.
bool ReadFormatOptions(const QString &format, const QString &sparkplug, bool perElement, MqttSettings *m,
                       QString *error) {
    if (format == "json")
        m->format = MqttSettings::Format::Json;
    else if (format == "sparkplug")
        m->format = MqttSettings::Format::Sparkplug;
    else if (!format.isEmpty() && format != "plain") {
        *error = QString("--mqtt-format: \"%1\" is not plain, json or sparkplug").arg(format);
        return false;
    }
    if (!sparkplug.isEmpty()) {
        const QStringList ids = sparkplug.split('/');
        if (ids.size() != 2 || !SparkplugId(ids[0]) || !SparkplugId(ids[1])) {
            *error = QString("--sparkplug: \"%1\" is not GROUP/NODE (no + or #)").arg(sparkplug);
            return false;
        }
        if (!format.isEmpty() && format != "sparkplug") {
            *error = "--sparkplug goes with --mqtt-format sparkplug (or alone)";
            return false;
        }
        m->format = MqttSettings::Format::Sparkplug;
        m->groupId = ids[0];
        m->edgeNodeId = ids[1];
    }
    if (m->format == MqttSettings::Format::Sparkplug && m->groupId.isEmpty()) {
        *error = "--mqtt-format sparkplug needs --sparkplug GROUP/NODE";
        return false;
    }
    if (perElement && m->format == MqttSettings::Format::Sparkplug) {
        *error = "--per-element: Sparkplug has a metric per value already";
        return false;
    }
    m->perElement = perElement;
    return true;
}

} // namespace

QHash<QString, int> JsonLines(const QByteArray &text) {
    return LineScanner(text).Run();
}

QString GateUsage() {
    return QStringLiteral(
               "usage: fbgate [LINK] [--modbus [ADDR:]PORT] [--mqtt HOST[:PORT]] [--prefix P]\n"
               "              [--http [ADDR:]PORT] [--history FILE] TAG...\n"
               "       fbgate --config FILE [-v] [--status S] [--driver PATH]\n"
               "       fbgate --check FILE [FILE...]\n"
               "Serves a Fatek FB/FBs PLC, through the fatekfb driver, as a Modbus TCP server\n"
               "and on an MQTT broker.\n"
               "\n"
               "Link (as fbpoll; default: the embedded simulator, its built-in program running):\n") +
           fbhost::LinkOptionsHelp() + OptionsHelp() + QStringLiteral(FBHOST_DRIVER_OPTION_HELP("fbgate")) +
           QStringLiteral(
               "\n"
               "Front ends (with neither: Modbus on 127.0.0.1:%1):\n"
               "  --modbus [ADDR:]PORT  Modbus TCP server (ADDR 127.0.0.1 unless given;\n"
               "                        0.0.0.0 serves every interface); unit id N is station N\n"
               "  --mqtt HOST[:PORT]    MQTT broker (port %2 by default)\n"
               "  --prefix P            topic prefix (default fatek)\n"
               "  --client-id ID        MQTT client id (default fbgate-HOST-PREFIX)\n"
               "  --mqtt-format F       plain (default), json or sparkplug\n"
               "  --per-element         a topic per value of a tag (fatek/1/D101 from D100:4)\n"
               "  --sparkplug G/N       Sparkplug B with group id G and edge node id N\n"
               "  --http [ADDR:]PORT    the web page, the HTTP API and /metrics (ADDR 127.0.0.1\n"
               "                        unless given); writes need FBGATE_HTTP_TOKEN\n"
               "  --history FILE        every change of the polled tags into an SQLite file\n"
               "\n"
               "Tags, in the PLC's names, as fbpoll: D100:4  M0:16  DRC200  D100@2\n"
               "with a type if wanted: D100:2/f32  D200/s16  D300/u32-hw  D10.3  D500:8/str\n"
               "\n"
               "  --config FILE       everything from a JSON file (man fbgate; its fields:\n"
               "                      /usr/share/doc/fbgate/FBGATE.md, docs/FBGATE.md in the source)\n"
               "  --check FILE...     check JSON files, report every error, then exit (0 when\n"
               "                      they check out, 2 on any error); several files are\n"
               "                      gateways of one machine: a client id they would share on\n"
               "                      one broker is a warning, a shared listening port or\n"
               "                      history file an error\n"
               "  -v                  a line per event: clients, requests, writes, MQTT\n"
               "\n"
               "Exit status: 0 stopped by a signal, 2 usage or configuration error,\n"
               "3 driver not loaded, 4 cannot listen.\n")
               .arg(kModbusPort)
               .arg(kMqttPort);
}

bool ParseCommandLine(const QStringList &args, GateConfig *config, GateMode *mode, QString *configPath,
                      QString *error, QStringList *moreChecks) {
    QCommandLineParser p;
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{"h", "help"});
    const QCommandLineOption verbose(QStringList{"v", "verbose"});
    const auto valued = [](const char *name) {
        return QCommandLineOption(QString(name), QString(), "value");
    };
    const fbhost::LinkOptions link;
    const QCommandLineOption configOpt = valued("config"), checkOpt = valued("check"),
                             driver = valued("driver"), modbus = valued("modbus"), mqtt = valued("mqtt"),
                             prefix = valued("prefix"), clientId = valued("client-id"), http = valued("http"),
                             history = valued("history"), mqttFormat = valued("mqtt-format"),
                             sparkplug = valued("sparkplug");
    const QCommandLineOption perElement("per-element");
    // The number options of the settings table; the link's serial ones are
    // the link options'.
    const auto linkOption = [&](const char *name) {
        for (const QCommandLineOption &o : link.All())
            if (o.names().contains(name)) return true;
        return false;
    };
    QList<QCommandLineOption> numbers;
    for (const NumberSetting &s : NumberSettings())
        if (s.option && !linkOption(s.option)) numbers.append(valued(s.option));
    const auto numberOption = [&](const char *key) { return valued(SettingOf(key).option); };
    const QCommandLineOption status = numberOption("status_s"), interval = numberOption("poll[].interval_ms");
    p.addOptions({help, verbose, configOpt, checkOpt, driver, modbus, mqtt, prefix, clientId, http, history,
                  mqttFormat, sparkplug, perElement});
    p.addOptions(numbers);
    p.addOptions(link.All());
    if (!p.parse(QStringList{"fbgate"} + args)) {
        *error = p.errorText();
        return false;
    }
    GateConfig c;
    *mode = GateMode::Run;
    if (p.isSet(help)) {
        *mode = GateMode::Help;
        return true;
    }
    const auto number = [&](const QCommandLineOption &o, int lo, int hi, int *out) {
        return fbhost::ReadIntOption(p, o, lo, hi, out, error);
    };
    c.verbose = p.isSet(verbose);
    const NumberSetting &statusRow = SettingOf("status_s");
    if (!number(status, statusRow.lo, statusRow.hi, &c.statusS)) return false;
    c.driverPath = p.value(driver);

    if (p.isSet(configOpt) || p.isSet(checkOpt)) {
        if (p.isSet(configOpt) && p.isSet(checkOpt)) {
            *error = "give only one of --config and --check";
            return false;
        }
        *mode = p.isSet(checkOpt) ? GateMode::Check : GateMode::Run;
        *configPath = p.value(p.isSet(checkOpt) ? checkOpt : configOpt);
        QList<QCommandLineOption> inFile{modbus,  mqtt,       prefix,    clientId,  http,
                                         history, mqttFormat, sparkplug, perElement};
        inFile = link.All() + inFile;
        for (const QCommandLineOption &o : numbers)
            if (o.names() != status.names()) inFile.append(o);
        for (const QCommandLineOption &o : inFile) {
            if (p.isSet(o)) {
                *error = QString("--%1 cannot be given with a configuration file; set it in the file")
                             .arg(o.names().first());
                return false;
            }
        }
        // --check a.json b.json (or --check a.json --check b.json): the
        // gateways of one machine, checked together.
        QStringList more = p.values(checkOpt).mid(1);
        if (p.isSet(checkOpt)) more += p.positionalArguments();
        if (!more.isEmpty() && moreChecks) {
            *moreChecks = more;
        } else if (p.values(checkOpt).size() > 1) {
            *error = "check one file at a time here";
            return false;
        } else if (!p.positionalArguments().isEmpty()) {
            *error = p.isSet(checkOpt)
                         ? "check one file at a time here"
                         : "tags cannot be given with a configuration file; list them under \"poll\"";
            return false;
        }
        *config = c;
        return true;
    }

    if (!fbhost::ReadLinkOptions(p, link, &c.link, error)) return false;
    // The table's options that set a field; the link's serial ones are read above.
    for (const NumberSetting &s : NumberSettings()) {
        if (!s.option || !s.set || linkOption(s.option)) continue;
        int v = s.get(c);
        if (!number(QCommandLineOption(s.option), s.lo, s.hi, &v)) return false;
        s.set(c, v);
    }
    PollGroup group;
    const NumberSetting &intervalRow = SettingOf("poll[].interval_ms");
    if (!number(interval, intervalRow.lo, intervalRow.hi, &group.intervalMs)) return false;
    for (const QString &text : p.positionalArguments()) {
        Tag t;
        if (!fbhost::ParseTypedTag(text, &t, error)) return false;
        group.tags.append(t);
    }
    if (group.tags.isEmpty()) {
        *error = "nothing to serve: name at least one tag (e.g. D0:4), or give --config FILE";
        return false;
    }
    c.gate.groups.append(group);

    c.modbus = p.isSet(modbus) || (!p.isSet(mqtt) && !p.isSet(http));
    if (p.isSet(modbus) && !ParseListen(p.value(modbus), &c.modbusSettings.host, &c.modbusSettings.port)) {
        *error = QString("--modbus: \"%1\" is not [ADDR:]PORT").arg(p.value(modbus));
        return false;
    }
    if (!p.isSet(modbus)) c.modbusSettings.port = kModbusPort;
    if (p.isSet(mqtt)) {
        c.mqtt = true;
        if (!fbhost::ParseHostPort(p.value(mqtt), kMqttPort, &c.mqttSettings.host, &c.mqttSettings.port)) {
            *error = QString("--mqtt: \"%1\" is not HOST[:PORT]").arg(p.value(mqtt));
            return false;
        }
    }
    if (p.isSet(prefix)) {
        c.mqttSettings.prefix = p.value(prefix);
        if (!PrefixProblem(c.mqttSettings.prefix).isEmpty()) {
            *error = "--prefix " + PrefixProblem(c.mqttSettings.prefix);
            return false;
        }
    }
    if (p.isSet(clientId)) c.mqttSettings.clientId = p.value(clientId);
    if (!ReadFormatOptions(p.value(mqttFormat), p.value(sparkplug), p.isSet(perElement), &c.mqttSettings,
                           error))
        return false;
    if ((p.isSet(mqttFormat) || p.isSet(sparkplug) || p.isSet(perElement)) && !c.mqtt) {
        *error = "--mqtt-format, --sparkplug and --per-element need --mqtt HOST";
        return false;
    }
    if (p.isSet(http)) {
        c.http = true;
        uint16_t port = 0;
        if (!ParseListen(p.value(http), &c.httpSettings.host, &port)) {
            *error = QString("--http: \"%1\" is not [ADDR:]PORT").arg(p.value(http));
            return false;
        }
        c.httpSettings.port = port;
    }
    c.historySettings.path = p.value(history);
    Finish(&c);
    *config = c;
    return true;
}

bool LoadConfig(const QString &path, GateConfig *config, QStringList *errors) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        errors->append(QString("%1: cannot read: %2").arg(path, f.errorString()));
        return false;
    }
    const QByteArray text = f.readAll();
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &pe);
    if (pe.error != QJsonParseError::NoError) {
        const int line = 1 + text.left(pe.offset).count('\n');
        errors->append(
            QString("%1:%2: (file): not valid JSON: %3").arg(path).arg(line).arg(pe.errorString()));
        return false;
    }
    if (!doc.isObject()) {
        errors->append(QString("%1:1: (file): must be a JSON object { ... }").arg(path));
        return false;
    }
    LineScanner scanner(text);
    const QHash<QString, int> lines = scanner.Run();
    Reader r(path, lines, errors);
    const int before = errors->size();
    // Qt keeps the last of two equal keys; a file that says a field twice
    // says one of them in vain.
    for (const auto &d : scanner.Duplicates())
        r.ErrorAt(d.again, d.path, QString("given twice (first on line %1)").arg(d.first));
    GateConfig c;
    c.verbose = config->verbose;
    c.statusS = config->statusS;
    c.driverPath = config->driverPath;
    const QJsonObject root = doc.object();
    r.Known(root, "", {"driver", "link", "poll", "modbus", "mqtt", "http", "history", "status_s"});
    r.Str(root, "", "driver", &c.driverPath);
    if (!config->driverPath.isEmpty()) c.driverPath = config->driverPath;
    // --status wins over the file's status_s.
    if (r.Setting(root, "status_s", &c) && config->statusS != 0) c.statusS = config->statusS;
    QJsonObject o;
    if (r.Object(root, "", "link", &o)) ReadLink(r, o, &c);
    QJsonArray groups;
    if (r.Array(root, "", "poll", &groups)) ReadPoll(r, groups, &c);
    if (r.Object(root, "", "modbus", &o)) ReadModbus(r, o, &c);
    if (r.Object(root, "", "mqtt", &o)) ReadMqtt(r, o, &c);
    if (r.Object(root, "", "http", &o)) ReadHttp(r, o, &c);
    if (r.Object(root, "", "history", &o)) ReadHistory(r, o, &c);
    if (!c.modbus && !c.mqtt && !c.http)
        r.Error("", "serves nothing: give \"modbus\", \"mqtt\", \"http\" or more");
    int tags = 0;
    for (const PollGroup &g : c.gate.groups)
        tags += g.tags.size();
    if (tags == 0 && c.mqtt && !c.modbus)
        r.Error("poll", "MQTT publishes polled tags: list some under \"poll\"");
    if (errors->size() > before) {
        // In the order of the file's lines.
        const auto line = [&](const QString &e) { return e.mid(path.size() + 1).section(':', 0, 0).toInt(); };
        std::stable_sort(errors->begin() + before, errors->end(),
                         [&](const QString &a, const QString &b) { return line(a) < line(b); });
        return false;
    }
    Finish(&c);
    *config = c;
    return true;
}

} // namespace fbgate
