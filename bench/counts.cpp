// Figures that are counted rather than timed, printed as one JSON object:
// frames and wire characters per poll cycle of an HMI screen, and the
// memory the driver object, its list entries and its extension table
// records take.
#include "support.h"

#include "driver/fatek_fb_series.h"
#include "image/register_image.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

// Heap bytes handed out through operator new and not yet returned. Qt's
// texts and byte arrays come from malloc directly: mallinfo2 counts those.
namespace {
long long NewBytes = 0;
long long MallocCalls = 0;
} // namespace

// Every allocation of the process, the loaded library's and Qt's included,
// goes through these (the executable's definitions come first in the
// symbol lookup); they count the calls and hand over to the C library.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t size) {
    ++MallocCalls;
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    ++MallocCalls;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    ++MallocCalls;
    return __libc_realloc(p, size);
}
}

void *operator new(size_t size) {
    void *p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    NewBytes += static_cast<long long>(malloc_usable_size(p));
    return p;
}
void *operator new[](size_t size) {
    return operator new(size);
}
void operator delete(void *p) noexcept {
    if (!p) return;
    NewBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void operator delete[](void *p) noexcept {
    operator delete(p);
}
void operator delete(void *p, size_t) noexcept {
    operator delete(p);
}
void operator delete[](void *p, size_t) noexcept {
    operator delete(p);
}

using bench::Drv;

namespace {

long long MallocInUse() {
    return static_cast<long long>(mallinfo2().uordblks);
}

struct Heap {
    long long newBytes, mallocBytes;
    static Heap Now() { return Heap{NewBytes, MallocInUse()}; }
};

struct Cycle {
    int frames = 0;
    long long chars = 0; // request and reply characters of one whole cycle
};

// Plans `items` and runs one polling cycle against correct replies.
Cycle RunCycle(QList<ReadVarItem> &items, bool perStation, int m) {
    bench::Configure(perStation, ComModeImageOnly, m);
    Cycle c;
    c.frames = Drv().ReCreatReadVarList(&items);
    for (int i = 0; i < c.frames; ++i) {
        SendFrame *f = Drv().ComCommunication();
        if (!f) break;
        c.chars += f->frameLength + f->replyLength;
        QByteArray reply = bench::AnswerFor(*f);
        Drv().DataCom(&reply, reply.size());
    }
    return c;
}

Cycle OneFramePerTag(const QList<ReadVarItem> &items) {
    Cycle total;
    for (const ReadVarItem &it : items) {
        QList<ReadVarItem> one;
        one.append(it);
        const Cycle c = RunCycle(one, false, 32);
        total.frames += c.frames;
        total.chars += c.chars;
    }
    return total;
}

std::string CycleJson(const char *name, int m, const Cycle &c) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "{\"name\": \"%s\", \"m\": %d, \"frames\": %d, \"chars\": %lld}", name, m,
                  c.frames, c.chars);
    return buf;
}

} // namespace

int main(int argc, char **argv) {
    bench::LoadDriverFromArgs(argc, argv);
    std::vector<std::string> cycles;
    QList<ReadVarItem> screen = bench::HmiScreen();
    cycles.push_back(CycleJson("one frame per tag", 32, OneFramePerTag(screen)));
    for (int m : {16, 32, 64})
        cycles.push_back(CycleJson("planned, default station", m, RunCycle(screen, false, m)));
    cycles.push_back(CycleJson("per-station mode (no merging)", 32, RunCycle(screen, true, 32)));

    // Cost per cyclic list entry: a planned list of distinct variables in
    // the per-station mode (one entry each, texts shared with the host's list).
    const int kEntries = 20000;
    QList<ReadVarItem> distinct;
    for (int i = 0; i < kEntries; ++i)
        distinct.append(bench::Item(AreaD, i % 10000, 1, 1 + i / 10000));
    bench::Configure(true, ComModeImageOnly);
    const Heap e0 = Heap::Now();
    const int planned = Drv().ReCreatReadVarList(&distinct);
    const Heap e1 = Heap::Now();
    QList<ReadVarItem> none;
    Drv().ReCreatReadVarList(&none);

    // The same through AddListReadVar, entries made by the host.
    std::vector<VarInfo> made(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        made[i].areaType = AreaD;
        made[i].startIndex = i;
        made[i].count = 1;
        made[i].varName = distinct.at(i).nameText;
        made[i].addressText = distinct.at(i).addressText;
    }
    const Heap a0 = Heap::Now();
    for (VarInfo &v : made)
        Drv().AddListReadVar(&v);
    const Heap a1 = Heap::Now();
    Drv().ReCreatReadVarList(&none);

    // Cost per extension table record, at two table sizes.
    bench::Configure(true, ComModeImageOnly);
    const Heap x0 = Heap::Now();
    bench::FillExtTable(1000);
    const Heap x1 = Heap::Now();
    bench::FillExtTable(100000);
    const Heap x2 = Heap::Now();

    // Allocations of planning: the same 100000-variable per-station list
    // planned twice; the second call is counted (the first one sized what
    // the planner keeps between calls).
    QList<ReadVarItem> big = bench::GenerateVariables(100000, true);
    bench::Configure(true, ComModeImageOnly);
    Drv().ReCreatReadVarList(&big);
    const long long m0 = MallocCalls;
    const int bigEntries = Drv().ReCreatReadVarList(&big);
    const long long m1 = MallocCalls;
    Drv().ReCreatReadVarList(&none);

    std::printf("{\n  \"cycles\": [\n");
    for (size_t i = 0; i < cycles.size(); ++i)
        std::printf("    %s%s\n", cycles[i].c_str(), i + 1 < cycles.size() ? "," : "");
    std::printf("  ],\n");
    std::printf("  \"sizeof\": {\"Fatek_FB_Series\": %zu, \"RegisterImage\": %zu, \"VarInfo\": %zu, "
                "\"SendFrame\": %zu, \"ExtRegister\": %zu},\n",
                sizeof(Fatek_FB_Series), sizeof(fatek::RegisterImage), sizeof(VarInfo), sizeof(SendFrame),
                sizeof(fatek::ExtRegister));
    const auto per = [](long long bytes, int n) { return n > 0 ? static_cast<double>(bytes) / n : 0.0; };
    std::printf("  \"list_entry_planned\": {\"entries\": %d, \"new_bytes\": %.1f, \"malloc_bytes\": %.1f},\n",
                planned, per(e1.newBytes - e0.newBytes, planned),
                per(e1.mallocBytes - e0.mallocBytes, planned));
    std::printf("  \"list_entry_added\": {\"entries\": %d, \"new_bytes\": %.1f, \"malloc_bytes\": %.1f},\n",
                kEntries, per(a1.newBytes - a0.newBytes, kEntries),
                per(a1.mallocBytes - a0.mallocBytes, kEntries));
    std::printf("  \"plan_allocations\": {\"variables\": %d, \"entries\": %d, \"calls\": %lld, "
                "\"per_variable\": %.3f},\n",
                big.size(), bigEntries, m1 - m0, per(m1 - m0, big.size()));
    std::printf("  \"ext_record\": [\n");
    std::printf("    {\"records\": 1000, \"new_bytes\": %.1f, \"malloc_bytes\": %.1f},\n",
                per(x1.newBytes - x0.newBytes, 1000), per(x1.mallocBytes - x0.mallocBytes, 1000));
    std::printf("    {\"records\": 100000, \"new_bytes\": %.1f, \"malloc_bytes\": %.1f}\n",
                per(x2.newBytes - x0.newBytes, 100000), per(x2.mallocBytes - x0.mallocBytes, 100000));
    std::printf("  ]\n}\n");
    return 0;
}
