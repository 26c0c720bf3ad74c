// The elevated work's PowerShell scripts, run for real: the texts that the
// Windows program writes (powershell::LAUNCH_SCRIPT, INSTALL_WORKER_SCRIPT,
// REMOVE_WORKER_SCRIPT), written byte for byte with files::write_new_file as
// the runner writes them, each run as `pwsh -NoProfile -File <script> <args>`
// in a process of its own, on real folders of the test's own.
//
// They run under PowerShell 7 (pwsh, installed by scripts/dotnet-deps.sh);
// the program runs them under Windows PowerShell 5.1, which does not run
// here, and neither does the administrator prompt. Where the two PowerShells
// differ in something these scripts use, the case says so.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "installer/elevated_runner.hpp"
#include "installer/worker_scripts.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "support/env_guard.hpp"
#include "support/sandbox.hpp"
#include "support/undeletable.hpp"
#include "support/waits.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::make_temp_dir;
using test::read_file;
using test::write_file;

// PowerShell 7, as the build was configured (QSP_PWSH).
const std::string PWSH = QSP_PWSH;

// Why PowerShell 7 cannot be run, or empty.
std::string pwsh_missing() {
    if (!PWSH.empty() && ::access(PWSH.c_str(), X_OK) == 0) return {};
    return "PowerShell 7 runs the scripts of the elevated work in these tests, and " +
           (PWSH.empty() ? std::string("the build names none") : "it cannot be run at " + PWSH) +
           ". Run scripts/dotnet-deps.sh (it needs the .NET SDK), then configure the build again with QSP_PWSH "
           "set to the path that `scripts/dotnet-deps.sh --env` prints (scripts/test.sh does both).";
}

// One name with everything that PowerShell could read as something else:
// the ASCII quote and the four typographic quotes that PowerShell also
// takes for single quotes, blanks, "$", the wildcard characters "[", "]"
// and "*", PowerShell's escape character "`", and text beyond ASCII:
// Cyrillic, CJK, an emoji and an "e" with its accent apart (NFD).
const std::string AWKWARD =
    "O'Brien \xE2\x80\x98\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B $HOME `n [12]* "
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\xBC\xA2\xE5\xAD\x97 "
    "\xF0\x9F\x98\x80 e\xCC\x81";
// A name that AWKWARD matches as a wildcard pattern ("`n" is "n", "[12]" is
// "1", "*" is "x"): a script that read a path as a pattern would touch it.
const std::string DECOY =
    "O'Brien \xE2\x80\x98\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B $HOME n 1x "
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\xBC\xA2\xE5\xAD\x97 "
    "\xF0\x9F\x98\x80 e\xCC\x81";

// Every entry below `root` as "relative/path" -> its content, "<dir>" or
// "<other>"; empty when `root` does not exist.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    if (!fs::is_directory(fs::symlink_status(root))) return {{".", read_file(root)}};
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        out[rel] = e.is_directory() ? "<dir>" : e.is_regular_file() ? read_file(e.path()) : "<other>";
    }
    return out;
}

std::string file_or_none(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) ? read_file(path) : std::string("<none>");
}

// ---- running pwsh -----------------------------------------------------------------

struct Ran {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::future<std::string> read_on_thread(ChildPipe pipe) {
    std::packaged_task<std::string(ChildPipe)> task([](ChildPipe p) { return p.read_to_end(); });
    std::future<std::string> text = task.get_future();
    std::thread(std::move(task), std::move(pipe)).detach();
    return text;
}

// One `pwsh -NoProfile -File script args...`, started at once and collected
// by finish(), so that the runs of a table go side by side.
class PwshRun {
public:
    PwshRun(const fs::path& script, const std::vector<std::string>& args) : child_(start(script, args)) {
        out_ = read_on_thread(child_.take_stdout());
        err_ = read_on_thread(child_.take_stderr());
    }

    Ran finish() {
        Ran ran;
        std::optional<int> ended;
        if (!test::eventually([&] { return (ended = child_.try_wait()).has_value(); })) {
            ADD_FAILURE() << "pwsh did not end";
            return ran;
        }
        ran.exit_code = *ended;
        ran.out = out_.get();
        ran.err = err_.get();
        return ran;
    }

private:
    static ChildProcess start(const fs::path& script, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-NoProfile", "-File", path_argument(script)};
        all.insert(all.end(), args.begin(), args.end());
        return ChildProcess::start(PWSH, all);
    }

    ChildProcess child_;
    std::future<std::string> out_;
    std::future<std::string> err_;
};

// Writes `text` as the runner writes its scripts: a new file, byte for byte.
fs::path write_script(const fs::path& folder, const char* name, std::string_view text) {
    fs::create_directories(folder);
    files::write_new_file(folder / name, text);
    return folder / name;
}

std::string describe(const Ran& ran) {
    return "exit code " + std::to_string(ran.exit_code) + "\nstdout: " + ran.out + "\nstderr: " + ran.err;
}

class PowerShellScriptRuns : public ::testing::Test {
protected:
    void SetUp() override {
        // PowerShell sends no telemetry and looks for no update: the tests
        // reach no network.
        env.set("POWERSHELL_TELEMETRY_OPTOUT", "1");
        env.set("POWERSHELL_UPDATECHECK", "Off");
        if (const std::string missing = pwsh_missing(); !missing.empty()) FAIL() << missing;
    }

    test::EnvGuard env;
};

// ---- the folders of one worker run ---------------------------------------------------

// Where one run of a worker works, every folder and name with AWKWARD in it:
// the staged bundle, the install folder (two levels, so that a new one is
// made with its parent), the elevation folder with the scripts and the
// marker, and decoys that the awkward names match as wildcard patterns.
struct Place {
    explicit Place(const std::string& hint)
        : dir(make_temp_dir(hint)),
          bundle("Glow " + AWKWARD + ".ofx.bundle"),
          source(dir / ("stage " + AWKWARD) / bundle),
          root(dir / ("Plugins " + AWKWARD) / ("OFX " + AWKWARD)),
          target(root / bundle),
          backup(root / (bundle + ".qsp-backup")),
          elevation(dir / (".tmp " + AWKWARD)),
          marker(elevation / "started") {
        fs::create_directories(elevation);
        make_bundle(source, "new");
        const fs::path decoy_root = dir / ("Plugins " + DECOY) / ("OFX " + DECOY);
        write_file(decoy_root / ("Glow " + DECOY + ".ofx.bundle") / "Contents" / "Info.plist", "decoy");
        write_file(decoy_root / ("Glow " + DECOY + ".ofx.bundle.qsp-backup") / "Contents" / "Info.plist", "decoy");
    }

    // The decoys and what they hold: the same before and after every run.
    std::map<std::string, std::string> decoys() const {
        std::map<std::string, std::string> out = tree(dir / ("Plugins " + DECOY));
        for (const fs::path& d :
             {root / ("Glow " + DECOY + ".ofx.bundle"), root / ("Glow " + DECOY + ".ofx.bundle.qsp-backup")})
            for (auto& [rel, content] : tree(d)) out[d.filename().string() + "/" + rel] = content;
        return out;
    }

    // An earlier bundle in the install folder, beside the decoys that its
    // name matches as a pattern.
    void install_earlier() {
        make_bundle(target, "old");
        write_file(target / "Contents" / "Win64" / "old-only.ofx", "old only");
        write_file(root / ("Glow " + DECOY + ".ofx.bundle") / "Contents" / "Info.plist", "decoy");
        write_file(root / ("Glow " + DECOY + ".ofx.bundle.qsp-backup") / "Contents" / "Info.plist", "decoy");
    }

    fs::path error_file() const {
        fs::path p = marker;
        p += ".error";
        return p;
    }

    static void make_bundle(const fs::path& bundle, const std::string& version) {
        write_file(bundle / "Contents" / "Info.plist", "<plist>" + version + "</plist>");
        write_file(bundle / "Contents" / "Win64" / ("Glow " + AWKWARD + ".ofx"), "binary " + version);
        write_file(bundle / "Contents" / "Resources" / (AWKWARD + ".txt"), version);
    }

    fs::path dir;
    std::string bundle;
    fs::path source;
    fs::path root;
    fs::path target;
    fs::path backup;
    fs::path elevation;
    fs::path marker;
};

// Makes the copy of the staged bundle fail part way: a socket file in it,
// which no one can open to read, the superuser included (so the case holds
// as root, where CI runs, and as any other user). Copy-Item has made the
// target folder by the time it fails.
void put_socket_into(const fs::path& folder) {
    const fs::path socket = folder / "Contents" / "Win64" / "zz socket";
    fs::create_directories(socket.parent_path());
    ASSERT_EQ(::mknod(socket.c_str(), S_IFSOCK | 0600, 0), 0) << std::strerror(errno);
}

std::vector<std::string> install_args(const Place& p) {
    return {path_argument(p.source), path_argument(p.root), p.bundle, path_argument(p.marker)};
}

// ---- install worker ----------------------------------------------------------------------

enum class Left { New, Earlier, Nothing };

TEST_F(PowerShellScriptRuns, InstallWorker) {
    struct Case {
        const char* name;
        bool earlier;       // a bundle is installed under the name
        bool stale_backup;  // a backup left by an earlier run
        bool copy_fails;
        const char* marker_folder;  // the marker elsewhere than in the elevation folder
        int exit_code;              // -1: any but 0
        Left left;                  // what the target holds afterwards
        bool marker_made;
        bool error_file;
    };
    const Case cases[] = {
        {"into a new install folder, made with its parent", false, false, false, nullptr, 0, Left::New, true, false},
        {"over an earlier bundle", true, false, false, nullptr, 0, Left::New, true, false},
        // The earlier run's backup goes first: else the earlier bundle could
        // not be moved aside to that name.
        {"over an earlier bundle and an earlier run's backup", true, true, false, nullptr, 0, Left::New, true, false},
        {"a backup left without its bundle", false, true, false, nullptr, 0, Left::New, true, false},
        {"a copy that fails over an earlier bundle and an earlier run's backup", true, true, true, nullptr, 1,
         Left::Earlier, true, true},
        {"a copy that fails without an earlier bundle", false, false, true, nullptr, 1, Left::Nothing, true, true},
        // The marker comes first: when it cannot be made, nothing else is
        // done, and no error file is written.
        {"the marker's folder is a file", true, false, false, "a file", -1, Left::Earlier, false, false},
        // New-Item -Force makes the missing folders of the file it makes (so
        // do both PowerShells): a marker in a folder that is gone is made
        // with it, and the install goes on.
        {"the marker's folder is missing", false, false, false, "missing", 0, Left::New, true, false},
    };

    struct Run {
        const Case& c;
        Place place;
        std::map<std::string, std::string> earlier;
        std::map<std::string, std::string> decoys;
        std::optional<PwshRun> pwsh;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case& c : cases) {
        auto run = std::make_unique<Run>(Run{c, Place("install"), {}, {}, std::nullopt});
        Place& p = run->place;
        if (c.earlier) p.install_earlier();
        if (c.stale_backup) write_file(p.backup / "Contents" / "Info.plist", "stale");
        if (c.copy_fails) put_socket_into(p.source);
        if (c.marker_folder != nullptr) {
            if (std::string(c.marker_folder) == "a file") write_file(p.dir / c.marker_folder, "not a folder");
            p.marker = p.dir / c.marker_folder / "started";
        }
        run->earlier = tree(p.target);
        run->decoys = p.decoys();
        const fs::path worker = write_script(p.elevation, "worker.ps1", powershell::INSTALL_WORKER_SCRIPT);
        run->pwsh.emplace(worker, install_args(p));
        runs.push_back(std::move(run));
    }

    for (auto& run : runs) {
        const Case& c = run->c;
        const Place& p = run->place;
        const Ran ran = run->pwsh->finish();
        SCOPED_TRACE(std::string(c.name) + "\n" + describe(ran));
        if (c.exit_code < 0)
            EXPECT_NE(ran.exit_code, 0);
        else
            EXPECT_EQ(ran.exit_code, c.exit_code);

        switch (c.left) {
            case Left::New: EXPECT_EQ(tree(p.target), tree(p.source)); break;
            case Left::Earlier: EXPECT_EQ(tree(p.target), run->earlier); break;
            case Left::Nothing: EXPECT_FALSE(fs::exists(fs::symlink_status(p.target))); break;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(p.backup))) << "a backup is left";
        EXPECT_EQ(p.decoys(), run->decoys);
        EXPECT_EQ(file_or_none(p.marker), c.marker_made ? "" : "<none>");

        if (!c.error_file) {
            EXPECT_EQ(file_or_none(p.error_file()), "<none>");
            if (c.exit_code == 0) {
                EXPECT_EQ(ran.err, "");
            }
            continue;
        }
        // The copy's own message, naming the file it failed on by its whole
        // path, once on standard error and once in the error file. PowerShell
        // 7 writes "-Encoding utf8" without a byte-order mark and ends the
        // line with the system's line end (a line feed here, CR LF on
        // Windows); Windows PowerShell 5.1 puts a byte-order mark first (see
        // LauncherAndRunner for that form).
        const std::string bytes = file_or_none(p.error_file());
        ASSERT_GT(bytes.size(), 1u);
        EXPECT_NE(bytes.find(path_argument(p.source / "Contents" / "Win64" / "zz socket")), std::string::npos) << bytes;
        EXPECT_EQ(bytes.back(), '\n');
        EXPECT_NE(bytes.rfind("\xEF\xBB\xBF", 0), 0u);
        EXPECT_EQ(ran.err, bytes);
        const std::optional<Error> failure = elevated_run_error(ran.exit_code, ran.err, p.error_file());
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->full(), bytes.substr(0, bytes.size() - 1));
    }
}

// ---- remove worker -------------------------------------------------------------------------

std::vector<std::string> remove_args(const Place& p) {
    return {path_argument(p.root), p.bundle, path_argument(p.marker)};
}

TEST_F(PowerShellScriptRuns, RemoveWorker) {
    struct Case {
        const char* name;
        bool installed;
    } cases[] = {
        {"removes the bundle with everything in it", true},
        {"a bundle that is not there: nothing changes", false},
    };
    struct Run {
        const Case& c;
        Place place;
        std::map<std::string, std::string> root_before;
        std::map<std::string, std::string> decoys;
        std::optional<PwshRun> pwsh;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case& c : cases) {
        auto run = std::make_unique<Run>(Run{c, Place("remove"), {}, {}, std::nullopt});
        Place& p = run->place;
        p.install_earlier();
        if (!c.installed) fs::remove_all(p.target);
        run->root_before = tree(p.root);
        run->decoys = p.decoys();
        const fs::path worker = write_script(p.elevation, "worker.ps1", powershell::REMOVE_WORKER_SCRIPT);
        run->pwsh.emplace(worker, remove_args(p));
        runs.push_back(std::move(run));
    }
    for (auto& run : runs) {
        const Place& p = run->place;
        const Ran ran = run->pwsh->finish();
        SCOPED_TRACE(std::string(run->c.name) + "\n" + describe(ran));
        EXPECT_EQ(ran.exit_code, 0);
        EXPECT_EQ(ran.err, "");
        EXPECT_FALSE(fs::exists(fs::symlink_status(p.target)));
        std::map<std::string, std::string> expected = run->root_before;
        std::erase_if(expected, [&](const auto& entry) { return entry.first.rfind(p.bundle, 0) == 0; });
        EXPECT_EQ(tree(p.root), expected) << "only the bundle goes";
        EXPECT_EQ(p.decoys(), run->decoys);
        EXPECT_EQ(file_or_none(p.marker), "");
        EXPECT_EQ(file_or_none(p.error_file()), "<none>");
    }
}

// A removal that fails part way ends the worker with PowerShell's error
// and a non-zero exit code; the remove worker writes no error file, so the
// runner says "The privileged command failed".
TEST_F(PowerShellScriptRuns, RemoveWorkerThatCannotRemoveFails) {
    Place p("remove-held");
    p.install_earlier();
    const fs::path held = p.target / "Contents" / "Resources" / "held" / "file";
    write_file(held, "held");
    test::Undeletable undeletable(held);
    if (!undeletable.reason().empty()) GTEST_SKIP() << undeletable.reason();

    const fs::path worker = write_script(p.elevation, "worker.ps1", powershell::REMOVE_WORKER_SCRIPT);
    const Ran ran = PwshRun(worker, remove_args(p)).finish();
    SCOPED_TRACE(describe(ran));
    EXPECT_NE(ran.exit_code, 0);
    EXPECT_NE(ran.err, "");
    EXPECT_EQ(file_or_none(p.marker), "");
    EXPECT_EQ(file_or_none(p.error_file()), "<none>");
    EXPECT_EQ(file_or_none(held), "held") << "what was not removed stays";
    // The worker's own standard error stays in its hidden console; the
    // launcher passes on only its exit code.
    const std::optional<Error> failure = elevated_run_error(ran.exit_code, "", p.error_file());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->full(), "The privileged command failed");
}

// ---- launcher, with a stand-in for the elevation --------------------------------------

// Runs the launcher with Start-Process replaced: PowerShell finds a function
// before a cmdlet of the same name, and the launcher, run with "&", sees the
// functions of the script that runs it. The stand-in writes down what it
// was asked (one "Name=value" line each, UTF-8), then answers as `$prompt`
// says:
//   approve        starts a child pwsh with the launcher's arguments, as
//                  Windows PowerShell starts elevated, and waits for it
//                  when asked to (-Wait);
//   approve-early  the same, but gives the process back while it runs,
//                  so the launcher's own wait takes over;
//   none           gives nothing back;
//   no-exit-code   gives back a process that ended without an exit code;
//   anything else  fails with that text as its message.
// The child's output goes to files beside the record: an elevated process
// has a hidden console of its own, which never reaches the launcher.
// PowerShell 7 has no window styles on Linux (its -WindowStyle stops it with
// exit code 64), so the child is started without the launcher's
// "-WindowStyle Hidden"; the launcher's SystemRoot is a Windows one, so that
// the path it asks for can be checked.
// Arguments: pwsh, prompt, record, launcher, then the launcher's arguments.
constexpr std::string_view ELEVATION_STAND_IN = R"PS($ErrorActionPreference = 'Stop'
$pwsh = $args[0]
$prompt = $args[1]
$record = $args[2]
$launcher = $args[3]
$launcherArgs = @()
if ($args.Length -gt 4) {
    $launcherArgs = $args[4..($args.Length - 1)]
}
$env:SystemRoot = 'C:\Windows'

function Start-Process {
    param([string]$FilePath, [string]$Verb, [switch]$Wait, [switch]$PassThru, [string]$WindowStyle,
        [string[]]$ArgumentList)
    $encoded = $ArgumentList[-1]
    $command = [System.Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($encoded))
    $lines = @("FilePath=$FilePath", "Verb=$Verb", "Wait=$Wait", "PassThru=$PassThru", "WindowStyle=$WindowStyle")
    $lines += @($ArgumentList | ForEach-Object { "Argument=$_" })
    $lines += "Command=$command"
    [System.IO.File]::WriteAllLines($record, [string[]]$lines)

    if ($prompt -eq 'approve' -or $prompt -eq 'approve-early') {
        $childArgs = @()
        for ($i = 0; $i -lt $ArgumentList.Length; $i++) {
            if ($ArgumentList[$i] -eq '-WindowStyle') {
                $i++
                continue
            }
            $childArgs += $ArgumentList[$i]
        }
        $proc = Microsoft.PowerShell.Management\Start-Process -FilePath $pwsh -ArgumentList $childArgs -PassThru `
            -RedirectStandardOutput ($record + '.out') -RedirectStandardError ($record + '.err')
        if ($Wait -and $prompt -eq 'approve') {
            $proc.WaitForExit()
        }
        return $proc
    }
    if ($prompt -eq 'none') {
        return
    }
    if ($prompt -eq 'no-exit-code') {
        return [pscustomobject]@{ HasExited = $true; ExitCode = $null }
    }
    throw $prompt
}

& $launcher @launcherArgs
exit $LASTEXITCODE
)PS";

// A worker of the test's own: writes the arguments it got, one a line, to
// the marker path with ".args" appended, leaves an error file as Windows
// PowerShell 5.1 writes one with "-Encoding utf8" (a byte-order mark first,
// CR LF at the end; PowerShell 7 calls that encoding utf8BOM) and exits
// with 1. Its message comes from a file: like every script here it is
// ASCII, as Windows PowerShell 5.1 reads a script without a byte-order mark
// in the system's code page (PowerShell 7 reads it as UTF-8).
constexpr std::string_view ARGUMENTS_WORKER = R"PS($ErrorActionPreference = 'Stop'
$marker = $args[-1]
New-Item -ItemType File -Force -Path $marker | Out-Null
[System.IO.File]::WriteAllLines($marker + '.args', [string[]]$args)
$message = [System.IO.File]::ReadAllText($marker + '.message')
Set-Content -LiteralPath ($marker + '.error') -Value ($message + "`r`n") -Encoding utf8BOM -NoNewline
exit 1
)PS";

// What the stand-in must have been asked, whatever it answers.
const std::vector<std::string> ASKED = {
    "FilePath=C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
    "Verb=RunAs",
    "Wait=True",
    "PassThru=True",
    "WindowStyle=Hidden",
    "Argument=-NoProfile",
    "Argument=-ExecutionPolicy",
    "Argument=Bypass",
    "Argument=-WindowStyle",
    "Argument=Hidden",
    "Argument=-EncodedCommand",
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The launcher and what the runner reads from its end (its exit code, its
// standard error and the error file), on what PowerShell 7 wrote.
TEST_F(PowerShellScriptRuns, LauncherAndRunner) {
    const std::string cancelled = std::string(ELEVATION_CANCELLED) + "\n";
    const std::string failed = std::string(PRIVILEGED_COMMAND_FAILED) + "\n";
    const std::string not_found =
        "This command cannot be run due to the error: The system cannot find the file specified.";
    // The message of the test's own worker: beyond ASCII, with quotes.
    const std::string own_message =
        "\xD0\x94\xD0\xBE\xD1\x81\xD1\x82\xD1\x83\xD0\xBF \xD0\xB7\xD0\xB0\xD0\xBF\xD1\x80\xD0\xB5\xD1\x89\xD1\x91"
        "\xD0\xBD 'O\xE2\x80\x99"
        "Brien' \xF0\x9F\x98\x80";
    enum class Worker { Install, InstallCopyFails, Own };
    struct Case {
        const char* name;
        const char* prompt;
        Worker worker;
        int exit_code;
        std::string err;        // the launcher's standard error
        std::string run_error;  // elevated_run_error's message; empty: success
        Left left;
    };
    const Case cases[] = {
        // Every argument reaches the worker as one literal text, and the
        // worker's exit code becomes the launcher's.
        {"approved: the install worker puts the bundle in place", "approve", Worker::Install, 0, "", "", Left::New},
        // -EncodedCommand ends with 0 or 1 (both PowerShells): a worker's
        // "exit 1", or its error, arrives as 1. The error file is
        // PowerShell 7's "-Encoding utf8": no byte-order mark.
        {"approved: the install worker's copy fails", "approve-early", Worker::InstallCopyFails, 1, "", "<error file>",
         Left::Earlier},
        // The error file in Windows PowerShell 5.1's form.
        {"approved: arguments and an error file as Windows PowerShell writes it", "approve", Worker::Own, 1, "",
         own_message, Left::Nothing},
        // The system's text when the user declines the prompt.
        {"declined", "The operation was canceled by the user.", Worker::Install, 1, cancelled, ELEVATION_CANCELLED,
         Left::Nothing},
        {"a failure that says cancel in capitals", "Elevation CANCELLED by policy", Worker::Install, 1, cancelled,
         ELEVATION_CANCELLED, Left::Nothing},
        {"another failure of the start", not_found.c_str(), Worker::Install, 1, not_found + "\n", not_found,
         Left::Nothing},
        {"no process", "none", Worker::Install, 1, cancelled, ELEVATION_CANCELLED, Left::Nothing},
        {"a process without an exit code", "no-exit-code", Worker::Install, 1, failed, PRIVILEGED_COMMAND_FAILED,
         Left::Nothing},
    };
    // PowerShell 7's `pwsh -File` drops an argument that is exactly "--%"
    // (the stop-parsing token) before the script sees it, so none is given
    // here; whether Windows PowerShell 5.1 does the same is not known here.
    const std::vector<std::string> own_args = {
        AWKWARD,
        "-File",
        "it's \xE2\x80\x98quoted\xE2\x80\x99 twice ''",
        "$(Get-Date) $env:PATH",
        "a \"double\" quote",
        "; exit 5 #",
        " leading and trailing ",
        "C:\\Program Files\\OFX\\Plugins\\",
    };

    struct Run {
        const Case& c;
        Place place;
        fs::path record;
        std::map<std::string, std::string> earlier;
        std::optional<PwshRun> pwsh;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case& c : cases) {
        auto run = std::make_unique<Run>(Run{c, Place("launch"), {}, {}, std::nullopt});
        Place& p = run->place;
        run->record = p.dir / "elevation" / "asked.txt";
        fs::create_directories(run->record.parent_path());
        if (c.left == Left::Earlier) p.install_earlier();
        if (c.worker == Worker::InstallCopyFails) put_socket_into(p.source);
        run->earlier = tree(p.target);

        std::vector<std::string> args = {PWSH, c.prompt, path_argument(run->record)};
        args.push_back(path_argument(write_script(p.elevation, "launch.ps1", powershell::LAUNCH_SCRIPT)));
        if (c.worker == Worker::Own) {
            args.push_back(path_argument(write_script(p.elevation, "worker.ps1", ARGUMENTS_WORKER)));
            args.insert(args.end(), own_args.begin(), own_args.end());
            args.push_back(path_argument(p.marker));
            write_file(path_argument(p.marker) + ".message", own_message);
        } else {
            args.push_back(path_argument(write_script(p.elevation, "worker.ps1", powershell::INSTALL_WORKER_SCRIPT)));
            const std::vector<std::string> worker_args = install_args(p);
            args.insert(args.end(), worker_args.begin(), worker_args.end());
        }
        const fs::path harness = write_script(p.dir / "harness", "stand-in.ps1", ELEVATION_STAND_IN);
        run->pwsh.emplace(harness, args);
        runs.push_back(std::move(run));
    }

    for (auto& run : runs) {
        const Case& c = run->c;
        const Place& p = run->place;
        const Ran ran = run->pwsh->finish();
        SCOPED_TRACE(std::string(c.name) + "\n" + describe(ran) + "\nasked: " + file_or_none(run->record) +
                     "\nelevated stderr: " + file_or_none(path_argument(run->record) + ".err"));
        EXPECT_EQ(ran.exit_code, c.exit_code);
        EXPECT_EQ(ran.err, c.err);

        std::vector<std::string> asked = lines_of(file_or_none(run->record));
        ASSERT_GE(asked.size(), ASKED.size() + 2);
        EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + ASKED.size()), ASKED);
        EXPECT_EQ(asked[ASKED.size() + 1].rfind("Command=& '", 0), 0u);

        const bool approved = std::string(c.prompt).rfind("approve", 0) == 0;
        EXPECT_EQ(file_or_none(p.marker), approved ? "" : "<none>") << "the marker is the worker's alone";
        switch (c.left) {
            case Left::New: EXPECT_EQ(tree(p.target), tree(p.source)); break;
            case Left::Earlier: EXPECT_EQ(tree(p.target), run->earlier); break;
            case Left::Nothing: EXPECT_FALSE(fs::exists(fs::symlink_status(p.target))); break;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(p.backup)));

        const std::optional<Error> failure = elevated_run_error(ran.exit_code, ran.err, p.error_file());
        const std::string error_bytes = file_or_none(p.error_file());
        if (c.run_error.empty()) {
            EXPECT_FALSE(failure.has_value()) << failure->full();
        } else if (c.run_error == "<error file>") {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(error_bytes, failure->full() + "\n");
            EXPECT_NE(failure->full().find(path_argument(p.source)), std::string::npos) << failure->full();
        } else {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->full(), c.run_error);
        }
        if (c.worker == Worker::Own) {
            EXPECT_EQ(error_bytes, "\xEF\xBB\xBF" + own_message + "\r\n");
            std::vector<std::string> expected = own_args;
            expected.push_back(path_argument(p.marker));
            std::string arg_lines;
            for (const std::string& a : expected) arg_lines += a + "\n";
            EXPECT_EQ(file_or_none(path_argument(p.marker) + ".args"), arg_lines);
        }
    }
}

}  // namespace
}  // namespace qsp
