// fbgate's number settings in one table: each row gives the field's key
// in the configuration file, its command-line option (if it has one), its
// range and its help text. The file reader, the command-line parser,
// --help and the table in docs/FBGATE.md (checked by a test) all read it;
// the defaults are those of the rooms' own settings (a default
// GateConfig), so that they too are said once.
#ifndef FBGATE_SETTINGS_H
#define FBGATE_SETTINGS_H

#include <QString>
#include <vector>

namespace fbgate {

struct GateConfig;

struct NumberSetting {
    const char *key;    // in the file: "link.retries"; a poll group's "poll[].interval_ms"
    const char *option; // on the command line: "retries"; nullptr: the file only
    const char *value;  // the option's value as --help names it: "N", "MS"
    int lo, hi;
    const char *help;               // for --help and the doc table
    const char *defaultText;        // the default as words ("from the frame"), else nullptr: the number
    int (*get)(const GateConfig &); // nullptr: not a field of the GateConfig (a poll group's)
    void (*set)(GateConfig &, int);
};

const std::vector<NumberSetting> &NumberSettings();
// The row of a file key; aborts on a key the table does not hold (a
// programming error the tests find).
const NumberSetting &SettingOf(const char *key);
// The default, as --help and the doc table show it.
QString DefaultText(const NumberSetting &s);
// The lines --help gives for the options of the table, in its order.
QString OptionsHelp();
// The table of docs/FBGATE.md: "| key | option | range | default | meaning |" rows.
QString DocTable();

} // namespace fbgate

#endif
