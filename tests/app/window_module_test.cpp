// The window module holds the window code alone. The core code that it calls
// is the program's, and with it every piece of the core's process-wide state:
// the variables the program keeps from the programs it starts, locks,
// once-made values. A copy of its own in the module would not be the
// program's: what the program set up in its copy, the module's would lack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace qsp {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Symbol {
    std::string section;
    std::string name;
};

// The file's own symbol table, names demangled.
std::vector<Symbol> symbols_of(const std::string& file) {
    std::vector<Symbol> out;
    FILE* pipe = ::popen(("objdump -t -C '" + file + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    // "<address> <7 flag characters> <section>\t<size> <name>"
    static const std::regex LINE(R"(^[0-9a-f]+ .{7} (\S+)\t[0-9a-f]+ +(.*)$)");
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        line += buf;
        if (line.empty() || line.back() != '\n') continue;
        line.pop_back();
        std::smatch m;
        if (std::regex_match(line, m, LINE)) out.push_back({m[1].str(), m[2].str()});
        line.clear();
    }
    ::pclose(pipe);
    return out;
}

// Sections that hold what a program changes as it runs: its variables,
// function-local statics and the flags that guard their making, one per
// process or per thread.
bool writable(const std::string& section) {
    return section == ".bss" || section == ".data" || section == ".tbss" || section == ".tdata";
}

// Of namespace qsp, but not the window code's own (qsp::gtk).
bool of_the_core(const std::string& name) {
    std::size_t at = name.find("qsp::");
    return at != std::string::npos && name.compare(at, 10, "qsp::gtk::") != 0;
}

TEST(WindowModule, KeepsNoStateOfTheCore) {
    for (const std::string program : {QSP_PROGRAM_PATH, QSP_TEST_PROGRAM_PATH}) {
        const std::string module = program + "-window.so";
        std::vector<std::string> own;
        std::vector<std::string> copies;
        for (const Symbol& s : symbols_of(module)) {
            if (!writable(s.section)) continue;
            (of_the_core(s.name) ? copies : own).push_back(s.name);
        }
        EXPECT_THAT(copies, IsEmpty()) << module;
        // The table was read: the window code's own state is in it.
        EXPECT_THAT(own, Contains(HasSubstr("qsp::gtk::"))) << module;
    }
}

}  // namespace
}  // namespace qsp
