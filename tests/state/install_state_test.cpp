/*
 * Exercises the install-state JSON file kept in the data directory, and the install marker file
 * inside a plugin bundle. The InstallStateFile tests save, load and update the state file at
 * data_dir_path(). They check the exact text on disk, key order and escaping, duplicate keys, bad
 * content that loads as empty, error messages naming the file, and that concurrent
 * update_install_state calls keep every record. The InstallKey test checks how install_key and
 * bundle_path_text build their text. The InstallMarker tests check that read_install_marker
 * returns a stamp only for a complete, well-formed marker and never writes to stderr.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "support/env_guard.hpp"
#include "platform/paths.hpp"
#include "state/install_state.hpp"
#include "support/errors.hpp"
#include "support/fresh_data_dir.hpp"
#include "support/sandbox.hpp"
#include "support/test_env.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::data_dir_path;
using test::make_temp_dir;
using test::read_file;
using test::write_file;

class InstallStateFile : public test::FreshDataDir {
protected:
    // Every InstallStateFile test writes and inspects this one path, so expected error messages
    // can embed it.
    fs::path file() const { return data_dir_path() / "install-state.json"; }
};

// Returns the error text that test::error_of reports for f, or "(no error)" when f fails to raise
// one, so a missing failure shows up as a readable mismatch.
std::string error_text(const std::function<void()>& f) { return test::error_of(f, "(no error)"); }

InstallRecord record(const std::string& id, const std::string& path, const std::string& version) {
    // bundleIdentifier is derived from the id and the timestamp is fixed, so expected file text
    // can be spelled out; record("beta", ...) gives "com.example.beta".
    return InstallRecord{id, path, version, "com.example." + id, "2026-01-02T03:04:05.123+00:00"};
}

TEST_F(InstallStateFile, NoFileGivesAnEmptyMapAndAnEmptySaveWritesEmptyInstalls) {
    EXPECT_TRUE(load_install_state().installs.empty());
    // Loading with no file must not create the data directory; only the save below does.
    EXPECT_FALSE(fs::exists(data_dir_path()));
    save_install_state(ManagedInstallState{});
    EXPECT_EQ(read_file(file()), "{\n  \"installs\": {}\n}");
}

TEST_F(InstallStateFile, RecordsComeBackInKeyByteOrderWithBackslashesEscaped) {
    ManagedInstallState state;
    const std::string path_b = "C:\\Plugins\\b.ofx.bundle";
    const std::string path_a = "C:\\Plugins\\a.ofx.bundle";
    // Beta goes in first, yet the expected text lists Alpha first: 'A' is 0x41 and 'b' is 0x62, so
    // byte order puts the Alpha key ahead.
    state.installs[install_key("beta", path_b)] = record("beta", path_b, "2.0.0");
    state.installs[install_key("Alpha", path_a)] = record("Alpha", path_a, "1.0.0");
    save_install_state(state);
    // Each backslash in a path is written as two in the JSON, which takes four in this C++
    // literal.
    EXPECT_EQ(read_file(file()),
              "{\n"
              "  \"installs\": {\n"
              "    \"Alpha::C:\\\\Plugins\\\\a.ofx.bundle\": {\n"
              "      \"pluginId\": \"Alpha\",\n"
              "      \"bundlePath\": \"C:\\\\Plugins\\\\a.ofx.bundle\",\n"
              "      \"installedVersion\": \"1.0.0\",\n"
              "      \"bundleIdentifier\": \"com.example.Alpha\",\n"
              "      \"installedAt\": \"2026-01-02T03:04:05.123+00:00\"\n"
              "    },\n"
              "    \"beta::C:\\\\Plugins\\\\b.ofx.bundle\": {\n"
              "      \"pluginId\": \"beta\",\n"
              "      \"bundlePath\": \"C:\\\\Plugins\\\\b.ofx.bundle\",\n"
              "      \"installedVersion\": \"2.0.0\",\n"
              "      \"bundleIdentifier\": \"com.example.beta\",\n"
              "      \"installedAt\": \"2026-01-02T03:04:05.123+00:00\"\n"
              "    }\n"
              "  }\n"
              "}");
    const ManagedInstallState back = load_install_state();
    // An equal state after the round trip shows that escaped keys and paths decode back to their
    // original text.
    EXPECT_EQ(back, state);
    EXPECT_EQ(back.installs.count(install_key("beta", path_b)), 1u);
}

TEST_F(InstallStateFile, ContentRules) {
    const std::string rec = R"({"pluginId": "p", "bundlePath": "/x", "installedVersion": "1.0",
                               "bundleIdentifier": "id", "installedAt": "t"})";
    // Two entries under one key: the later one wins.
    write_file(file(), R"({"other": 1, "installs": {"k": )" + rec + R"(, "k": {"pluginId": "p",
        "bundlePath": "/x", "installedVersion": "2.0", "bundleIdentifier": "id", "installedAt": "t"}}})");
    // The duplicate "k" keeps its later value, 2.0, and the unknown top-level "other" member is
    // ignored.
    ManagedInstallState s = load_install_state();
    ASSERT_EQ(s.installs.size(), 1u);
    EXPECT_EQ(s.installs.at("k").installedVersion, "2.0");

    // A document without an "installs" member also loads as empty.
    write_file(file(), "{}");
    EXPECT_TRUE(load_install_state().installs.empty());

    // One bad record (or a bad document) loads as the empty map, silently.
    const std::string bad[] = {
        R"({"installs": {"k": {"pluginId": "p", "bundlePath": "/x", "installedVersion": "1.0",
            "bundleIdentifier": "id"}}})",
        R"({"installs": {"ok": )" + rec + R"(, "k": {"pluginId": "p", "bundlePath": "/x",
            "installedVersion": null, "bundleIdentifier": "id", "installedAt": "t"}}})",
        R"({"installs": {}, "installs": {}})",
        R"({"installs": []})",
        "\xEF\xBB\xBF{}",
        "{} {}",
    };
    // Bad cases are a missing installedAt, a null field (which also drops the valid "ok" record),
    // a duplicated "installs" member, installs as an array, a leading byte-order mark, and a
    // second document after the first.
    for (const std::string& content : bad) {
        write_file(file(), content);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(load_install_state().installs.empty()) << content;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Loading must leave the bad file's bytes untouched; only a later save replaces them.
        EXPECT_EQ(read_file(file()), content);
    }

    // After such a load, the next recorded install is the only record left.
    update_install_state([](ManagedInstallState& st) { st.installs["new"] = record("n", "/n", "1"); });
    EXPECT_EQ(load_install_state().installs.size(), 1u);
}

TEST_F(InstallStateFile, FailuresNameTheFile) {
    // A folder at the file's path makes both read and write fail, with the OS reason appended
    // after the path.
    fs::create_directories(file());
    EXPECT_EQ(error_text([] { load_install_state(); }),
              "Failed to read install state from " + file().string() + ": " + test::os_errors().folder_as_file);
    EXPECT_EQ(error_text([] { save_install_state(ManagedInstallState{}); }),
              "Failed to write install state to " + file().string() + ": " + test::os_errors().folder_as_file);
    fs::remove_all(data_dir_path());

    // Invalid UTF-8 is reported as a read error rather than loading as empty, unlike the malformed
    // content above.
    write_file(file(), "{\"installs\": {\"\xC0\": {}}}");
    EXPECT_EQ(error_text([] { load_install_state(); }),
              "Failed to read install state from " + file().string() + ": stream did not contain valid UTF-8");
    fs::remove_all(data_dir_path());

    write_file(data_dir_path(), "");
    const std::string text = error_text([] { save_install_state(ManagedInstallState{}); });
    // Only the prefix is compared, because the OS reason for failing to create a directory over a
    // plain file varies.
    EXPECT_EQ(text.rfind("Failed to create " + data_dir_path().string() + ": ", 0), 0u) << text;
    fs::remove(data_dir_path());

    test::EnvGuard env;
    env.clear_data_home();
    // With the data home cleared, no file path can be formed, so neither message names a file.
    EXPECT_EQ(error_text([] { load_install_state(); }), "Could not determine the local data directory");
    EXPECT_EQ(error_text([] { save_install_state({}); }), "Could not determine the local data directory");
}

// Two plugin actions finishing at the same time both keep their records.
TEST_F(InstallStateFile, ConcurrentUpdatesLoseNoRecord) {
    // This gives 80 distinct ids; any update that read stale state and wrote it back would drop
    // records and leave fewer than 80.
    constexpr int THREADS = 4, EACH = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < EACH; ++i) {
                const std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
                update_install_state([&](ManagedInstallState& s) { s.installs[id] = record(id, "/b", "1"); });
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(load_install_state().installs.size(), static_cast<std::size_t>(THREADS * EACH));
}

TEST(InstallKey, IsTheIdAndTheBundlePathText) {
    EXPECT_EQ(install_key("com.x.Blur", "C:\\Plugins\\Blur.ofx.bundle"), "com.x.Blur::C:\\Plugins\\Blur.ofx.bundle");
    // Spaces are kept as given; the key is the id, "::", then the path text, with no trimming.
    EXPECT_EQ(install_key(" id ", " p "), " id :: p ");

    // The Windows rules: a trailing separator gives the same text, forward
    // slashes a different one.
    EXPECT_EQ(winpath::join("C:\\OFX\\Plugins\\", "Blur.ofx.bundle"),
              winpath::join("C:\\OFX\\Plugins", "Blur.ofx.bundle"));
    // A forward slash is not turned into a backslash, so these two joins differ.
    EXPECT_NE(winpath::join("C:/OFX/Plugins", "Blur.ofx.bundle"), winpath::join("C:\\OFX\\Plugins", "Blur.ofx.bundle"));

    // The native rules of this build ("\" between the parts on Windows);
    // text that is not UTF-8 shows U+FFFD.
    const std::string sep = test::ON_WINDOWS ? "\\" : "/";
    EXPECT_EQ(bundle_path_text("/opt/ofx/Plugins", "Blur.ofx.bundle"), "/opt/ofx/Plugins" + sep + "Blur.ofx.bundle");
    // A separator is added only when the base does not already end in one.
    EXPECT_EQ(bundle_path_text("/opt/ofx/Plugins/", "Blur.ofx.bundle"), "/opt/ofx/Plugins/Blur.ofx.bundle");
    // The byte 0xFF is replaced by EF BF BD, the UTF-8 encoding of U+FFFD.
    EXPECT_EQ(bundle_path_text("/opt/\xFF", "B.ofx.bundle"), "/opt/\xEF\xBF\xBD" + sep + "B.ofx.bundle");
}

class InstallMarker : public ::testing::Test {
protected:
    // Each test gets its own temporary parent; the bundle folder itself is not created here, as
    // the first check at 187 relies on.
    fs::path bundle = make_temp_dir("bundle") / "Blur.ofx.bundle";
    fs::path marker() const { return bundle / "Contents" / "Resources" / "quelm-sadrin-plugins.install.json"; }
};

TEST_F(InstallMarker, ReadsAFullMarkerAndIgnoresExtraMembers) {
    write_file(marker(), R"({"pluginId": "other.plugin", "installedVersion": "1.4.0", "bundleIdentifier": "com.x",
                            "installedAt": "2025-01-01T00:00:00+00:00", "extra": [1, 2]})");
    const auto stamp = read_install_marker(bundle);
    ASSERT_TRUE(stamp.has_value());
    // The "extra" member is ignored, and the stamp holds exactly the four known fields.
    EXPECT_EQ(*stamp, (BundleInstallStamp{"other.plugin", "1.4.0", "com.x", "2025-01-01T00:00:00+00:00"}));
    // A trailing separator on the bundle path finds the same file.
    EXPECT_TRUE(read_install_marker(bundle.string() + "/").has_value());
}

TEST_F(InstallMarker, AnythingElseIsNoMarker) {
    EXPECT_FALSE(read_install_marker(bundle).has_value());  // no bundle at all
    fs::create_directories(bundle);
    EXPECT_FALSE(read_install_marker(bundle).has_value());  // no marker
    const std::string full =
        R"({"pluginId": "p", "installedVersion": "1", "bundleIdentifier": "b", "installedAt": "t"})";
    const std::string cases[] = {
        "\xEF\xBB\xBF" + full,
        full + " trailing",
        R"({"pluginId": "p", "installedVersion": "1", "bundleIdentifier": "b"})",
        R"({"pluginId": "p", "installedVersion": 1, "bundleIdentifier": "b", "installedAt": "t"})",
        "{\"pluginId\": \"p\xFF\", \"installedVersion\": \"1\", \"bundleIdentifier\": \"b\", \"installedAt\": \"t\"}",
        "",
    };
    // Stderr is captured across every case and checked once at the end, so any output from a
    // failed read fails the test.
    testing::internal::CaptureStderr();
    for (const std::string& content : cases) {
        write_file(marker(), content);
        // Each case (a byte-order mark, trailing text, a missing field, a numeric version, invalid
        // UTF-8, an empty file) gives no marker rather than an error.
        EXPECT_FALSE(read_install_marker(bundle).has_value()) << content;
    }
    fs::remove(marker());
    // A folder where the marker file should be is also treated as no marker, not as an error.
    fs::create_directories(marker());  // a folder in the marker's place
    EXPECT_FALSE(read_install_marker(bundle).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qsp
