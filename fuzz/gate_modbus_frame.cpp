// Fuzz target: fbgate's Modbus TCP frame reader (ScanModbusFrame) over
// bytes arriving in pieces, as a client would send them.
//
// Checked for every prefix the reader is shown: it asks for at least the
// header and the function code and never more than the longest frame the
// header can declare; it says Complete only once the bytes it asked for
// have come; its verdict on a prefix never changes once it is Complete or
// Malformed as more bytes come; and a Complete frame's header length agrees
// with the bytes (and a write's byte count with its header).
#include "fuzz/gate_check.h"
#include "host/gate/modbus/modbus_server.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using fbgate::ModbusFrame;
    const int total = static_cast<int>(std::min<size_t>(size, 6 + 65535 + 16));
    ModbusFrame settled = ModbusFrame::More;
    int settledNeed = 0;
    for (int have = 0; have <= total; ++have) {
        int need = -1;
        const ModbusFrame state = fbgate::ScanModbusFrame(data, have, &need);
        GATE_CHECK(need >= 8 && need <= 6 + 65535);
        if (settled != ModbusFrame::More) {
            // The reader stops at a verdict; asked again with more bytes it
            // gives the same one.
            GATE_CHECK(state == settled && need == settledNeed);
            continue;
        }
        if (state == ModbusFrame::Complete) {
            GATE_CHECK(have >= need);
            const int declared = 6 + ((data[4] << 8) | data[5]);
            const int function = data[7];
            if (function >= 1 && function <= 6)
                GATE_CHECK(need == 12 && declared == 12);
            else
                GATE_CHECK(need == declared);
            if (function == 15 || function == 16) GATE_CHECK(need >= 13 && 13 + data[12] == need);
        } else if (state == ModbusFrame::More) {
            GATE_CHECK(have < need);
        }
        if (state != ModbusFrame::More) {
            settled = state;
            settledNeed = need;
        }
    }
    return 0;
}
