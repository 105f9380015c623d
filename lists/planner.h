// The cyclic read-list planner: the host's variables become read blocks
// small enough for one frame each. With one default station, neighbouring
// variables of an area share blocks; with per-variable stations every
// variable is cut into blocks of its own.
#ifndef FATEKFB_LISTS_PLANNER_H
#define FATEKFB_LISTS_PLANNER_H

#include "fatekfb.h"
#include "lists/list_ops.h"
#include "lists/record_list.h"

#include <vector>

namespace fatek {

// Plans `items` into read entries, in polling order: area by area (0 to 11)
// by ascending start in the default-station mode, host order otherwise.
// Items with an invalid address or an area type above 11 are left out.
std::vector<VarInfo> PlanReadList(const QList<ReadVarItem> &items, const ListSettings &settings);
// The same entries appended to `out` as list records, so that the planned
// list can take the place of the cyclic list without a copy.
void PlanReadList(const QList<ReadVarItem> &items, const ListSettings &settings, RecordList<VarInfo> &out);

} // namespace fatek

#endif
