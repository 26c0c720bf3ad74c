#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace qsp::test {
namespace fs = std::filesystem;

namespace {
fs::path g_root;

fs::path create_root() {
    const char* base = std::getenv("QSP_TEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qsp-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(tmpl);
}

// Removes the sandbox when the process ends normally.
struct Cleanup {
    ~Cleanup() {
        if (!g_root.empty() && std::getenv("QSP_KEEP_TEST_TMP") == nullptr) {
            std::error_code ec;
            fs::remove_all(g_root, ec);
        }
    }
} g_cleanup;
}  // namespace

const fs::path& sandbox_root() { return g_root; }

fs::path make_temp_dir(const std::string& hint) {
    static std::atomic<unsigned> counter{0};
    fs::path p = g_root / "work" / (hint + "-" + std::to_string(counter++));
    fs::create_directories(p);
    return p;
}

fs::path data_dir_path() { return g_root / "xdg-data" / "Quelm Sadrin Plugins"; }

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void setup_sandbox() {
    g_root = create_root();
    const std::pair<const char*, const char*> vars[] = {
        {"HOME", "home"},
        {"XDG_DATA_HOME", "xdg-data"},
        {"XDG_CONFIG_HOME", "xdg-config"},
        {"XDG_CACHE_HOME", "xdg-cache"},
        {"XDG_RUNTIME_DIR", "xdg-runtime"},
        {"TMPDIR", "tmp"},
    };
    for (const auto& [name, sub] : vars) {
        fs::path p = g_root / sub;
        fs::create_directories(p);
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
        setenv(name, p.c_str(), 1);
    }
}

}  // namespace qsp::test

int main(int argc, char** argv) {
    qsp::test::setup_sandbox();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
