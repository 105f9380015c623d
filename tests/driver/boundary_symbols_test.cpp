// The library's dynamic symbol table holds exactly the host's entry points
// and the driver class's constructors and destructors: the names of
// driver/exports.list, by way of the header the build makes from it.
#include "fatekfb_export_names.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct DynamicSymbol {
    unsigned type;    // STT_*
    unsigned binding; // STB_*
};

struct ElfImage {
    std::vector<char> bytes;
    int elfClass = ELFCLASSNONE;
    std::map<std::string, DynamicSymbol> defined; // defined dynamic symbols by name
    std::string error;
};

template <class T> bool ReadAt(const std::vector<char> &bytes, size_t offset, T &out) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

// Walks the section headers to the dynamic symbol table and collects every
// symbol defined in the file (section index other than SHN_UNDEF).
template <class Ehdr, class Shdr, class Sym> void CollectDefined(ElfImage &img) {
    Ehdr eh;
    if (!ReadAt(img.bytes, 0, eh)) {
        img.error = "short ELF header";
        return;
    }
    std::vector<Shdr> sections(eh.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        if (!ReadAt(img.bytes, eh.e_shoff + i * eh.e_shentsize, sections[i])) {
            img.error = "short section header table";
            return;
        }
    }
    bool found = false;
    for (const Shdr &s : sections) {
        if (s.sh_type != SHT_DYNSYM) continue;
        found = true;
        if (s.sh_link >= sections.size() || s.sh_entsize == 0) {
            img.error = "bad dynamic symbol table";
            return;
        }
        const Shdr &strtab = sections[s.sh_link];
        const size_t n = s.sh_size / s.sh_entsize;
        for (size_t i = 1; i < n; ++i) {
            Sym sym;
            if (!ReadAt(img.bytes, s.sh_offset + i * s.sh_entsize, sym)) {
                img.error = "short symbol table";
                return;
            }
            if (sym.st_shndx == SHN_UNDEF) continue;
            const size_t at = strtab.sh_offset + sym.st_name;
            if (sym.st_name >= strtab.sh_size || at >= img.bytes.size()) {
                img.error = "bad symbol name";
                return;
            }
            const std::string name(img.bytes.data() + at,
                                   strnlen(img.bytes.data() + at, img.bytes.size() - at));
            // st_info packs type and binding the same way in both classes.
            img.defined[name] = {ELF32_ST_TYPE(sym.st_info), ELF32_ST_BIND(sym.st_info)};
        }
    }
    if (!found) img.error = "no dynamic symbol table";
}

ElfImage ReadLibrary(const char *path) {
    ElfImage img;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        img.error = std::string("cannot open ") + path;
        return img;
    }
    img.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (img.bytes.size() < EI_NIDENT || std::memcmp(img.bytes.data(), ELFMAG, SELFMAG) != 0) {
        img.error = "not an ELF file";
        return img;
    }
    img.elfClass = img.bytes[EI_CLASS];
    if (img.elfClass == ELFCLASS32)
        CollectDefined<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(img);
    else if (img.elfClass == ELFCLASS64)
        CollectDefined<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(img);
    else
        img.error = "unknown ELF class";
    return img;
}

// Symbols the linker itself defines in every shared object.
bool LinkerMade(const std::string &name) {
    static const std::set<std::string> names = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    return names.count(name) != 0;
}

class ExportedSymbols : public testing::Test {
protected:
    static void SetUpTestSuite() { image_ = new ElfImage(ReadLibrary(FATEKFB_LIBRARY_PATH)); }
    static void TearDownTestSuite() {
        delete image_;
        image_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(image_->error.empty()) << image_->error; }

    static ElfImage *image_;
};

ElfImage *ExportedSymbols::image_ = nullptr;

TEST_F(ExportedSymbols, LibraryMatchesTheBuildsWordSize) {
    EXPECT_EQ(image_->elfClass, sizeof(void *) == 4 ? ELFCLASS32 : ELFCLASS64);
}

TEST_F(ExportedSymbols, AreExactlyTheEntryPointsAndTheClassSymbols) {
    std::set<std::string> expected(std::begin(kFatekfbExportNames), std::end(kFatekfbExportNames));
    expected.insert(std::begin(kFatekfbClassSymbols), std::end(kFatekfbClassSymbols));
    std::set<std::string> actual;
    for (const auto &s : image_->defined) {
        if (!LinkerMade(s.first)) actual.insert(s.first);
    }
    std::string missing, extra;
    for (const std::string &n : expected)
        if (!actual.count(n)) missing += " " + n;
    for (const std::string &n : actual)
        if (!expected.count(n)) extra += " " + n;
    EXPECT_TRUE(missing.empty()) << "not exported:" << missing;
    EXPECT_TRUE(extra.empty()) << "exported but not part of the interface:" << extra;
}

TEST_F(ExportedSymbols, EntryPointsAreGlobalFunctions) {
    for (const char *name : kFatekfbExportNames) {
        SCOPED_TRACE(name);
        const auto it = image_->defined.find(name);
        ASSERT_NE(it, image_->defined.end());
        EXPECT_EQ(it->second.type, static_cast<unsigned>(STT_FUNC));
        EXPECT_EQ(it->second.binding, static_cast<unsigned>(STB_GLOBAL));
    }
    for (const char *name : kFatekfbClassSymbols) {
        SCOPED_TRACE(name);
        const auto it = image_->defined.find(name);
        ASSERT_NE(it, image_->defined.end());
        EXPECT_EQ(it->second.type, static_cast<unsigned>(STT_FUNC));
        EXPECT_NE(it->second.binding, static_cast<unsigned>(STB_LOCAL));
    }
}

} // namespace
