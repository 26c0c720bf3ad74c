// Puts a bundle in place or removes one through the elevated worker: the
// scripts go into a fresh private folder, a hidden launcher restarts the
// worker elevated (the administrator prompt), and its exit code, standard
// error and error file decide the outcome.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/progress.hpp"
#include "installer/temp_dir.hpp"
#include "base/error.hpp"

namespace qsp {

// The folders of one elevated run each: ".tmp" and 6 random letters and
// digits, marked with their owner.
inline constexpr TempFolderKind ELEVATION_FOLDER{".tmp", 6};

// Time between two looks at the marker and the launcher.
inline constexpr int ELEVATION_POLL_MS = 50;

inline constexpr const char* ELEVATION_CANCELLED = "The administrator prompt was cancelled";
inline constexpr const char* PRIVILEGED_COMMAND_FAILED = "The privileged command failed";
// A launcher that ended well although its worker never started: a script
// host that only pretends to run scripts changed nothing.
inline constexpr const char* WORKER_NEVER_STARTED = "The privileged command ended before its worker started";
inline constexpr const char* INSTALL_FAILED_CONTEXT = "The plugin could not be installed";
inline constexpr const char* REMOVE_FAILED_CONTEXT = "The plugin could not be removed";

// Refuses an install folder that is not an absolute path and a bundle name
// that is not one plain folder name (empty, ".", "..", or holding "/", "\",
// ":" or a NUL). Called before any elevation is requested; throws Error.
void check_install_location(std::string_view install_path, std::string_view bundle_name);

// Copies the staged bundle `source` to `install_root`/`bundle_name` through
// the elevated install worker; reports "installing" once the worker has
// started. Blocks until the launcher has ended; a launcher that ends well
// without its worker having started fails. Every failure has
// "The plugin could not be installed" as its outermost message.
void run_elevated_install(const std::filesystem::path& source, const std::filesystem::path& install_root,
                          const std::string& bundle_name, ProgressReporter* reporter);

// Removes `install_root`/`bundle_name` through the elevated remove worker;
// reports "removing" once the worker has started; fails, as an install
// does, when the worker never started. Every failure has
// "The plugin could not be removed" as its outermost message.
void run_elevated_remove(const std::filesystem::path& install_root, const std::string& bundle_name,
                         ProgressReporter* reporter);

// One run without the outer context: writes `worker_script` and the
// launcher into a new elevation folder, starts the launcher with the worker
// path, `worker_args` and the marker path, reports `phase` once through
// `reporter` (when given) when the marker appears, and removes the folder.
// Exit code 0 is success; the result says whether the worker had started
// (its marker was there once the launcher ended).
bool run_elevated_worker(std::string_view worker_script, const std::vector<std::string>& worker_args,
                         ProgressPhase phase, ProgressReporter* reporter);

// The error for a failed run without a better message: `text` trimmed of
// white space, or "The privileged command failed" when nothing is left.
Error privileged_failure_error(std::string_view text);

// What the launcher's end says about a run: none when `exit_code` is 0
// (success, whatever its standard error or the error file hold); else the
// first of: "The administrator prompt was cancelled" when `stderr_text` holds
// those words (exactly, anywhere), the message in `error_file`
// (error_file_message; a missing or unreadable file has none), and
// privileged_failure_error of `stderr_text`.
std::optional<Error> elevated_run_error(int exit_code, std::string_view stderr_text,
                                        const std::filesystem::path& error_file);

// The message in the worker's error file: none when the bytes are not UTF-8
// or hold nothing after trimming white space at both ends and then removing
// byte-order marks at the start.
std::optional<std::string> error_file_message(std::string_view bytes);

}  // namespace qsp
