// The DLL's own tables, read from the loaded image: a PE32 DLL for i386
// whose export table holds exactly the host's entry points under their
// plain names and the driver class's constructor and destructor, and whose
// imports are Qt5Core.dll and the system's DLLs only (the C and C++
// runtimes are linked in). The names are those of driver/exports.list, by
// way of the header the build makes from it.
#include "boundary_loaded_driver.h"
#include "fatekfb_export_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <string>

using namespace boundary;

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

class DllTables : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.error().empty()) << lib.error();
        base = reinterpret_cast<const unsigned char *>(GetModuleHandleA(FATEKFB_LIBRARY_PATH));
        ASSERT_NE(base, nullptr);
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
        ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    }

    template <class T> const T *At(DWORD rva) const { return reinterpret_cast<const T *>(base + rva); }
    const IMAGE_DATA_DIRECTORY &Directory(int which) const { return nt->OptionalHeader.DataDirectory[which]; }

    LoadedDriver lib;
    const unsigned char *base = nullptr;
    const IMAGE_NT_HEADERS32 *nt = nullptr;
};

TEST_F(DllTables, IsA32BitDll) {
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    EXPECT_NE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL, 0);
}

TEST_F(DllTables, ExportsExactlyTheEntryPointsAndTheClassSymbols) {
    const IMAGE_DATA_DIRECTORY &dir = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(dir.VirtualAddress, 0u);
    const auto *exports = At<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
    EXPECT_STREQ(At<char>(exports->Name), "fatekfb.dll");
    // Every function has a name: nothing is exported by ordinal alone.
    EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames);

    std::set<std::string> actual;
    const DWORD *names = At<DWORD>(exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        actual.insert(At<char>(names[i]));
    std::set<std::string> expected(std::begin(kFatekfbExportNames), std::end(kFatekfbExportNames));
    expected.insert(std::begin(kFatekfbClassSymbols), std::end(kFatekfbClassSymbols));
    std::string missing, extra;
    for (const std::string &n : expected)
        if (!actual.count(n)) missing += " " + n;
    for (const std::string &n : actual)
        if (!expected.count(n)) extra += " " + n;
    EXPECT_TRUE(missing.empty()) << "not exported:" << missing;
    EXPECT_TRUE(extra.empty()) << "exported but not part of the interface:" << extra;

    // Each name leads to code inside this DLL, the one GetProcAddress finds.
    for (const std::string &n : expected) {
        SCOPED_TRACE(n);
        const void *p = lib.Symbol(n.c_str());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(ModuleFileOf(p), ExpectedLibraryFile());
    }
}

TEST_F(DllTables, ImportsOnlyQtCoreAndSystemDlls) {
    const IMAGE_DATA_DIRECTORY &dir = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(dir.VirtualAddress, 0u);
    char system[MAX_PATH];
    const UINT n = GetSystemDirectoryA(system, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::set<std::string> imports;
    for (const auto *d = At<IMAGE_IMPORT_DESCRIPTOR>(dir.VirtualAddress); d->Name != 0; ++d)
        imports.insert(Lower(At<char>(d->Name)));
    EXPECT_EQ(imports.count("qt5core.dll"), 1u);
    for (const char *runtime : {"libstdc++-6.dll", "libgcc_s_dw2-1.dll", "libwinpthread-1.dll"})
        EXPECT_EQ(imports.count(runtime), 0u) << runtime << " must be linked in, not imported";
    for (const std::string &dll : imports) {
        if (dll == "qt5core.dll") continue;
        SCOPED_TRACE(dll);
        const std::string path = std::string(system, n) + "\\" + dll;
        EXPECT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << "not a system DLL";
    }
}

} // namespace
