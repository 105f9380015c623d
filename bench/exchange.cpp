// Driver CPU time of one exchange: ComCommunication, then DataCom with a
// canned reply of the right bytes, decoded into the image.
#include "support.h"

#include <benchmark/benchmark.h>

namespace {

void Exchange(benchmark::State &state, bench::ExchangeKind kind) {
    const bench::Exchange x = bench::SetupExchange(kind);
    int failures = 0;
    for (auto _ : state) {
        if (x.write) bench::QueueWrite();
        failures += bench::RunExchange(x) != 1;
    }
    if (failures) state.SkipWithError("a reply was not accepted");
    state.counters["request_bytes"] = x.requestBytes;
    state.counters["reply_bytes"] = x.replyBytes;
    state.SetLabel(x.label);
}

} // namespace

void RegisterExchangeBenchmarks() {
    using bench::ExchangeKind;
    benchmark::RegisterBenchmark("exchange/read32", Exchange, ExchangeKind::Read32Registers)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("exchange/bits16", Exchange, ExchangeKind::Read16BitWords)
        ->Unit(benchmark::kNanosecond);
    // The write is queued with SetRegisterData in every iteration: the
    // figure is the whole write, queueing and exchange.
    benchmark::RegisterBenchmark("exchange/write1", Exchange, ExchangeKind::Write1Register)
        ->Unit(benchmark::kNanosecond);
}
