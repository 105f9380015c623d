// Writes of typed values, as MQTT's /set and Sparkplug's commands make
// them: the value's name finds the polled tag it belongs to, the values are
// encoded in the tag's type and written through the gateway.
#ifndef FBGATE_TYPED_WRITE_H
#define FBGATE_TYPED_WRITE_H

#include "host/gate/gateway.h"

#include <QString>
#include <QVector>

namespace fbgate {

// A value of a polled tag: the tag and the value's index in it.
struct ValueRef {
    TagState tag;
    int index = 0;
};

// Finds the value named `name` ("D102", "D10.3", "DRC200") among the tags
// polled on a station: a name inside a tag that starts one of its values.
bool FindValue(const QVector<TagState> &tags, int station, const QString &name, ValueRef *ref,
               QString *error);

// Writes values from ref's value on (several go to the values that
// follow). Errors of the values themselves (out of range, too many, a
// read-only area) give Outcome::Invalid with *badValue set and *error
// saying why; the gateway's outcomes come as they are, its detail in *error.
Outcome WriteValues(Gateway &gateway, const ValueRef &ref, const QVector<fbhost::TagValue> &values,
                    QString *error, bool *badValue);

} // namespace fbgate

#endif
