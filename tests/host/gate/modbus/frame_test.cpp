// The Modbus TCP frame reader's view of the bytes that have come: how long
// the frame is, and when its header and its function disagree. Frames
// written by hand (MBAP: transaction, protocol 0, length, unit; then the PDU).
#include "host/gate/modbus/modbus_server.h"

#include <gtest/gtest.h>
#include <vector>

using fbgate::ModbusFrame;
using fbgate::ScanModbusFrame;

namespace {

// A frame is 6 bytes up to and including the length field, plus as many bytes as that field says,
// so length 6 gives 12. The eighth byte is the function, which is why fewer bytes than that ask
// for 8. Once the function is known, its own fixed size is held against the header, and FC16 adds
// its byte count: 7 + 6 + 4 = 17 agrees with 6 + 11, while a count of 6 does not.
TEST(ModbusFrames, LengthFromTheFunctionOrTheHeader) {
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        ModbusFrame state;
        // The total size of the frame from its first byte, not the bytes still lacking.
        int need;
    } cases[] = {
        {"nothing yet", {}, ModbusFrame::More, 8},
        {"half a header", {0, 1, 0, 0, 0}, ModbusFrame::More, 8},
        {"FC3 header, PDU to come", {0, 1, 0, 0, 0, 6, 1, 3}, ModbusFrame::More, 12},
        {"FC3 whole", {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 4}, ModbusFrame::Complete, 12},
        {"FC6 whole", {0, 2, 0, 0, 0, 6, 1, 6, 0, 10, 0, 99}, ModbusFrame::Complete, 12},
        {"FC3 with a header that says 7 bytes", {0, 1, 0, 0, 0, 7, 1, 3}, ModbusFrame::Malformed, 8},
        {"FC16 of two registers",
         {0, 3, 0, 0, 0, 11, 1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2},
         ModbusFrame::Complete,
         17},
        {"FC16 header, registers to come", {0, 3, 0, 0, 0, 11, 1, 16, 0, 0, 0, 2, 4}, ModbusFrame::More, 17},
        {"FC16 byte count 6 for a header of 4",
         {0, 3, 0, 0, 0, 11, 1, 16, 0, 0, 0, 2, 6},
         ModbusFrame::Malformed,
         17},
        {"FC16 header too short for its count", {0, 3, 0, 0, 0, 6, 1, 16}, ModbusFrame::Malformed, 8},
        {"FC15 of 8 coils", {0, 4, 0, 0, 0, 8, 1, 15, 0, 0, 0, 8, 1, 0xFF}, ModbusFrame::Complete, 14},
        {"FC43/14 by its header", {0, 5, 0, 0, 0, 5, 1, 43, 14, 1, 0}, ModbusFrame::Complete, 11},
        {"a header of length 1", {0, 5, 0, 0, 0, 1, 1, 43}, ModbusFrame::Malformed, 8},
        {"the longest header", {0, 5, 0, 0, 0xFF, 0xFF, 1, 100}, ModbusFrame::More, 6 + 65535},
    };
    for (const auto &c : cases) {
        // Starting from -1 shows that the scan sets the size in each outcome, Malformed included.
        int need = -1;
        EXPECT_EQ(ScanModbusFrame(c.bytes.data(), static_cast<int>(c.bytes.size()), &need), c.state)
            << c.what;
        EXPECT_EQ(need, c.need) << c.what;
    }
}

} // namespace
