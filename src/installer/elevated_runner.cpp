/*
 * Runs one privileged bundle change. It writes a worker script and a launcher into a fresh private
 * folder, starts the launcher through the system script host and polls until the launcher ends.
 * While it waits, the appearance of a marker file reports the phase once, and both output streams
 * are drained on reader threads that are never joined. After the end, elevated_run_error turns the
 * exit code, standard error and the worker's error file into a failure, and the marker tells
 * whether the worker ever started. The install and remove entry points check the location first
 * and wrap every failure in their own outer message.
 */
#include "installer/elevated_runner.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "installer/host_check.hpp"
#include "installer/package_checks.hpp"
#include "installer/temp_dir.hpp"
#include "installer/worker_scripts.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/script_host.hpp"
#include "platform/unwaited_work.hpp"

namespace qsp {
namespace fs = std::filesystem;

namespace {

// The whole file, or none when it cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
    try {
        return files::read_all(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The program and arguments that start the launcher.
void launcher_command(const fs::path& launcher, const fs::path& worker, const std::vector<std::string>& worker_args,
                      const fs::path& marker, std::string& program, std::vector<std::string>& args) {
    // The launcher and workers are texts of the system's script host.
    ScriptHostCommand host = script_host_command();
    program = std::move(host.program);
    args = std::move(host.args);
    args.push_back(path_argument(launcher));
    args.push_back(path_argument(worker));
    for (const auto& a : worker_args) args.push_back(a);
    args.push_back(path_argument(marker));
}

// Reads one output stream of the launcher on a thread of its own, which
// nobody joins: when waiting for the launcher fails, the reader ends by
// itself once the pipe closes.
std::future<std::string> start_reader(ChildPipe pipe) {
    // The task sits behind a shared pointer so the lambda given to run_unwaited is copyable and
    // keeps the task alive after this function returns; the returned future still receives its
    // result.
    auto task =
        std::make_shared<std::packaged_task<std::string()>>([pipe = std::make_shared<ChildPipe>(std::move(pipe))] {
            std::string text = pipe->read_to_end();
            if (!utf8_is_valid(text)) text.clear();  // not UTF-8: no text at all
            return text;
        });
    std::future<std::string> result = task->get_future();
    run_unwaited([task] { (*task)(); });
    return result;
}

std::string collect(std::future<std::string>& reader) {
    try {
        return reader.get();
    } catch (...) {
        return {};  // a reader that ended abnormally read nothing
    }
}

// Example: under non-Windows rules "/Library/OFX" passes, while "Library/OFX" and "" fail. Under
// Windows rules winpath::is_absolute decides.
bool has_drive_or_root(std::string_view path) {
    if (native_path_rules() == PathRules::Windows) return winpath::is_absolute(path);
    return !path.empty() && path.front() == '/';
}

}  // namespace

void check_install_location(std::string_view install_path, std::string_view bundle_name) {
    if (!has_drive_or_root(install_path))
        throw Error("The package's install folder is not an absolute path: " + std::string(install_path));
    if (!is_plain_bundle_name(bundle_name))
        throw Error("The package's bundle name is not a plain folder name: " + std::string(bundle_name));
}

Error privileged_failure_error(std::string_view text) {
    std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return Error(PRIVILEGED_COMMAND_FAILED);
    return Error(std::string(trimmed));
}

// White space is trimmed first, then every byte-order mark at the front is removed. So a file
// holding only a BOM yields none, and a BOM followed by "Access denied" yields "Access denied".
std::optional<std::string> error_file_message(std::string_view bytes) {
    if (!utf8_is_valid(bytes)) return std::nullopt;
    std::string_view text = trim_unicode_space(bytes);
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<Error> elevated_run_error(int exit_code, std::string_view stderr_text, const fs::path& error_file) {
    if (exit_code == 0) return std::nullopt;
    // The cancellation words are checked before the error file, so a cancelled prompt is reported
    // as cancelled even when the file holds a message.
    if (stderr_text.find(ELEVATION_CANCELLED) != std::string_view::npos) return Error(ELEVATION_CANCELLED);
    if (auto bytes = read_whole_file(error_file)) {
        if (auto message = error_file_message(*bytes)) return Error(std::move(*message));
    }
    return privileged_failure_error(stderr_text);
}

bool run_elevated_worker(std::string_view worker_script, const std::vector<std::string>& worker_args,
                         ProgressPhase phase, ProgressReporter* reporter) {
    TempDir folder;
    // An Error from creating the folder passes through unchanged; any other standard exception
    // becomes an Error with its text.
    try {
        folder = TempDir::create_owned(ELEVATION_FOLDER.prefix, ELEVATION_FOLDER.random_len);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(e.what());
    }

    const fs::path worker = folder.path() / "worker.ps1";
    const fs::path launcher = folder.path() / "launch.ps1";
    const fs::path marker = folder.path() / "started";
    files::write_new_file(worker, script_for_run(worker_script));
    files::write_new_file(launcher, script_for_run(LAUNCH_SCRIPT));

    // Finding the script host is part of the start: its failure has the
    // start's context.
    ChildProcess child = with_context(
        [&] {
            std::string program;
            std::vector<std::string> args;
            launcher_command(launcher, worker, worker_args, marker, program, args);
            return ChildProcess::start(program, args);
        },
        [] { return "Failed to request administrator privileges"; });

    // Both streams are read at once, so a full pipe cannot stall the launcher while this thread
    // polls.
    std::future<std::string> out_reader, err_reader;
    try {
        out_reader = start_reader(child.take_stdout());
        err_reader = start_reader(child.take_stderr());
    } catch (const std::exception& e) {
        // The launcher keeps running; it is left to end by itself.
        throw Error("Failed to read the output of the privileged command", Error(e.what()));
    }

    int exit_code = 0;
    for (;;) {
        if (reporter != nullptr) {
            std::error_code ec;
            // The marker is looked for only while a reporter is still set. After the report the
            // pointer is cleared, so later passes skip the check. A failed check counts as no
            // marker.
            if (fs::exists(marker, ec) && !ec) {
                report_progress(*reporter, phase);
                reporter = nullptr;  // reported once per run
            }
        }
        std::optional<int> ended;
        try {
            ended = child.try_wait();
        } catch (const Error& e) {
            child.close_handles();  // not stopped; the readers end by themselves
            throw Error("Failed to wait for the privileged command", e);
        }
        if (ended) {
            exit_code = *ended;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ELEVATION_POLL_MS));
    }

    (void)collect(out_reader);
    const std::string err_text = collect(err_reader);
    child.close_handles();

    // The worker's error file sits next to the marker: the marker path with ".error" appended, for
    // example "started.error".
    fs::path error_file = marker;
    error_file += ".error";
    if (auto failure = elevated_run_error(exit_code, err_text, error_file)) throw std::move(*failure);
    std::error_code ec;
    // Reached only on success. A marker present now means the worker ran, which
    // run_elevated_install and run_elevated_remove require.
    return fs::exists(marker, ec) && !ec;
}

namespace {
// Puts `context` outermost on every failure of `f`. An Error becomes the inner error, and any
// other standard exception becomes an inner Error with its text. Exceptions of other types pass
// through without the context.
template <class F>
void with_outer_context(const char* context, F&& f) {
    try {
        f();
    } catch (const Error& e) {
        throw Error(context, e);
    } catch (const std::exception& e) {
        throw Error(context, Error(e.what()));
    }
}
}  // namespace

void run_elevated_install(const fs::path& source, const fs::path& install_root, const std::string& bundle_name,
                          ProgressReporter* reporter) {
    with_outer_context(INSTALL_FAILED_CONTEXT, [&] {
        // Checked inside the outer context and before any script is written, so a bad location
        // fails without an administrator prompt.
        check_install_location(path_argument(install_root), bundle_name);
        // A run that succeeded without its worker starting still fails, with WORKER_NEVER_STARTED
        // under the install context.
        if (!run_elevated_worker(INSTALL_WORKER_SCRIPT,
                                 {path_argument(source), path_argument(install_root), bundle_name},
                                 ProgressPhase::Installing, reporter))
            throw Error(WORKER_NEVER_STARTED);
    });
}

void run_elevated_remove(const fs::path& install_root, const std::string& bundle_name, ProgressReporter* reporter) {
    with_outer_context(REMOVE_FAILED_CONTEXT, [&] {
        check_install_location(path_argument(install_root), bundle_name);
        if (!run_elevated_worker(REMOVE_WORKER_SCRIPT, {path_argument(install_root), bundle_name},
                                 ProgressPhase::Removing, reporter))
            throw Error(WORKER_NEVER_STARTED);
    });
}

}  // namespace qsp
