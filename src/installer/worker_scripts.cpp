#include "installer/worker_scripts.hpp"

#include <mutex>
#include <utility>

namespace qsp {

// ---- Windows PowerShell ---------------------------------------------------

namespace powershell {

// Runs hidden and not elevated: restarts Windows PowerShell elevated on the
// worker (the administrator prompt), waits for it and ends with its exit
// code. Every argument reaches the worker as one literal text: Quote-Arg
// doubles each character that PowerShell reads as a single quote
// (U+0027, U+2018, U+2019, U+201A, U+201B), so no path can end the quoted
// text early.
constinit const std::string_view LAUNCH_SCRIPT = R"PS($ErrorActionPreference = 'Stop'
$worker = $args[0]
$workerArgs = @()
if ($args.Length -gt 1) {
    $workerArgs = $args[1..($args.Length - 1)]
}

function Quote-Arg([string]$Value) {
    return "'" + ($Value -replace '[''\u2018\u2019\u201A\u201B]', '$0$0') + "'"
}

$quoted = @(Quote-Arg $worker) + @($workerArgs | ForEach-Object { Quote-Arg $_ })
$invocation = '& ' + ($quoted -join ' ')
$bytes = [System.Text.Encoding]::Unicode.GetBytes($invocation)
$encoded = [Convert]::ToBase64String($bytes)

try {
    $proc = Start-Process -FilePath "$env:SystemRoot\System32\WindowsPowerShell\v1.0\powershell.exe" -Verb RunAs -Wait -PassThru -WindowStyle Hidden -ArgumentList @('-NoProfile', '-ExecutionPolicy', 'Bypass', '-WindowStyle', 'Hidden', '-EncodedCommand', $encoded)
} catch {
    if ($_.Exception.Message -match 'cancel') {
        [Console]::Error.WriteLine('The administrator prompt was cancelled')
        exit 1
    }
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}

if ($null -eq $proc) {
    [Console]::Error.WriteLine('The administrator prompt was cancelled')
    exit 1
}
if (-not $proc.HasExited) {
    $null = $proc.WaitForExit()
}
if ($null -eq $proc.ExitCode) {
    [Console]::Error.WriteLine('The privileged command failed')
    exit 1
}
exit $proc.ExitCode
)PS";

// Runs elevated: keeps the installed bundle as a backup, copies the staged
// bundle into place and removes the backup.
// - Only a backup made by this run is ever restored.
// - A stale backup that cannot be cleared fails the run before the
//   installed bundle is touched.
// - Once the copy is complete, a backup that cannot be removed does not fail
//   the install (the next install clears it).
// - A failed copy with no earlier bundle leaves no partial bundle behind.
constinit const std::string_view INSTALL_WORKER_SCRIPT = R"PS($ErrorActionPreference = 'Stop'
$source = $args[0]
$installRoot = $args[1]
$bundleName = $args[2]
$marker = $args[3]

New-Item -ItemType File -Force -Path $marker | Out-Null

$target = Join-Path $installRoot $bundleName
$backup = "$target.qsp-backup"
$script:madeBackup = $false
$script:copyStarted = $false

function Restore-Install {
    if ($script:madeBackup -and (Test-Path -LiteralPath $backup)) {
        if (Test-Path -LiteralPath $target) {
            Remove-Item -LiteralPath $target -Recurse -Force
        }
        Move-Item -LiteralPath $backup -Destination $target
    }
}

try {
    New-Item -ItemType Directory -Force -Path $installRoot | Out-Null
    if (Test-Path -LiteralPath $backup) {
        Remove-Item -LiteralPath $backup -Recurse -Force
    }
    if (Test-Path -LiteralPath $target) {
        Move-Item -LiteralPath $target -Destination $backup
        $script:madeBackup = $true
    }
    $script:copyStarted = $true
    Copy-Item -LiteralPath $source -Destination $target -Recurse -Force
} catch {
    $message = $_.Exception.Message
    if ($script:madeBackup) {
        Restore-Install
    } elseif ($script:copyStarted) {
        try {
            if (Test-Path -LiteralPath $target) {
                Remove-Item -LiteralPath $target -Recurse -Force
            }
        } catch {
        }
    }
    Set-Content -LiteralPath ($marker + '.error') -Value $message -Encoding utf8
    [Console]::Error.WriteLine($message)
    exit 1
}

if ($script:madeBackup -and (Test-Path -LiteralPath $backup)) {
    try {
        Remove-Item -LiteralPath $backup -Recurse -Force
    } catch {
        [Console]::Error.WriteLine($_.Exception.Message)
    }
}
)PS";

// Runs elevated: removes the bundle folder.
constinit const std::string_view REMOVE_WORKER_SCRIPT = R"PS($ErrorActionPreference = 'Stop'
$installRoot = $args[0]
$bundleName = $args[1]
$marker = $args[2]

New-Item -ItemType File -Force -Path $marker | Out-Null

$target = Join-Path $installRoot $bundleName
if (Test-Path -LiteralPath $target) {
    Remove-Item -LiteralPath $target -Recurse -Force
}
)PS";

}  // namespace powershell

// ---- Linux stand-ins --------------------------------------------------------

namespace posix_standin {

// Answers the administrator prompt as its settings line says (approved
// unless a simulation was written in). The worker's own output goes
// nowhere, as the elevated process's hidden console does.
constinit const std::string_view LAUNCH_SCRIPT =
    R"SH(# Stand-in for the elevating launcher (no administrator prompt on this system).
simulated_prompt=approve
worker=$1
shift

case "$simulated_prompt" in
approve)
    ;;
cancel)
    printf '%s\n' 'The administrator prompt was cancelled' >&2
    exit 1
    ;;
fail:*)
    printf '%s\n' "${simulated_prompt#fail:}" >&2
    exit 1
    ;;
*)
    printf '%s\n' "Unknown administrator prompt simulation: $simulated_prompt" >&2
    exit 1
    ;;
esac

/bin/sh "$worker" "$@" </dev/null >/dev/null 2>&1
exit $?
)SH";

constinit const std::string_view INSTALL_WORKER_SCRIPT = R"SH(# Stand-in for the elevated install worker.
simulated_failure=
source=$1
installRoot=$2
bundleName=$3
marker=$4

: >"$marker" || exit 1

case $installRoot in
*/) target=$installRoot$bundleName ;;
*) target=$installRoot/$bundleName ;;
esac
backup=$target.qsp-backup
madeBackup=0
copyStarted=0

exists() {
    [ -e "$1" ] || [ -L "$1" ]
}

simulated() {
    [ "$simulated_failure" = "$1" ]
}

restore_install() {
    if [ "$madeBackup" = 1 ] && exists "$backup"; then
        if exists "$target"; then
            rm -rf -- "$target" || exit 1
        fi
        mv -- "$backup" "$target" || exit 1
    fi
}

fail() {
    message=$1
    if [ "$madeBackup" = 1 ]; then
        restore_install
    elif [ "$copyStarted" = 1 ] && exists "$target"; then
        rm -rf -- "$target" 2>/dev/null
    fi
    printf '\357\273\277%s\r\n' "$message" >"$marker.error"
    printf '%s\n' "$message" >&2
    exit 1
}

step() {
    name=$1
    shift
    if simulated "$name"; then
        fail "Simulated failure at step $name"
    fi
    if ! output=$("$@" 2>&1); then
        fail "${output:-Step $name failed}"
    fi
}

step create-folder mkdir -p -- "$installRoot"
if exists "$backup"; then
    step clear-backup rm -rf -- "$backup"
fi
if exists "$target"; then
    step move-aside mv -- "$target" "$backup"
    madeBackup=1
fi
copyStarted=1
if simulated copy; then
    mkdir -p -- "$target" && : >"$target/partial-copy"
fi
step copy cp -R -P -- "$source" "$target"

if [ "$madeBackup" = 1 ] && exists "$backup"; then
    if simulated remove-backup; then
        printf '%s\n' 'Simulated failure at step remove-backup' >&2
    elif ! rm -rf -- "$backup"; then
        printf '%s\n' 'The backup could not be removed' >&2
    fi
fi
exit 0
)SH";

constinit const std::string_view REMOVE_WORKER_SCRIPT = R"SH(# Stand-in for the elevated remove worker.
simulated_failure=
installRoot=$1
bundleName=$2
marker=$3

: >"$marker" || exit 1

case $installRoot in
*/) target=$installRoot$bundleName ;;
*) target=$installRoot/$bundleName ;;
esac

if [ -e "$target" ] || [ -L "$target" ]; then
    if [ "$simulated_failure" = remove ]; then
        printf '%s\n' 'Simulated failure at step remove' >&2
        exit 1
    fi
    rm -rf -- "$target" || exit 1
fi
exit 0
)SH";

}  // namespace posix_standin

// ---- simulations --------------------------------------------------------------

namespace {

std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}

StandInSimulationSource& installed_source() {
    static StandInSimulationSource source;
    return source;
}

// The value as one /bin/sh word: single-quoted, each ' written as '\''.
std::string shell_quoted(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// Replaces the whole line `line` (first match at a line start) with
// `name`=`value`.
void set_line(std::string& text, std::string_view line, std::string_view name, std::string_view value) {
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        const bool line_start = at == 0 || text[at - 1] == '\n';
        const std::size_t end = at + line.size();
        const bool line_end = end < text.size() && text[end] == '\n';
        if (line_start && line_end) {
            text.replace(at, line.size(), std::string(name) + "=" + shell_quoted(value));
            return;
        }
    }
}

}  // namespace

StandInSimulationSource set_stand_in_simulation_source(StandInSimulationSource source) {
    std::lock_guard lock(source_mutex());
    return std::exchange(installed_source(), std::move(source));
}

std::string script_with_simulation(std::string_view script, const std::optional<StandInSimulation>& simulation) {
    std::string text(script);
    if (!simulation) return text;
    set_line(text, "simulated_prompt=approve", "simulated_prompt", simulation->prompt);
    set_line(text, "simulated_failure=", "simulated_failure", simulation->worker_failure);
    return text;
}

std::string script_for_run(std::string_view script) {
    StandInSimulationSource source;
    {
        std::lock_guard lock(source_mutex());
        source = installed_source();
    }
    if (!source) return std::string(script);
    return script_with_simulation(script, source());
}

}  // namespace qsp
