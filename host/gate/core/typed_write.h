// Writes of typed values, as MQTT's /set and Sparkplug's commands make
// them: the value's name finds the polled tag it belongs to, the values are
// encoded in the tag's type and written through the gateway.
#ifndef FBGATE_TYPED_WRITE_H
#define FBGATE_TYPED_WRITE_H

#include "host/gate/core/gateway.h"

#include <QString>
#include <QVector>

namespace fbgate {

// A value of a polled tag: the tag and the value's index in it.
struct ValueRef {
    TagState tag;
    int index = 0;
};

// Finds the value named `text` ("D102", "D10.3", "DRC200") among the tags
// polled on a station: a name inside a tag that starts one of its values.
// *name is the element as the PLC names it ("d0102" is D102; the text's
// first characters when it is no element) for messages.
bool FindValue(const QVector<TagState> &tags, int station, const QString &text, ValueRef *ref, QString *name,
               QString *error);

// Writes values from ref's value on (several go to the values that
// follow). Errors of the values themselves (out of range, too many, a
// read-only area) give Outcome::Invalid with *badValue set and *error
// saying why ("value 2 of 3: ..."); the gateway's outcomes come as they are, its detail in *error.
Outcome WriteValues(Gateway &gateway, const ValueRef &ref, const QVector<fbhost::TagValue> &values,
                    QString *error, bool *badValue);

} // namespace fbgate

#endif
