// The headless driver as a child process, against the sandbox's data folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;

// exit_code stays -1 when popen fails or the child does not exit normally. out holds stdout only.
struct DriverRun {
    int exit_code = -1;
    std::string out;
};

// Wraps text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen). For example it's becomes 'it'\''s', so /bin/sh passes every argument through unchanged.
std::string shell_quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Builds one shell command line from QSP_INVOKE_PATH and the quoted arguments, with stderr
// discarded. It reads stdout in 4096-byte chunks until fread returns 0, then takes the wait status
// from pclose.
DriverRun invoke(const std::vector<std::string>& args) {
    std::string command = shell_quote(QSP_INVOKE_PATH);
    for (const auto& a : args) command += " " + shell_quote(a);
    command += " 2>/dev/null";
    DriverRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int status = pclose(pipe);
    // A child killed by a signal reports -1, just as a failed popen does.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Driver : public ::testing::Test {
protected:
    void SetUp() override { fs::remove_all(test::data_dir_path()); }
};

TEST_F(Driver, AnswersFromTheRealDataFolder) {
    DriverRun r = invoke({"preferences"});
    EXPECT_EQ(r.exit_code, 0);
    // Each answer is one line, "resolve " or "reject ", followed by the JSON or text.
    EXPECT_EQ(r.out, "resolve {\"theme\":\"system\",\"developerMode\":false,\"developerModeLocked\":false}\n");

    r = invoke({"set_theme", R"({"theme":"dark"})"});
    EXPECT_EQ(r.exit_code, 0);
    // set_theme prints the window theme event line before its resolve line.
    EXPECT_EQ(r.out, "{\"windowTheme\":\"dark\"}\nresolve null\n");

    r = invoke({"set_developer_mode", R"({"enabled":true})"});
    EXPECT_EQ(r.out, "resolve null\n");
    // Unknown argument members are ignored, and the values saved by the earlier runs are read back
    // from disk.
    r = invoke({"preferences", R"({"ignored":[1]})"});
    EXPECT_EQ(r.out, "resolve {\"theme\":\"dark\",\"developerMode\":true,\"developerModeLocked\":false}\n");

    r = invoke({"activity_log"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "resolve []\n");
}

TEST_F(Driver, RejectionsExitWithZero) {
    // Rejections are ordinary answers and exit with 0. "--bytes" makes the driver send a bytes
    // payload instead of JSON.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"Dashboard_state"}, "reject Command Dashboard_state not found\n"},
        {{"preferences "}, "reject Command preferences  not found\n"},
        {{"set_channel", "{}"},
         "reject invalid args `channel` for command `set_channel`: command set_channel missing required key "
         "channel\n"},
        {{"set_theme", "--bytes"},
         "reject invalid args `theme` for command `set_theme`: command set_theme expected a value for key theme "
         "but the IPC call used a bytes payload\n"},
    };
    for (const auto& [args, out] : cases) {
        DriverRun r = invoke(args);
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_EQ(r.out, out);
    }
    // None of the rejected calls may have created the settings file.
    EXPECT_FALSE(fs::exists(test::data_dir_path() / "settings.json"));

    // A folder in the file's place makes the setter fail with the error JSON seen in the dispatch
    // tests.
    fs::create_directories(test::data_dir_path() / "settings.json");
    DriverRun r = invoke({"set_channel", R"({"channel":"beta"})"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with(
        R"(reject {"code":"unknown","summary":"Something went wrong.","details":"Failed to read settings from )"))
        << r.out;
}

TEST_F(Driver, UsageErrorsExitNonZero) {
    // No arguments, unparsable JSON and a third argument are all usage errors: exit code 2 and
    // nothing on stdout.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"preferences", "{bad"}, {"preferences", "{}", "extra"}}) {
        DriverRun r = invoke(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace qsp
