/*
 * Gives each test process a sandbox before any test runs: main installs crash reporting, creates
 * the root, points the user folders into it, then runs the tests; the helpers make folders and
 * files inside it, and the static g_cleanup removes the whole tree when the process ends normally,
 * unless QSP_KEEP_TEST_TMP is set.
 */
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/files.hpp"
#include "support/crash_report.hpp"
#include "support/test_env.hpp"

namespace qsp::test {
namespace fs = std::filesystem;

namespace {
// Empty until setup_sandbox runs; Cleanup then removes nothing.
fs::path g_root;
fs::path g_data_home;

// Removes the sandbox when the process ends normally (through the platform
// layer, which also removes Windows' read-only files).
struct Cleanup {
    ~Cleanup() {
        if (!g_root.empty() && std::getenv("QSP_KEEP_TEST_TMP") == nullptr) {
            try {
                files::remove_tree(g_root);
            } catch (const std::exception&) {
                // The error_code form of remove_all does not throw, so the destructor cannot throw
                // either.
                std::error_code ec;
                fs::remove_all(g_root, ec);
            }
        }
    }
} g_cleanup;
}  // namespace

const fs::path& sandbox_root() { return g_root; }

fs::path make_temp_dir(const std::string& hint) {
    // Atomic, so parallel calls get distinct names: "t-0", then "t-1".
    static std::atomic<unsigned> counter{0};
    fs::path p = g_root / "work" / (hint + "-" + std::to_string(counter++));
    fs::create_directories(p);
    return p;
}

fs::path data_dir_path() { return g_data_home / "Quelm Sadrin Plugins"; }

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Catches a failed open as well as a failed write.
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
    g_root = create_sandbox_root();
    g_data_home = redirect_user_folders(g_root);
}

}  // namespace qsp::test

int main(int argc, char** argv) {
    qsp::test::report_crashes();
    // Runs before InitGoogleTest, so every test sees the redirected folders.
    qsp::test::setup_sandbox();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
