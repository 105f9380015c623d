// Bad host input, as a table: every export given arguments outside what it
// is meant for (negative and out-of-range addresses, counts of 0, negative
// and 2^31 - 1, area types outside 0 to 11, maxUnitsPerFrame 0 or
// negative, null pointers, replies of every length). Each row states the
// result the call must give; after it the driver must still work: a
// cyclic read and a write through the exports reach the PLC and the image.
#include "support/driver_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using testplc::DriverTest;
using testplc::SimPlc;
using testplc::Words;

class BadInput;

struct Row {
    std::string name;
    std::function<int(BadInput &)> call;
    int expected;
};

class BadInput : public DriverTest, public ::testing::WithParamInterface<Row> {
public:
    // The rows of the table work on the fixture.
    using DriverTest::callbacks;
    using DriverTest::Image;
    using DriverTest::info;
    using DriverTest::plc;
    using DriverTest::Run;

    // GetRegisterData into a 3-byte array; the array must afterwards hold
    // `size` bytes, or be untouched when `size` is -1.
    int Get(int area, const char *address, int count, int size) {
        QString text = QString::fromLatin1(address);
        const QByteArray before("XYZ");
        QByteArray data = before;
        const int result = GetRegisterData(nullptr, area, text, 1, data, count);
        if (size < 0)
            EXPECT_EQ(data, before) << "the array was changed";
        else
            EXPECT_EQ(data.size(), size);
        return result;
    }
    int Set(int area, const char *address, int count, const QByteArray &data = Words({1, 2})) {
        return Write(area, address, data, count);
    }
    int OnceRead(int area, const char *address, int count, int ownerId = 1) {
        VarInfo v = ReadEntry(area, 0, count);
        v.addressText = QString::fromLatin1(address);
        v.ownerId = ownerId;
        v.ownerItem = 0;
        return AddListOnceReadVar(&v, 0);
    }
    int PlanOne(int area, const char *address, int count) { return Plan({{area, address, count}}); }
    int DirectRead(int area, int start, int count) {
        VarInfo v = ReadEntry(area, start, count);
        return AddListReadVar(&v);
    }
    int DirectWrite(int area, int start, int count) {
        VarInfo v = WriteEntry(area, start, count, Words({7, 8}));
        return AddListWriteVar(&v, 1);
    }
    // One exchange of a cyclic D100 x2 read (17-byte reply) answered with
    // the first `length` bytes of the PLC's reply (padded with '0'), and
    // `received` given as the received length (by default the array's size).
    static constexpr int kArraySize = INT_MIN;
    int Reply(int length, int received = kArraySize, bool nullReply = false) {
        PlanOne(AreaD, "100", 2);
        SendFrame *f = ComCommunication();
        EXPECT_NE(f, nullptr);
        if (!f) return -1;
        QByteArray reply = plc.Answer(f->frameBytes);
        while (reply.size() < length)
            reply.append('0');
        reply.truncate(length);
        VarInfo *r = DataCom(nullReply ? nullptr : &reply, received == kArraySize ? reply.size() : received);
        return r->resultCode;
    }

    // Finishes whatever the row left pending, then proves the driver works.
    void ExpectWorking() {
        QList<ReadVarItem> none;
        ReCreatReadVarList(&none);
        int nulls = 0;
        for (int turn = 0; nulls < 2; ++turn) {
            ASSERT_LT(turn, 20000) << "the lists do not drain";
            nulls = Once().sent ? 0 : nulls + 1;
        }
        info.maxUnitsPerFrame = 32;
        info.retryLimit = 0;
        info.comMode = ComModeToPlc;
        info.perVarStation = 0;
        plc.At(1).R[500] = 0x1111;
        plc.At(1).R[501] = 0x2222;
        ASSERT_EQ(PlanOne(AreaR, "500", 2), 1);
        ASSERT_EQ(Write(AreaR, "600", Words({0x4321}), 1), 1);
        for (const auto &x : Run(3))
            EXPECT_EQ(x.resultCode, ResultDone) << x.frame.constData();
        EXPECT_EQ(plc.At(1).R[600], 0x4321);
        EXPECT_EQ(Image(AreaR, "500", 2), Words({0x1111, 0x2222}));
        EXPECT_EQ(Image(AreaR, "600", 1), Words({0x4321}));
    }
};

TEST_P(BadInput, GivesItsResultAndLeavesTheDriverWorking) {
    const Row &row = GetParam();
    EXPECT_EQ(row.call(*this), row.expected);
    ExpectWorking();
}

std::vector<Row> Rows() {
    std::vector<Row> rows = {
        // GetRegisterData: 0 for an invalid address (array untouched), 1
        // otherwise, with only what lies inside the area produced.
        {"Get_D100x2", [](BadInput &t) { return t.Get(AreaD, "100", 2, 4); }, 1},
        {"Get_negative_address", [](BadInput &t) { return t.Get(AreaD, "-1", 2, -1); }, 0},
        {"Get_address_past_the_area", [](BadInput &t) { return t.Get(AreaD, "10000", 1, -1); }, 0},
        {"Get_address_2pow31m1", [](BadInput &t) { return t.Get(AreaD, "2147483647", 1, -1); }, 0},
        {"Get_count_past_the_end", [](BadInput &t) { return t.Get(AreaD, "9999", 5, 3); }, 1},
        {"Get_address_not_a_number", [](BadInput &t) { return t.Get(AreaD, "abc", 1, 3); }, 1},
        {"Get_address_empty", [](BadInput &t) { return t.Get(AreaD, "", 1, 3); }, 1},
        {"Get_address_beyond_int", [](BadInput &t) { return t.Get(AreaD, "99999999999", 1, 3); }, 1},
        {"Get_count_0", [](BadInput &t) { return t.Get(AreaD, "100", 0, -1); }, 1},
        {"Get_count_negative", [](BadInput &t) { return t.Get(AreaD, "100", -1, -1); }, 1},
        {"Get_count_2pow31m1", [](BadInput &t) { return t.Get(AreaD, "100", INT_MAX, 2 * 9900); }, 1},
        {"Get_count_min", [](BadInput &t) { return t.Get(AreaD, "100", INT_MIN, -1); }, 1},
        {"Get_area_negative", [](BadInput &t) { return t.Get(-1, "100", 2, -1); }, 1},
        {"Get_area_12", [](BadInput &t) { return t.Get(12, "100", 2, -1); }, 1},
        {"Get_area_max", [](BadInput &t) { return t.Get(INT_MAX, "100", 2, -1); }, 1},
        {"Get_area_min", [](BadInput &t) { return t.Get(INT_MIN, "100", 2, -1); }, 1},
        {"Get_DRC199", [](BadInput &t) { return t.Get(AreaDRC, "199", 2, -1); }, 0},
        {"Get_DRC200_half_a_counter", [](BadInput &t) { return t.Get(AreaDRC, "200", 1, -1); }, 1},
        {"Get_DRC257x4_past_the_end", [](BadInput &t) { return t.Get(AreaDRC, "257", 4, 4); }, 1},
        {"Get_DRC258", [](BadInput &t) { return t.Get(AreaDRC, "258", 2, -1); }, 0},
        {"Get_X19999x2_past_the_end", [](BadInput &t) { return t.Get(AreaX, "19999", 2, 3); }, 1},
        {"Get_X20000", [](BadInput &t) { return t.Get(AreaX, "20000", 1, -1); }, 0},

        // SetRegisterData with writes to the PLC: 0 when nothing can be
        // queued, else the number of queued pieces.
        {"Set_D100x2", [](BadInput &t) { return t.Set(AreaD, "100", 2); }, 1},
        {"Set_area_X", [](BadInput &t) { return t.Set(AreaX, "0", 1); }, 0},
        {"Set_area_T", [](BadInput &t) { return t.Set(AreaT, "0", 1); }, 0},
        {"Set_area_C", [](BadInput &t) { return t.Set(AreaC, "0", 1); }, 0},
        {"Set_area_negative", [](BadInput &t) { return t.Set(-1, "0", 1); }, 0},
        {"Set_area_12", [](BadInput &t) { return t.Set(12, "0", 1); }, 0},
        {"Set_area_min", [](BadInput &t) { return t.Set(INT_MIN, "0", 1); }, 0},
        {"Set_count_0", [](BadInput &t) { return t.Set(AreaD, "100", 0); }, 0},
        {"Set_count_negative", [](BadInput &t) { return t.Set(AreaD, "100", -1); }, 0},
        {"Set_count_min", [](BadInput &t) { return t.Set(AreaD, "100", INT_MIN); }, 0},
        // 3996 registers to D4095, the unit's last, in pieces of 32.
        {"Set_count_2pow31m1", [](BadInput &t) { return t.Set(AreaD, "100", INT_MAX); }, 125},
        {"Set_negative_address", [](BadInput &t) { return t.Set(AreaD, "-5", 1); }, 0},
        {"Set_address_past_the_area", [](BadInput &t) { return t.Set(AreaD, "10000", 1); }, 0},
        {"Set_DRC199", [](BadInput &t) { return t.Set(AreaDRC, "199", 2); }, 0},
        {"Set_Y19999x5_past_the_end", [](BadInput &t) { return t.Set(AreaY, "19999", 5, QByteArray(5, 1)); },
         0},
        {"Set_Y254x5_past_the_end", [](BadInput &t) { return t.Set(AreaY, "254", 5, QByteArray(5, 1)); }, 2},
        {"Set_no_data", [](BadInput &t) { return t.Set(AreaD, "100", 2, QByteArray()); }, 1},
        {"Set_maxUnitsPerFrame_0",
         [](BadInput &t) {
             t.info.maxUnitsPerFrame = 0;
             return t.Set(AreaD, "100", 3, Words({1, 2, 3}));
         },
         3},
        {"Set_maxUnitsPerFrame_negative",
         [](BadInput &t) {
             t.info.maxUnitsPerFrame = -4;
             return t.Set(AreaD, "100", 3, Words({1, 2, 3}));
         },
         3},
        {"Set_image_only_area_12",
         [](BadInput &t) {
             t.info.comMode = ComModeImageOnly;
             return t.Set(12, "100", 2);
         },
         1},
        {"Set_image_only_negative_address",
         [](BadInput &t) {
             t.info.comMode = ComModeImageOnly;
             return t.Set(AreaD, "-1", 2);
         },
         0},

        // One-shot reads (filtered path): the list size, 0 for an invalid address.
        {"Once_D100x2", [](BadInput &t) { return t.OnceRead(AreaD, "100", 2); }, 1},
        {"Once_count_0", [](BadInput &t) { return t.OnceRead(AreaD, "100", 0); }, 0},
        {"Once_count_negative", [](BadInput &t) { return t.OnceRead(AreaD, "100", -1); }, 0},
        {"Once_count_2pow31m1", [](BadInput &t) { return t.OnceRead(AreaD, "100", INT_MAX); }, 125},
        {"Once_negative_address", [](BadInput &t) { return t.OnceRead(AreaD, "-1", 2); }, 0},
        {"Once_DRC150", [](BadInput &t) { return t.OnceRead(AreaDRC, "150", 2); }, 0},
        {"Once_address_past_the_area", [](BadInput &t) { return t.OnceRead(AreaD, "10000", 2); }, 0},
        // Queued, gets no frame, and is called back as abandoned.
        {"Once_area_12",
         [](BadInput &t) {
             const int size = t.OnceRead(12, "100", 1, 9);
             t.Run(2);
             EXPECT_EQ(t.callbacks.size(), 1u);
             if (!t.callbacks.empty()) {
                 EXPECT_EQ(t.callbacks[0].status, CallbackAbandoned);
             }
             return size;
         },
         1},
        {"Once_maxUnitsPerFrame_0",
         [](BadInput &t) {
             t.info.maxUnitsPerFrame = 0;
             return t.OnceRead(AreaD, "100", 5);
         },
         5},
        {"Once_maxUnitsPerFrame_negative",
         [](BadInput &t) {
             t.info.maxUnitsPerFrame = INT_MIN;
             return t.OnceRead(AreaD, "100", 5);
         },
         5},

        // The planner: invalid variables are left out.
        {"Plan_D100x5_maxUnitsPerFrame_0",
         [](BadInput &t) {
             t.info.maxUnitsPerFrame = 0;
             return t.PlanOne(AreaD, "100", 5);
         },
         5},
        {"Plan_count_0", [](BadInput &t) { return t.PlanOne(AreaD, "100", 0); }, 0},
        {"Plan_count_negative", [](BadInput &t) { return t.PlanOne(AreaD, "100", -7); }, 0},
        {"Plan_count_2pow31m1", [](BadInput &t) { return t.PlanOne(AreaD, "0", INT_MAX); }, 128},
        {"Plan_area_12", [](BadInput &t) { return t.PlanOne(12, "100", 2); }, 0},
        {"Plan_area_255", [](BadInput &t) { return t.PlanOne(255, "100", 2); }, 0},
        {"Plan_negative_address", [](BadInput &t) { return t.PlanOne(AreaD, "-5", 2); }, 0},
        {"Plan_address_past_the_area", [](BadInput &t) { return t.PlanOne(AreaD, "10000", 2); }, 0},

        // Entries the host adds itself, with no check: they get no frame,
        // or a frame the PLC refuses; neither holds up the lists.
        {"Direct_cyclic_area_12", [](BadInput &t) { return t.DirectRead(12, 0, 1); }, 1},
        {"Direct_cyclic_count_2pow31m1", [](BadInput &t) { return t.DirectRead(AreaD, 0, INT_MAX); }, 1},
        {"Direct_cyclic_negative_start", [](BadInput &t) { return t.DirectRead(AreaD, -5, 2); }, 1},
        {"Direct_write_area_X", [](BadInput &t) { return t.DirectWrite(AreaX, 0, 1); }, 1},
        {"Direct_write_area_T", [](BadInput &t) { return t.DirectWrite(AreaT, 0, 1); }, 1},
        {"Direct_write_count_negative", [](BadInput &t) { return t.DirectWrite(AreaD, 0, -1); }, 1},

        // Null pointers.
        {"Null_AddListReadVar", [](BadInput &) { return AddListReadVar(nullptr); }, 0},
        {"Null_AddListWriteVar", [](BadInput &) { return AddListWriteVar(nullptr, 0); }, 0},
        {"Null_AddListOnceReadVar", [](BadInput &) { return AddListOnceReadVar(nullptr, 0); }, 0},
        {"Null_ReCreatReadVarList", [](BadInput &) { return ReCreatReadVarList(nullptr); }, 0},
        {"Null_reply_nothing_in_flight", [](BadInput &) { return DataCom(nullptr, 0)->resultCode; },
         ResultDone},
        {"Null_reply_17_bytes_claimed", [](BadInput &t) { return t.Reply(17, 17, true); }, ResultBadReply},
        {"Null_reply_nothing_received", [](BadInput &t) { return t.Reply(0, 0, true); }, ResultNoReply},

        // Received lengths that disagree with the array.
        {"Reply_received_negative", [](BadInput &t) { return t.Reply(17, -5); }, ResultBadReply},
        {"Reply_received_more_than_the_array", [](BadInput &t) { return t.Reply(5, 17); }, ResultBadReply},
        {"Reply_received_less_than_the_array", [](BadInput &t) { return t.Reply(17, 5); }, ResultBadReply},
        {"Reply_received_max", [](BadInput &t) { return t.Reply(17, INT_MAX); }, ResultBadReply},

        // Address conversion.
        {"Address_DRC199",
         [](BadInput &) {
             QString s = QStringLiteral("199");
             return PLCAddressChangeIntef(AreaDRC, s);
         },
         -1},
        {"Address_area_min",
         [](BadInput &) {
             QString s = QStringLiteral("5");
             return PLCAddressChangeIntef(INT_MIN, s);
         },
         5},
    };
    // Replies of every length from 0 to past the expected 17 bytes: only
    // the whole reply is accepted, nothing else is stored.
    for (int length = 0; length <= 22; ++length) {
        const int code = length == 0 ? ResultNoReply : length == 17 ? ResultDone : ResultBadReply;
        rows.push_back(
            {"Reply_length_" + std::to_string(length),
             [length](BadInput &t) {
                 t.plc.At(1).D[100] = 0xBEEF;
                 t.plc.At(1).D[101] = 0xCAFE;
                 const QByteArray before = t.Image(AreaD, "100", 2);
                 const int result = t.Reply(length);
                 EXPECT_EQ(t.Image(AreaD, "100", 2), length == 17 ? Words({0xBEEF, 0xCAFE}) : before);
                 return result;
             },
             code});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row> &p) { return p.param.name; });

} // namespace
