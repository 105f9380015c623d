// fbpoll's driver loader against the one list of entry points: it resolves
// every name of driver/exports.list, read here from the file itself, to
// the function the loaded library exports under that name, and no other.
#include "host/core/driver_api.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <set>
#include <string>

namespace {

// The names of driver/exports.list: one per line, blank lines and lines
// starting with '#' left out.
std::set<std::string> ListedNames() {
    std::ifstream in(FATEKFB_EXPORTS_LIST_PATH);
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const size_t last = line.find_last_not_of(" \t\r");
        names.insert(line.substr(first, last - first + 1));
    }
    return names;
}

TEST(DriverApi, KnowsExactlyTheListedEntryPoints) {
    const std::set<std::string> listed = ListedNames();
    ASSERT_EQ(listed.size(), 13u) << "cannot read " << FATEKFB_EXPORTS_LIST_PATH;
    std::set<std::string> known;
    for (const char *name : fbhost::DriverApi::EntryNames())
        known.insert(name);
    EXPECT_EQ(known, listed);
}

TEST(DriverApi, ResolvesEveryListedNameToTheLibrarysExport) {
    fbhost::DriverApi api;
    QString error;
    ASSERT_TRUE(api.Load(FATEKFB_LIBRARY_PATH, &error)) << error.toStdString();
    // The same library again, as the loader holds it open.
    void *lib = dlopen(FATEKFB_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    for (const std::string &name : ListedNames()) {
        SCOPED_TRACE(name);
        const void *exported = dlsym(lib, name.c_str());
        ASSERT_NE(exported, nullptr);
        EXPECT_EQ(api.Entry(name.c_str()), exported);
    }
    EXPECT_EQ(api.Entry("Fatek_FB_Series"), nullptr);
    dlclose(lib);

    api.Unload();
    for (const std::string &name : ListedNames())
        EXPECT_EQ(api.Entry(name.c_str()), nullptr) << name << " after Unload";
}

} // namespace
