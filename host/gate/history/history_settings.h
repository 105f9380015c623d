// What the history room needs to be told: the file, how long rows are
// kept, how often a batch goes in.
#ifndef FBGATE_HISTORY_SETTINGS_H
#define FBGATE_HISTORY_SETTINGS_H

#include <QString>

namespace fbgate {

struct HistorySettings {
    QString path; // empty: no history
    int retentionDays = 30;
    int flushMs = 250;
};

} // namespace fbgate

#endif
