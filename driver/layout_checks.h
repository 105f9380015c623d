// The records shared with the host are used by address from both sides:
// their layouts are fixed (record_layout.h). On 32-bit builds every offset
// and size is checked; on 64-bit builds the members keep the same order
// with wider pointers.
#ifndef FATEKFB_DRIVER_LAYOUT_CHECKS_H
#define FATEKFB_DRIVER_LAYOUT_CHECKS_H

#include "driver/record_layout.h"
#include "fatekfb.h"

static_assert(sizeof(QString) == sizeof(void *), "QString must be one implicitly shared pointer");
static_assert(sizeof(QByteArray) == sizeof(void *), "QByteArray must be one implicitly shared pointer");
static_assert(sizeof(int32_t) == 4, "32-bit integers");

// ComInfo holds only 32-bit integers: the same offsets on every build.
static_assert(fatek::layout::FirstOffsetMismatch("ComInfo") == -1, "ComInfo layout");
static_assert(sizeof(ComInfo) >= 76, "ComInfo layout");

// The index in fatek::layout::kFields of the first field out of order.
static_assert(fatek::layout::FirstOrderMismatch() == -1, "record member order");

#if defined(__i386__) || defined(_M_IX86) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
static_assert(fatek::layout::kHostLayoutBuild, "a 32-bit build");
// The index in fatek::layout::kFields of the first field off its offset.
static_assert(fatek::layout::FirstOffsetMismatch() == -1, "record layout: a field is off the host's offset");
static_assert(fatek::layout::FirstSizeMismatch() == -1, "record layout: a record is not the host's size");
#endif

// The numbers the host writes into the records and reads back from them
// are as fixed as the offsets: each named value, pinned here once.
static_assert(RequestRead == 0 && RequestWrite == 1, "VarInfo::requestKind values");
static_assert(FormatFatek == 0 && FormatForward == 1, "ComInfo::forwardMode values");
static_assert(ComModeImageOnly == 0 && ComModeToPlc == 2, "ComInfo::comMode values");
static_assert(ResultRetry == 0 && ResultDone == 1 && ResultBadKind == 11 && ResultNoReply == 41 &&
                  ResultBadReply == 71 && ResultForeignDone == 100 && ResultForeignOffset == 100 &&
                  ResultOwnerSpan == 12,
              "DataCom's result codes");
static_assert(ResultBadKind + ResultOwnerSpan <= ResultNoReply &&
                  ResultNoReply + ResultOwnerSpan <= ResultBadReply &&
                  ResultBadReply + ResultOwnerSpan <= ResultForeignOffset,
              "failure codes of different kinds never meet");
static_assert(CallbackDone == 1 && CallbackAbandoned == 2, "the callback's statuses");
static_assert(sizeof(FatekRequestKind) == 4 && sizeof(FatekFrameFormat) == 4 && sizeof(FatekComMode) == 4 &&
                  sizeof(FatekResultCode) == 4 && sizeof(FatekCallbackStatus) == 4 &&
                  sizeof(FatekAreaType) == 4,
              "the named values are 32-bit integers");

// A QList of ReadVarItem keeps one pointer per slot to a record of its own.
static_assert(bool(QTypeInfo<ReadVarItem>::isLarge) || bool(QTypeInfo<ReadVarItem>::isStatic),
              "QList<ReadVarItem> must hold its records indirectly");

#endif
