/*
 * Holds the tables that give each state its words and codes, and the lookups into them. A lookup
 * by enum uses the enum's number as the row index, which is right only because the row order is
 * checked at compile time; the lookup by text scans the rows. The tables are constants, so the
 * references handed out stay valid and need no lock.
 */
#include "host/gate/core/vocabulary.h"

#include <iterator>

namespace fbgate {
namespace {

// Each table holds its enum's values in order: a row's place is its value.
constexpr QualityRow kQualities[] = {
    {Quality::Good, "good", "good"},           {Quality::Stale, "stale", "stale"},
    {Quality::Refused, "refused", "refused"},  {Quality::LinkDown, "link down", "link_down"},
    {Quality::Never, "not read yet", "never"},
};

// Unknown and Down share gauge 0; only the last column, 2 against 0, tells them apart.
constexpr StationStateRow kStationStates[] = {
    {StationState::Unknown, "unknown", "not heard yet", 0, 2},
    {StationState::Up, "up", "up", 1, 1},
    {StationState::Down, "down", "down", 0, 0},
};

constexpr OutcomeRow kOutcomes[] = {
    {Outcome::Ok, "ok", ModbusException::None, 200, WriteResult::Ok},
    {Outcome::Refused, "refused by the PLC", ModbusException::DeviceFailure, 409, WriteResult::Refused},
    {Outcome::NotTaken, "refused whole by the driver (its write list cannot take it)",
     ModbusException::DeviceFailure, 400, WriteResult::Failed},
    {Outcome::Abandoned, "abandoned", ModbusException::GatewayTarget, 503, WriteResult::Failed},
    {Outcome::LinkDown, "link down", ModbusException::GatewayTarget, 503, WriteResult::Failed},
    {Outcome::Invalid, "not an element the driver can reach", ModbusException::IllegalAddress, 400,
     WriteResult::Invalid},
    {Outcome::TimedOut, "no outcome in time", ModbusException::GatewayTarget, 503, WriteResult::Failed},
    {Outcome::Stopped, "gateway stopping", ModbusException::GatewayTarget, 503, WriteResult::Failed},
};

// Runs at compile time: with two rows swapped, row i carries another number than i and the build
// stops.
constexpr bool QualitiesInOrder() {
    for (size_t i = 0; i < std::size(kQualities); ++i)
        if (static_cast<size_t>(kQualities[i].quality) != i) return false;
    return true;
}
constexpr bool StatesInOrder() {
    for (size_t i = 0; i < std::size(kStationStates); ++i)
        if (static_cast<size_t>(kStationStates[i].state) != i) return false;
    return true;
}
constexpr bool OutcomesInOrder() {
    for (size_t i = 0; i < std::size(kOutcomes); ++i)
        if (static_cast<size_t>(kOutcomes[i].outcome) != i) return false;
    return true;
}
// The size is compared too, because a table lacking its last row would still be in order.
static_assert(QualitiesInOrder() && std::size(kQualities) == kQualityCount,
              "one quality row per Quality, in order");
static_assert(StatesInOrder() && std::size(kStationStates) == 3, "one row per StationState, in order");
static_assert(OutcomesInOrder() && std::size(kOutcomes) == 8, "one outcome row per Outcome, in order");

} // namespace

// A negative number becomes a huge size_t, fails the same bound and also gets the Never row.
const QualityRow &QualityOf(Quality q) {
    // A number read from a history file may be anything.
    const size_t i = static_cast<size_t>(q);
    return i < std::size(kQualities) ? kQualities[i] : kQualities[static_cast<size_t>(Quality::Never)];
}

// The match is exact, case included; *q is left alone when nothing matches.
bool QualityFromText(const QString &text, Quality *q) {
    for (const QualityRow &r : kQualities) {
        if (text == QLatin1String(r.text)) {
            *q = r.quality;
            return true;
        }
    }
    return false;
}

// Indexes without a range check, so s must be one of the enumerators; OutcomeOf has the same rule.
const StationStateRow &StationStateOf(StationState s) {
    return kStationStates[static_cast<size_t>(s)];
}

const OutcomeRow &OutcomeOf(Outcome o) {
    return kOutcomes[static_cast<size_t>(o)];
}

} // namespace fbgate
