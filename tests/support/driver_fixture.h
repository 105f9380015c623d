// A test fixture for tests that drive a driver object through its exports:
// every test lends the exports a fresh object of its own, with a ComInfo
// record and a recording callback, talks to its own SimPlc, and destroys
// the object at its end.
#ifndef FATEKFB_TESTS_SUPPORT_DRIVER_FIXTURE_H
#define FATEKFB_TESTS_SUPPORT_DRIVER_FIXTURE_H

#include "driver/fatek_fb_series.h"
#include "fatekfb.h"
#include "support/exchange.h"
#include "support/sim_plc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

namespace testplc {

// One invocation of the host callback.
struct CallbackCall {
    int arg, ownerId, ownerItem, status;
    bool operator==(const CallbackCall &o) const {
        return arg == o.arg && ownerId == o.ownerId && ownerItem == o.ownerItem && status == o.status;
    }
};
std::ostream &operator<<(std::ostream &os, const CallbackCall &c);

class DriverTest : public ::testing::Test {
protected:
    // Settings every test starts with (change `info` freely; the driver
    // reads it on every call): station 1, 32 units per frame, link 7, writes
    // sent to the PLC (ComModeToPlc), no retries.
    static constexpr int kLink = 7;
    static constexpr int kCallbackArg = 0x5A;

    void SetUp() override;
    void TearDown() override;

    // A read entry of this link for AddListReadVar / AddListOnceReadVar.
    VarInfo ReadEntry(int areaType, int startIndex, int count, int station = 1) const;
    // A write entry of this link for AddListWriteVar, payload in host layout.
    VarInfo WriteEntry(int areaType, int startIndex, int count, const QByteArray &payload,
                       int station = 1) const;
    // Plans the cyclic list from (areaType, address, count) triples.
    int Plan(const std::vector<std::tuple<int, const char *, int>> &vars);

    // GetRegisterData of `count` units from the image.
    QByteArray Image(int areaType, const char *address, int count, int station = 1);
    // SetRegisterData; returns its result.
    int Write(int areaType, const char *address, const QByteArray &data, int count, int ownerId = 0,
              int ownerItem = 0, int station = 1);

    Exchange Once() { return ExchangeOnce(plc); }
    std::vector<Exchange> Run(int turns) { return RunExchanges(plc, turns); }

    // The test's own driver object, which the exports work on while it runs.
    std::unique_ptr<Fatek_FB_Series> driver;
    ComInfo info{};
    SimPlc plc;
    std::vector<CallbackCall> callbacks; // every callback, in order
    // Runs inside each callback (on the exchange thread, list lock held).
    std::function<void(const CallbackCall &)> onCallback;

private:
    static int Record(int32_t arg, int32_t ownerId, int32_t ownerItem, int32_t status);
    static DriverTest *current_;
};

// A smaller fixture for tests of the value and list exports that answer
// frames themselves: a fresh driver object lent to the exports, a ComInfo
// record (station 1, 32 units per frame, 3 retries, link 5, image-only host
// writes, callbackArg 77) and no callback.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // GetRegisterData of `count` units into `data` (which it may resize).
    QByteArray Get(int area, const char *address, int count, int station = 0, QByteArray data = QByteArray());
    // SetRegisterData as an image-only write whatever `info.comMode` says;
    // returns its result. The host's array is left as it was.
    int SetImage(int area, const char *address, const QByteArray &bytes, int count, int station = 0);

    std::unique_ptr<Fatek_FB_Series> driver;
    ComInfo info{};
};

// The PLC's answer to `frame`: its station and command echoed, error "0",
// `data`, checksum and ETX.
QByteArray Reply(const SendFrame &frame, const QByteArray &data);
// DataCom of that answer.
VarInfo *Answer(const SendFrame &frame, const QByteArray &data = QByteArray());
// The request part of a Fatek frame: station, command and data, without
// STX, checksum and ETX.
QByteArray Body(const SendFrame &frame);

// Two bytes per 16-bit value, low byte first (the host's value layout).
QByteArray Words(std::initializer_list<uint16_t> values);

} // namespace testplc

#endif
