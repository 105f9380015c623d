// Reads a Markdown table out of a document of the source tree, so that a
// test can hold the document's figures against the code that has them.
// Header only and free of the driver's code: fbsim's and fbgate's tests
// use it too. The including target defines FATEKFB_SOURCE_DIR.
#ifndef FATEKFB_TESTS_SUPPORT_DOC_TABLES_H
#define FATEKFB_TESTS_SUPPORT_DOC_TABLES_H

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace doctables {

using Row = std::vector<std::string>;
using NumberRange = std::pair<long, long>;

inline std::string Trim(const std::string &s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The body rows (cells trimmed) of the first table after the heading line
// `heading` (as written, "## Element areas") in `file`, a path from the
// top of the source tree; empty when there is no such heading or table.
inline std::vector<Row> TableAfter(const std::string &file, const std::string &heading) {
    std::ifstream in(std::string(FATEKFB_SOURCE_DIR) + "/" + file);
    std::string line;
    bool under = false;
    std::vector<Row> rows;
    int tableLine = 0;
    while (std::getline(in, line)) {
        if (!under) {
            under = line == heading;
            continue;
        }
        if (line.empty() || line[0] != '|') {
            if (tableLine > 0) break;
            if (line.compare(0, 1, "#") == 0) break; // the next section: no table here
            continue;
        }
        if (++tableLine <= 2) continue; // the header and the |---| line
        Row row;
        std::stringstream cells(line.substr(1));
        std::string cell;
        while (std::getline(cells, cell, '|'))
            row.push_back(Trim(cell));
        rows.push_back(row);
    }
    return rows;
}

// Every number range in a text: "0-255", "0 to 255", "DRC200-DRC255",
// "R0-R4167"; a lone number stands for a range of one. Notes in
// parentheses are left out.
inline std::vector<NumberRange> Ranges(const std::string &cell) {
    static const std::regex note("\\([^)]*\\)");
    static const std::regex range("[A-Z]*([0-9]+)(?:(?:-| to )[A-Z]*([0-9]+))?");
    const std::string text = std::regex_replace(cell, note, "");
    std::vector<NumberRange> out;
    for (std::sregex_iterator it(text.begin(), text.end(), range), end; it != end; ++it) {
        const long first = std::stol((*it)[1]);
        out.push_back({first, (*it)[2].matched ? std::stol((*it)[2]) : first});
    }
    return out;
}

// The ranges as the documents write them: "0-4167, 5000-8071".
inline std::string RangesText(const std::vector<NumberRange> &ranges) {
    std::string s;
    for (const NumberRange &r : ranges)
        s += (s.empty() ? "" : ", ") + std::to_string(r.first) + "-" + std::to_string(r.second);
    return s;
}

} // namespace doctables

#endif
