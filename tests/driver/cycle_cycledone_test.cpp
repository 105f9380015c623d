// cycleDone: set once more own requests have completed since the last
// failure or rebuild than the cyclic list has entries; cleared by every
// failure and by a rebuild.
#include "support/driver_fixture.h"

namespace {

using testplc::DriverTest;
using testplc::Words;
using Fault = testplc::SimPlc::Fault;

// Runs exchanges against the simulated PLC and checks on which turn info.cycleDone changes. SetUp
// plans three cyclic entries, so the flag is due at the fourth counted completion. Trace records
// it after every exchange, and successive Trace calls in a test continue from the count the
// previous one left.
class CycleDone : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(PlanThree(), 3);
        ASSERT_EQ(info.cycleDone, 0);
    }
    int PlanThree() { return Plan({{AreaD, "0", 1}, {AreaD, "100", 1}, {AreaD, "200", 1}}); }
    // cycleDone after each of `turns` exchanges.
    std::vector<int> Trace(int turns) {
        std::vector<int> out;
        for (int i = 0; i < turns; ++i) {
            Once();
            out.push_back(info.cycleDone);
        }
        return out;
    }
};

TEST_F(CycleDone, SetAtTheFourthCompletionOfThreeCyclicEntries) {
    EXPECT_EQ(Trace(5), (std::vector<int>{0, 0, 0, 1, 1}));
}

TEST_F(CycleDone, FailureClearsItAndRestartsTheCount) {
    info.retryLimit = 1;
    EXPECT_EQ(Trace(4), (std::vector<int>{0, 0, 0, 1}));
    plc.Inject(Fault::Drop);
    EXPECT_EQ(Once().resultCode, ResultRetry);
    EXPECT_EQ(info.cycleDone, 0);
    // Two completions, a failure, and the count starts from zero again.
    EXPECT_EQ(Trace(2), (std::vector<int>{0, 0}));
    plc.Inject(Fault::Truncate);
    EXPECT_EQ(Once().resultCode, ResultRetry);
    // The count stood at 2 before this failure; had it survived, the second turn here would
    // already give 1 (2 + 2 = 4 > 3).
    EXPECT_EQ(Trace(4), (std::vector<int>{0, 0, 0, 1}));
}

TEST_F(CycleDone, AbandonmentClearsIt) {
    EXPECT_EQ(Trace(4), (std::vector<int>{0, 0, 0, 1}));
    plc.Inject(Fault::WrongStation);
    // No retry is allowed here, so the first failure abandons the request.
    EXPECT_EQ(Once().resultCode, ResultBadReply);
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(Trace(4), (std::vector<int>{0, 0, 0, 1}));
}

TEST_F(CycleDone, RebuildClearsItAndRestartsTheCount) {
    EXPECT_EQ(Trace(3), (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(PlanThree(), 3);
    // Three completions came before the rebuild; a count carried over would set the flag on the
    // first turn.
    EXPECT_EQ(Trace(4), (std::vector<int>{0, 0, 0, 1}));
    ASSERT_EQ(PlanThree(), 3);
    EXPECT_EQ(info.cycleDone, 0);
}

TEST_F(CycleDone, EmptyRebuildLeavesIt) {
    EXPECT_EQ(Trace(4), (std::vector<int>{0, 0, 0, 1}));
    QList<ReadVarItem> none;
    EXPECT_EQ(ReCreatReadVarList(&none), 0);
    EXPECT_EQ(info.cycleDone, 1);
}

TEST_F(CycleDone, CountsOwnRequestsOfEveryListButNoForeignOnes) {
    VarInfo own = WriteEntry(AreaD, 300, 1, Words({1}));
    VarInfo foreign = WriteEntry(AreaD, 301, 1, Words({2}));
    foreign.linkId = kLink + 1;
    ASSERT_EQ(AddListWriteVar(&own, 1), 1);
    ASSERT_EQ(AddListWriteVar(&foreign, 1), 2);
    // Five turns serve two writes and three reads. Only four are own, so counting the foreign
    // write would set the flag one turn early.
    EXPECT_EQ(Trace(5), (std::vector<int>{0, 0, 0, 0, 1}));
}

} // namespace
