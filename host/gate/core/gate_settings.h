// What the gateway needs to be told: the tags in their poll groups, the
// stations, the driver's frame and retry settings, and when a station
// counts as down.
#ifndef FBGATE_GATE_SETTINGS_H
#define FBGATE_GATE_SETTINGS_H

#include "host/core/exchange.h"
#include "host/core/tags.h"
#include <QVector>

namespace fbgate {

struct HealthRules {
    int downAfterAbandonments = 3; // in a row
    int downAfterMs = 3000;        // of failures without a good reply in between
};

// Tags polled together, every intervalMs.
struct PollGroup {
    int intervalMs = 100;
    QVector<fbhost::Tag> tags;
    double deadband = 0; // the history skips changes within this of the value it last recorded
};

struct GateSettings {
    QVector<PollGroup> groups;
    QVector<int> stations; // every station served; tags without @ get defaultStation
    int defaultStation = 1;
    int maxUnitsPerFrame = 32;
    int retryLimit = 2;
    int linkId = 1;
    // Longest a caller waits for the driver to end its request; the driver
    // ends it long before on a working or a dead link.
    // A write is given up when none of its pieces has ended for this long.
    int requestTimeoutMs = 10000;
    fbhost::ExchangeSettings exchange;
    HealthRules health;
};

} // namespace fbgate

#endif
