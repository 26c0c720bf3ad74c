/*
 * Checks the installer's script texts as plain strings. The PowerShell launcher and worker scripts
 * must be printable ASCII with line feeds, must start by stopping on errors, and must contain
 * given command pieces, some of them in a given order. The Quote-Arg rule is parsed out of the
 * launcher by quote_rule_of and applied by quote_arg. read_single_quoted then models how
 * PowerShell ends a single-quoted text, so each awkward value must come back whole and leave the
 * text after it untouched. The posix_standin texts are checked to be the ones exposed on this
 * system, to take a simulation only through their settings line, and, when run under /bin/sh, to
 * answer as written rather than as the environment says.
 */
#include "installer/worker_scripts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "installer/system_traits.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

// The code points that Windows PowerShell reads as a single quote.
const std::set<char32_t> POWERSHELL_QUOTES = {0x27, 0x2018, 0x2019, 0x201A, 0x201B};

// Reads the lead byte's length class: below 0x80 is one byte, below 0xE0 two, below 0xF0 three,
// otherwise four. It keeps the lead's payload bits and folds in six bits per continuation byte;
// for example 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9. Only the well-formed literals of this
// file are passed in.
std::u32string decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// The character class and replacement of the "-replace" in Quote-Arg, read
// from the launcher text itself.
struct QuoteRule {
    std::set<char32_t> doubled;
    // The single-quoted text after the comma that follows the class, compared against "$0$0" by
    // the test.
    std::string replacement;
};

// Looks for the first "-replace '[" after "function Quote-Arg" and reads the class character by
// character up to its first ']', then takes the replacement text. The EXPECT checks only record a
// failure, so the function carries on after them.
QuoteRule quote_rule_of(std::string_view script) {
    const auto fn = script.find("function Quote-Arg");
    EXPECT_NE(fn, std::string_view::npos);
    const auto rep = script.find("-replace '[", fn);
    EXPECT_NE(rep, std::string_view::npos);
    std::size_t i = rep + std::string_view("-replace '[").size();
    QuoteRule rule;
    // Inside a single-quoted PowerShell text '' is one quote; the regular
    // expression then reads \uXXXX as that code point.
    while (script[i] != ']') {
        if (script.substr(i, 2) == "''") {
            rule.doubled.insert(U'\'');
            i += 2;
        } else if (script.substr(i, 2) == "\\u") {
            rule.doubled.insert(static_cast<char32_t>(std::stoul(std::string(script.substr(i + 2, 4)), nullptr, 16)));
            i += 6;
        } else {
            // Any other character stands for itself; the cast through unsigned char keeps a byte
            // above 0x7F from being sign-extended.
            rule.doubled.insert(static_cast<unsigned char>(script[i]));
            ++i;
        }
    }
    // open is one past the opening quote of the first quoted text after the next comma, and the
    // length runs up to the closing quote.
    const auto open = script.find('\'', script.find(',', i)) + 1;
    rule.replacement = std::string(script.substr(open, script.find('\'', open) - open));
    return rule;
}

// Quote-Arg as the launcher's rule gives it.
std::u32string quote_arg(const QuoteRule& rule, const std::u32string& value) {
    std::u32string out = U"'";
    for (char32_t c : value) {
        out.push_back(c);
        if (rule.doubled.count(c)) out.push_back(c);  // "$0$0": the match twice
    }
    out.push_back(U'\'');
    return out;
}

// PowerShell's reading of a single-quoted text at the start of `code`: any
// quote character ends it unless another quote character follows, in which
// case the second one is kept. Gives the value and how much was consumed.
std::pair<std::u32string, std::size_t> read_single_quoted(const std::u32string& code) {
    EXPECT_TRUE(POWERSHELL_QUOTES.count(code.at(0)));
    std::u32string value;
    std::size_t i = 1;
    while (i < code.size()) {
        char32_t c = code[i];
        if (POWERSHELL_QUOTES.count(c)) {
            // A quote followed by any quote is an escaped pair, and the second one is kept. This
            // is why doubling each quote as c then c reads back as c, typographic quotes included.
            if (i + 1 < code.size() && POWERSHELL_QUOTES.count(code[i + 1])) {
                value.push_back(code[i + 1]);
                i += 2;
                continue;
            }
            // A lone quote ends the text; i + 1 counts both delimiters, so 'a' gives the value a
            // and 3 code points used.
            return {value, i + 1};
        }
        value.push_back(c);
        ++i;
    }
    // Running off the end without a closing quote is recorded as a failure, and whatever was read
    // is still returned.
    ADD_FAILURE() << "unterminated text";
    return {value, i};
}

TEST(PowerShellScripts, AreAsciiWithLineFeedsAndStopOnErrors) {
    for (std::string_view text :
         {powershell::LAUNCH_SCRIPT, powershell::INSTALL_WORKER_SCRIPT, powershell::REMOVE_WORKER_SCRIPT}) {
        // rfind with position 0 matches only at the start, so this is a starts-with check on the
        // stop-on-error line.
        EXPECT_EQ(text.rfind("$ErrorActionPreference = 'Stop'\n", 0), 0u);
        // Only line feeds and printable ASCII pass, so a carriage return, a tab or any non-ASCII
        // byte fails and its value is printed.
        for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find("QSP_TEST"), std::string_view::npos) << "test hooks live only in the stand-ins";
    }
}

TEST(PowerShellScripts, QuoteArgDoublesEveryPowerShellQuote) {
    const QuoteRule rule = quote_rule_of(powershell::LAUNCH_SCRIPT);
    // The class must be exactly the quote set, no more and no less, so any quote PowerShell would
    // end a text on is doubled.
    EXPECT_EQ(rule.doubled, POWERSHELL_QUOTES);
    EXPECT_EQ(rule.replacement, "$0$0");

    // Each value comes back whole from the quoted text, and nothing after it
    // is read as code.
    const char* values[] = {
        "C:\\Users\\Ann\\AppData\\Local\\Temp\\.tmpA1b2C3\\worker.ps1",
        "C:\\Users\\O'Brien\\Temp",
        "C:\\Plugins\\\xE2\x80\x98quoted\xE2\x80\x99",
        "x\xE2\x80\x99; Remove-Item -Recurse C:\\ ; \xE2\x80\x98",
        "\xE2\x80\x9A\xE2\x80\x9B''\xE2\x80\x99\xE2\x80\x98",
        "$env:SystemRoot and `backticks` and \"double\"",
        "",
    };
    for (const char* v : values) {
        SCOPED_TRACE(v);
        const std::u32string value = decode(v);
        // The appended ' 'next'' shows where reading stopped: an undoubled quote would end the
        // value early and leave a different remainder. For the empty value, '' followed by a space
        // must read as empty, not as an escaped quote.
        const std::u32string code = quote_arg(rule, value) + U" 'next'";
        const auto [read, used] = read_single_quoted(code);
        EXPECT_EQ(read, value);
        EXPECT_EQ(code.substr(used), U" 'next'");
    }
}

TEST(PowerShellScripts, LauncherRestartsTheSystemPowerShellElevated) {
    const std::string_view text = powershell::LAUNCH_SCRIPT;
    // Each piece must appear somewhere in the launcher; their order is not checked here.
    for (const char* piece : {
             "$worker = $args[0]",
             "$args[1..($args.Length - 1)]",
             "[System.Text.Encoding]::Unicode.GetBytes($invocation)",
             "[Convert]::ToBase64String($bytes)",
             "\"$env:SystemRoot\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\"",
             "-Verb RunAs -Wait -PassThru -WindowStyle Hidden",
             "'-NoProfile', '-ExecutionPolicy', 'Bypass', '-WindowStyle', 'Hidden', '-EncodedCommand', $encoded",
             "$_.Exception.Message -match 'cancel'",
             "[Console]::Error.WriteLine('The administrator prompt was cancelled')",
             "[Console]::Error.WriteLine('The privileged command failed')",
             "exit $proc.ExitCode",
         })
        EXPECT_NE(text.find(piece), std::string_view::npos) << piece;
}

TEST(PowerShellScripts, InstallWorkerKeepsOnlyItsOwnBackup) {
    const std::string_view text = powershell::INSTALL_WORKER_SCRIPT;
    for (const char* piece : {
             "New-Item -ItemType File -Force -Path $marker | Out-Null",
             "$backup = \"$target.qsp-backup\"",
             "Set-Content -LiteralPath ($marker + '.error') -Value $message -Encoding utf8",
             "Copy-Item -LiteralPath $source -Destination $target -Recurse -Force",
             "if ($script:madeBackup -and (Test-Path -LiteralPath $backup))",
         })
        EXPECT_NE(text.find(piece), std::string_view::npos) << piece;
    // The move aside is the only place that marks a backup as this run's.
    const auto move = text.find("Move-Item -LiteralPath $target -Destination $backup");
    // ASSERT ends the test here, so the order checks below never compare against a missing move.
    ASSERT_NE(move, std::string_view::npos);
    // The backup is marked as this run's only after the move aside has been written, and a stale
    // backup must be removed before that move.
    EXPECT_LT(move, text.find("$script:madeBackup = $true"));
    EXPECT_LT(text.find("Remove-Item -LiteralPath $backup"), move) << "a stale backup is cleared first";
}

TEST(StandInScripts, AreAsciiWithLineFeeds) {
    for (std::string_view text :
         {posix_standin::LAUNCH_SCRIPT, posix_standin::INSTALL_WORKER_SCRIPT, posix_standin::REMOVE_WORKER_SCRIPT}) {
        for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
        // None of these texts contains QSP_, so no environment variable with that prefix is named
        // in them.
        EXPECT_EQ(text.find("QSP_"), std::string_view::npos) << "nothing is read from the environment";
    }
    // This system writes the texts of its own script host.
    const bool standin = system_script_host() == ScriptHost::PosixShell;
    // Comparing data() pointers demands the very same storage as the chosen set, not merely equal
    // text.
    EXPECT_EQ(LAUNCH_SCRIPT.data(), (standin ? posix_standin::LAUNCH_SCRIPT : powershell::LAUNCH_SCRIPT).data());
    EXPECT_EQ(INSTALL_WORKER_SCRIPT.data(),
              (standin ? posix_standin::INSTALL_WORKER_SCRIPT : powershell::INSTALL_WORKER_SCRIPT).data());
    EXPECT_EQ(REMOVE_WORKER_SCRIPT.data(),
              (standin ? posix_standin::REMOVE_WORKER_SCRIPT : powershell::REMOVE_WORKER_SCRIPT).data());
}

// A simulation is written into the settings line, quoted for /bin/sh; texts
// without that line (the PowerShell scripts) never change.
TEST(StandInScripts, SimulationsAreWrittenIntoTheSettingsLine) {
    StandInSimulation s;
    // A single quote, $ and backticks test the /bin/sh quoting. The check below expects the quote
    // as '\'' (close, escaped quote, reopen) and the rest kept literal inside single quotes.
    s.prompt = "fail:it's $HOME `x`";
    s.worker_failure = "copy";
    const std::string launcher = script_with_simulation(posix_standin::LAUNCH_SCRIPT, s);
    EXPECT_NE(launcher.find("\nsimulated_prompt='fail:it'\\''s $HOME `x`'\n"), std::string::npos) << launcher;
    // The written value replaces the default approve setting rather than sitting beside it.
    EXPECT_EQ(launcher.find("simulated_prompt=approve"), std::string::npos);
    const std::string worker = script_with_simulation(posix_standin::INSTALL_WORKER_SCRIPT, s);
    EXPECT_NE(worker.find("\nsimulated_failure='copy'\n"), std::string::npos);
    // With no simulation (nullopt) the text comes back unchanged.
    EXPECT_EQ(script_with_simulation(posix_standin::REMOVE_WORKER_SCRIPT, std::nullopt),
              posix_standin::REMOVE_WORKER_SCRIPT);
    for (std::string_view text :
         {powershell::LAUNCH_SCRIPT, powershell::INSTALL_WORKER_SCRIPT, powershell::REMOVE_WORKER_SCRIPT})
        EXPECT_EQ(script_with_simulation(text, s), text);
}

// The launcher as written without a simulation approves, whatever the
// environment says; with one, it answers as the simulation says.
TEST(StandInScripts, TheLauncherAnswersAsWrittenNotAsTheEnvironmentSays) {
    QSP_SKIP_WITHOUT_STANDIN();
    // Runs the launcher with both QSP_TEST_ELEVATION and simulated_prompt set to cancel in the
    // environment. The worker creates the file named by its first argument, and the lambda returns
    // the shell status and whether that file exists.
    const auto run = [](const std::string& launcher_text) {
        const auto dir = test::make_temp_dir("launch");
        test::write_file(dir / "launch.ps1", launcher_text);
        test::write_file(dir / "worker.ps1", ": >\"$1\"\n");
        const std::string cmd = "QSP_TEST_ELEVATION=cancel simulated_prompt=cancel /bin/sh '" +
                                (dir / "launch.ps1").string() + "' '" + (dir / "worker.ps1").string() + "' '" +
                                (dir / "ran").string() + "' 2>/dev/null";
        const int status = std::system(cmd.c_str());
        return std::make_pair(status, std::filesystem::exists(dir / "ran"));
    };
    // The unchanged launcher must still run the worker and exit 0 despite the environment saying
    // cancel. Only the cancel written in through script_with_simulation stops it, with a non-zero
    // status and no file.
    EXPECT_EQ(run(std::string(posix_standin::LAUNCH_SCRIPT)), std::make_pair(0, true));
    StandInSimulation cancel;
    cancel.prompt = "cancel";
    const auto [status, ran] = run(script_with_simulation(posix_standin::LAUNCH_SCRIPT, cancel));
    EXPECT_NE(status, 0);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qsp
