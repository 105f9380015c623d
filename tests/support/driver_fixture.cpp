/*
 * Builds a fresh driver object for each test, lends it to the exports, and wraps the exports in
 * short helpers that take plain values. SetUp lends the object before it hands over the ComInfo
 * record, and TearDown takes the loan back before the object is destroyed. Callbacks come in
 * through a static function, which finds the running test by a static pointer. The free functions
 * at the top and in the middle build value bytes and PLC answers by hand.
 */
#include "support/driver_fixture.h"

#include "driver/exports.h"

#include <tuple>

namespace testplc {

// The callback is a plain function with no object argument, so this is how it reaches the test. It
// is set between SetUp and TearDown and null otherwise, which allows one running DriverTest at a
// time.
DriverTest *DriverTest::current_ = nullptr;

std::ostream &operator<<(std::ostream &os, const CallbackCall &c) {
    return os << "{arg " << c.arg << ", owner " << c.ownerId << "/" << c.ownerItem << ", status " << c.status
              << "}";
}

// For example, 0x1234 becomes the bytes 34 12.
QByteArray Words(std::initializer_list<uint16_t> values) {
    QByteArray out;
    for (uint16_t v : values) {
        out.append(static_cast<char>(v & 0xFF));
        out.append(static_cast<char>(v >> 8));
    }
    return out;
}

// The call is stored before onCallback runs, so the hook already finds it at the end of
// `callbacks`. With no test running, the call is ignored.
int DriverTest::Record(int32_t arg, int32_t ownerId, int32_t ownerItem, int32_t status) {
    DriverTest *t = current_;
    if (!t) return 0;
    const CallbackCall call{arg, ownerId, ownerItem, status};
    t->callbacks.push_back(call);
    if (t->onCallback) t->onCallback(call);
    return 0;
}

void ExportsTest::SetUp() {
    driver = std::make_unique<Fatek_FB_Series>();
    fatek::UseDriver(driver.get());
    info = ComInfo{};
    info.maxUnitsPerFrame = 32;
    info.defaultStation = 1;
    info.retryLimit = 3;
    info.linkId = 5;
    info.comMode = ComModeImageOnly;
    info.callbackArg = 77;
    SetComInfo(&info);
    RegistCallBackFuncIntf(nullptr, 0);
}

// The exports let go of the object before it is destroyed, so they never hold a pointer to a dead
// driver.
void ExportsTest::TearDown() {
    RegistCallBackFuncIntf(nullptr, 0);
    info.perVarStation = 0;
    fatek::UseDriver(nullptr);
    driver.reset();
}

// `data` is taken by value, so the caller's array stays as it was. A result other than 1 fails the
// test but does not stop it.
QByteArray ExportsTest::Get(int area, const char *address, int count, int station, QByteArray data) {
    QString text = QString::fromLatin1(address);
    EXPECT_EQ(GetRegisterData(nullptr, area, text, station, data, count), 1);
    return data;
}

int ExportsTest::SetImage(int area, const char *address, const QByteArray &bytes, int count, int station) {
    const int32_t mode = info.comMode;
    // The driver works from this same record, so the mode is switched only for the one call and
    // put back afterwards.
    info.comMode = ComModeImageOnly;
    QString name = QStringLiteral("var");
    QString text = QString::fromLatin1(address);
    QByteArray data = bytes;
    const int result = SetRegisterData(name, area, text, station, data, count, 7, 8);
    EXPECT_EQ(data, bytes);
    info.comMode = mode;
    return result;
}

QByteArray Reply(const SendFrame &frame, const QByteArray &data) {
    return SimPlc::Frame(frame.request.station, frame.frameBytes.mid(3, 2), "0" + data);
}

VarInfo *Answer(const SendFrame &frame, const QByteArray &data) {
    QByteArray reply = Reply(frame, data);
    return DataCom(&reply, reply.size());
}

// Four bytes fall away: STX in front, two checksum digits and ETX behind. A frame of 12 bytes
// gives the 8 bytes from position 1.
QByteArray Body(const SendFrame &frame) {
    return frame.frameBytes.mid(1, frame.frameBytes.size() - 4);
}

void DriverTest::SetUp() {
    driver = std::make_unique<Fatek_FB_Series>();
    fatek::UseDriver(driver.get());
    info = ComInfo{};
    info.maxUnitsPerFrame = 32;
    info.defaultStation = 1;
    info.retryLimit = 0;
    info.linkId = kLink;
    info.comMode = ComModeToPlc;
    info.callbackArg = kCallbackArg;
    SetComInfo(&info);
    // Set before Record is registered, so that the first callback already finds its test.
    current_ = this;
    RegistCallBackFuncIntf(&DriverTest::Record, 0);
}

void DriverTest::TearDown() {
    fatek::UseDriver(nullptr);
    driver.reset();
    // Cleared last, so a callback raised while the object is being destroyed is still recorded.
    current_ = nullptr;
}

// The link is taken from `info` at the time of the call, so a test that changes info.linkId must
// do so before it builds the entry.
VarInfo DriverTest::ReadEntry(int areaType, int startIndex, int count, int station) const {
    VarInfo v;
    v.ownerId = 0;
    v.ownerItem = -1;
    v.requestKind = RequestRead;
    v.linkId = info.linkId;
    v.areaType = areaType;
    v.addressText = QString::number(startIndex);
    v.startIndex = startIndex;
    v.count = count;
    v.station = station;
    return v;
}

// `count` and the payload's size are not compared, so a test can build an entry in which they
// disagree.
VarInfo DriverTest::WriteEntry(int areaType, int startIndex, int count, const QByteArray &payload,
                               int station) const {
    VarInfo v = ReadEntry(areaType, startIndex, count, station);
    v.requestKind = RequestWrite;
    v.payload = payload;
    return v;
}

int DriverTest::Plan(const std::vector<std::tuple<int, const char *, int>> &vars) {
    QList<ReadVarItem> items;
    for (const auto &v : vars) {
        ReadVarItem item;
        item.areaType = static_cast<uint8_t>(std::get<0>(v));
        item.addressText = QString::fromLatin1(std::get<1>(v));
        item.nameText = QStringLiteral("var");
        item.count = std::get<2>(v);
        item.station = 1;
        items.append(item);
    }
    return ReCreatReadVarList(&items);
}

// The export's result is not checked here, unlike in ExportsTest::Get.
QByteArray DriverTest::Image(int areaType, const char *address, int count, int station) {
    QString text = QString::fromLatin1(address);
    QByteArray data;
    GetRegisterData(nullptr, areaType, text, station, data, count);
    return data;
}

// The write follows whatever info.comMode says at the moment, unlike ExportsTest::SetImage. The
// export gets a copy of `data`.
int DriverTest::Write(int areaType, const char *address, const QByteArray &data, int count, int ownerId,
                      int ownerItem, int station) {
    QString name = QStringLiteral("w");
    QString text = QString::fromLatin1(address);
    QByteArray bytes = data;
    return SetRegisterData(name, areaType, text, station, bytes, count, ownerId, ownerItem);
}

} // namespace testplc
