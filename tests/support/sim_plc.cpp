/*
 * Runs the tests' PLC on an fbsim::Simulator. Element reads and writes, Answer and Inject reach it
 * through Model(), which first swaps in a simulator of the other profile if fbsRanges has changed
 * since the last call. The request log and the fault count are read without that step, so asking
 * for them never causes a swap.
 */
#include "support/sim_plc.h"

#include <gtest/gtest.h>

namespace testplc {
namespace {

std::unique_ptr<fbsim::Simulator> MakeModel(bool fbsRanges) {
    fbsim::Config config;
    config.stations.clear();
    config.anyStation = true;
    config.profile = QString::fromLatin1(fbsRanges ? "default" : "flat");
    std::unique_ptr<fbsim::Simulator> model(new fbsim::Simulator(config));
    model->KeepRequests(true);
    return model;
}

fbsim::Fault ModelFault(SimPlc::Fault f) {
    switch (f) {
    case SimPlc::Fault::Drop:
        return fbsim::Fault::RequestLost;
    case SimPlc::Fault::Truncate:
        return fbsim::Fault::Truncated;
    case SimPlc::Fault::BadChecksum:
        return fbsim::Fault::BadChecksum;
    case SimPlc::Fault::WrongStation:
        return fbsim::Fault::WrongStation;
    case SimPlc::Fault::WrongCommand:
        return fbsim::Fault::WrongCommand;
    case SimPlc::Fault::ErrorCode:
        return fbsim::Fault::ErrorInPlace;
    case SimPlc::Fault::ErrorReply:
        return fbsim::Fault::ErrorReply;
    }
    return fbsim::Fault::RequestLost;
}

} // namespace

// The element is looked up by its text name, "D" and 100 giving "D100". A failed read gives 0. The
// signed 64-bit result holds any uint32_t, so a counter at 4294967295 doesn't turn negative.
Elements::Ref::operator int64_t() const {
    uint32_t v = 0;
    const QString name = QString::fromLatin1(elements_.prefix_) + QString::number(number_);
    if (!elements_.plc_.Model().Read(elements_.station_, name, v)) return 0;
    return v;
}

uint32_t Elements::Ref::operator=(uint32_t value) const {
    const QString name = QString::fromLatin1(elements_.prefix_) + QString::number(number_);
    elements_.plc_.Model().Write(elements_.station_, name, value);
    return value;
}

std::ostream &operator<<(std::ostream &os, const Elements::Ref &r) {
    return os << static_cast<int64_t>(r);
}

PlcMemory::PlcMemory(SimPlc &plc, int station)
    : R(plc, station, "R"), D(plc, station, "D"), RT(plc, station, "RT"), RC(plc, station, "RC"),
      F(plc, station, "F"), DRC(plc, station, "DRC"), X(plc, station, "X"), Y(plc, station, "Y"),
      M(plc, station, "M"), S(plc, station, "S"), T(plc, station, "T"), C(plc, station, "C") {}

SimPlc::SimPlc() : model_(MakeModel(false)) {}

SimPlc::~SimPlc() = default;

// The swap waits for the next access after fbsRanges is set. It destroys the old simulator, so a
// reference from an earlier call must not be kept across a change of the flag.
fbsim::Simulator &SimPlc::Model() {
    if (fbsRanges != modelFbs_) {
        // A model of the other profile takes over the memory; the request
        // log keeps what the old one saw.
        if (model_->QueuedFaults() > 0) ADD_FAILURE() << "fbsRanges changed with faults queued";
        std::unique_ptr<fbsim::Simulator> next = MakeModel(fbsRanges);
        QString error;
        if (!next->LoadJson(model_->DumpJson(), &error))
            ADD_FAILURE() << "the memory does not fit the new ranges: " << error.toStdString();
        // The old log has to be taken before the move below destroys its owner.
        earlierRequests_ += model_->Requests();
        model_ = std::move(next);
        modelFbs_ = fbsRanges;
    }
    return *model_;
}

PlcMemory &SimPlc::At(int station) {
    // A PlcMemory refers to this SimPlc and not to a simulator, so it stays usable after a swap.
    std::unique_ptr<PlcMemory> &m = memory_[station];
    if (!m) m.reset(new PlcMemory(*this, station));
    return *m;
}

QByteArray SimPlc::Answer(const QByteArray &request) {
    fbsim::Simulator &model = Model();
    model.SetLowerCaseReplies(lowerCaseHex);
    return model.Handle(request).bytes;
}

QList<QByteArray> SimPlc::Requests() const {
    return earlierRequests_ + model_->Requests();
}

void SimPlc::ClearRequests() {
    earlierRequests_.clear();
    model_->ClearRequests();
}

void SimPlc::Inject(Fault fault, int times) {
    // Model() settles a pending profile change before the fault is queued; otherwise the next
    // Answer would swap with a fault waiting and fail the test. Set errorChar before this call.
    Model().QueueFault(ModelFault(fault), times, errorChar);
}

int SimPlc::PendingFaults() const {
    return model_->QueuedFaults();
}

QByteArray SimPlc::Frame(int station, const QByteArray &command, const QByteArray &body) {
    return fbsim::MakeFrame(station, command, body);
}

int SimPlc::Checksum(const QByteArray &bytes) {
    // fbsim gives the checksum as hex digits: "1A" becomes 26.
    return fbsim::Checksum(bytes).toInt(nullptr, 16);
}

} // namespace testplc
