// The records shared with the host are used by address from both sides:
// their layouts are fixed. On 32-bit builds every offset is checked; on
// 64-bit builds the members keep the same order with wider pointers.
#ifndef FATEKFB_DRIVER_LAYOUT_CHECKS_H
#define FATEKFB_DRIVER_LAYOUT_CHECKS_H

#include "fatekfb.h"

#include <cstddef>

static_assert(sizeof(QString) == sizeof(void *), "QString must be one implicitly shared pointer");
static_assert(sizeof(QByteArray) == sizeof(void *), "QByteArray must be one implicitly shared pointer");
static_assert(sizeof(int32_t) == 4, "32-bit integers");

// ComInfo holds only 32-bit integers: the same on every build.
static_assert(offsetof(ComInfo, maxUnitsPerFrame) == 16, "ComInfo layout");
static_assert(offsetof(ComInfo, defaultStation) == 24, "ComInfo layout");
static_assert(offsetof(ComInfo, retryLimit) == 28, "ComInfo layout");
static_assert(offsetof(ComInfo, retryCount) == 32, "ComInfo layout");
static_assert(offsetof(ComInfo, perVarStation) == 36, "ComInfo layout");
static_assert(offsetof(ComInfo, resetWord1) == 40, "ComInfo layout");
static_assert(offsetof(ComInfo, frameCount) == 44, "ComInfo layout");
static_assert(offsetof(ComInfo, framesDone) == 48, "ComInfo layout");
static_assert(offsetof(ComInfo, resetWord2) == 52, "ComInfo layout");
static_assert(offsetof(ComInfo, forwardMode) == 56, "ComInfo layout");
static_assert(offsetof(ComInfo, linkId) == 60, "ComInfo layout");
static_assert(offsetof(ComInfo, comMode) == 64, "ComInfo layout");
static_assert(offsetof(ComInfo, cycleDone) == 68, "ComInfo layout");
static_assert(offsetof(ComInfo, callbackArg) == 72, "ComInfo layout");
static_assert(sizeof(ComInfo) >= 76, "ComInfo layout");

// Member order, on every build.
static_assert(offsetof(VarInfo, ownerItem) > offsetof(VarInfo, ownerId) &&
                  offsetof(VarInfo, varName) > offsetof(VarInfo, resultCode) &&
                  offsetof(VarInfo, addressText) > offsetof(VarInfo, varName) &&
                  offsetof(VarInfo, areaType) > offsetof(VarInfo, addressText) &&
                  offsetof(VarInfo, payload) > offsetof(VarInfo, extra2),
              "VarInfo member order");
static_assert(offsetof(SendFrame, request) > offsetof(SendFrame, replyDataLength) &&
                  offsetof(SendFrame, spare1) > offsetof(SendFrame, request),
              "SendFrame member order");

#if defined(__i386__) || defined(_M_IX86) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
static_assert(offsetof(VarInfo, ownerId) == 0, "VarInfo layout");
static_assert(offsetof(VarInfo, ownerItem) == 4, "VarInfo layout");
static_assert(offsetof(VarInfo, requestKind) == 8, "VarInfo layout");
static_assert(offsetof(VarInfo, forwardMode) == 12, "VarInfo layout");
static_assert(offsetof(VarInfo, linkId) == 16, "VarInfo layout");
static_assert(offsetof(VarInfo, resultCode) == 20, "VarInfo layout");
static_assert(offsetof(VarInfo, varName) == 24, "VarInfo layout");
static_assert(offsetof(VarInfo, addressText) == 28, "VarInfo layout");
static_assert(offsetof(VarInfo, areaType) == 32, "VarInfo layout");
static_assert(offsetof(VarInfo, startIndex) == 36, "VarInfo layout");
static_assert(offsetof(VarInfo, station) == 40, "VarInfo layout");
static_assert(offsetof(VarInfo, count) == 44, "VarInfo layout");
static_assert(offsetof(VarInfo, extra1) == 48, "VarInfo layout");
static_assert(offsetof(VarInfo, extra2) == 52, "VarInfo layout");
static_assert(offsetof(VarInfo, payload) == 56, "VarInfo layout");
static_assert(sizeof(VarInfo) == 60, "VarInfo layout");

static_assert(offsetof(SendFrame, frameBytes) == 0, "SendFrame layout");
static_assert(offsetof(SendFrame, frameLength) == 4, "SendFrame layout");
static_assert(offsetof(SendFrame, replyLength) == 8, "SendFrame layout");
static_assert(offsetof(SendFrame, replyDataOffset) == 12, "SendFrame layout");
static_assert(offsetof(SendFrame, replyDataLength) == 16, "SendFrame layout");
static_assert(offsetof(SendFrame, request) == 20, "SendFrame layout");
static_assert(offsetof(SendFrame, request) + offsetof(VarInfo, requestKind) == 28, "SendFrame layout");
static_assert(offsetof(SendFrame, request) + offsetof(VarInfo, linkId) == 36, "SendFrame layout");
static_assert(offsetof(SendFrame, request) + offsetof(VarInfo, areaType) == 52, "SendFrame layout");
static_assert(offsetof(SendFrame, request) + offsetof(VarInfo, startIndex) == 56, "SendFrame layout");
static_assert(offsetof(SendFrame, request) + offsetof(VarInfo, station) == 60, "SendFrame layout");
static_assert(offsetof(SendFrame, request) + offsetof(VarInfo, count) == 64, "SendFrame layout");
static_assert(offsetof(SendFrame, request) + offsetof(VarInfo, payload) == 76, "SendFrame layout");
static_assert(offsetof(SendFrame, spare1) == 80, "SendFrame layout");
static_assert(offsetof(SendFrame, spare2) == 84, "SendFrame layout");
static_assert(offsetof(SendFrame, spare3) == 88, "SendFrame layout");

static_assert(offsetof(ReadVarItem, areaType) == 1, "ReadVarItem layout");
static_assert(offsetof(ReadVarItem, station) == 2, "ReadVarItem layout");
static_assert(offsetof(ReadVarItem, addressText) == 8, "ReadVarItem layout");
static_assert(offsetof(ReadVarItem, nameText) == 12, "ReadVarItem layout");
static_assert(offsetof(ReadVarItem, count) == 16, "ReadVarItem layout");
#endif

// A QList of ReadVarItem keeps one pointer per slot to a record of its own.
static_assert(bool(QTypeInfo<ReadVarItem>::isLarge) || bool(QTypeInfo<ReadVarItem>::isStatic),
              "QList<ReadVarItem> must hold its records indirectly");

#endif
