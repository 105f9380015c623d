// What a reloaded configuration changes: the parts that take effect while
// running (the tags and poll groups, the Modbus map and unit table, the
// settings of the MQTT client or the Sparkplug node) and those that wait for the next start (the
// link, the listen addresses, ...), said by name.
#ifndef FBGATE_RELOAD_H
#define FBGATE_RELOAD_H

#include "host/gate/app/config.h"

#include <QStringList>
#include <QVector>

namespace fbgate {

struct ReloadPlan {
    bool tags = false;    // the tags or poll groups differ: the gateway re-plans (a Sparkplug node is reborn)
    bool mapping = false; // the Modbus map or unit table differs: swapped under the clients
    bool mqtt = false;    // the MQTT (or Sparkplug) settings differ: a new session with them
    QStringList waiting;  // what differs and takes effect at the next restart, by name
};

// `served` are the stations the running gateway serves: a tag of another
// one waits for a restart along with the rest of the tag list.
ReloadPlan PlanReload(const GateConfig &running, const GateConfig &fresh, const QVector<int> &served);

} // namespace fbgate

#endif
