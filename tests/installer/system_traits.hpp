// What the system under test offers the installer's tests, asked at run
// time: a test that needs what the system lacks skips itself and says why.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.hpp"
#include "platform/script_host.hpp"
#include "support/sandbox.hpp"

namespace qsp::test {

// Empty when the tests can make symbolic links, else why not (Windows asks
// for a privilege or developer mode, and its C++ library may make none).
inline const std::string& symlinks_unavailable() {
    static const std::string reason = [] {
        const std::filesystem::path dir = make_temp_dir("symlink-probe");
        try {
            std::filesystem::create_symlink(dir / "target", dir / "link");
            return std::string();
        } catch (const std::filesystem::filesystem_error& e) {
            return "this system makes no symbolic links for the tests: " + e.code().message();
        }
    }();
    return reason;
}

// Whether files and folders carry POSIX modes (a private folder is 0700).
// Windows folders take their access rules from their parent instead.
inline bool posix_modes() { return native_path_rules() == PathRules::Posix; }

// Whether file names are byte strings (Linux) rather than UTF-16 text
// (Windows), so that a name can be bytes that are not UTF-8.
inline bool names_are_bytes() { return native_path_rules() == PathRules::Posix; }

// Whether the elevated worker runs as its Linux stand-in, which the tests
// drive (simulated prompt, simulated failures). On Windows it runs in
// Windows PowerShell behind the administrator prompt, which a test cannot
// answer.
inline bool elevated_worker_is_standin() { return system_script_host() == ScriptHost::PosixShell; }
inline constexpr const char* NEEDS_STANDIN =
    "the elevated worker runs in Windows PowerShell behind the administrator prompt here; the tests drive its Linux "
    "stand-in";

// Whether the headless driver (QSP_INVOKE_PATH) lies where the build put it:
// a cross build's test programs run without it (a native test drives the
// Windows driver).
inline bool driver_built() {
    std::error_code ec;
    return std::filesystem::is_regular_file(QSP_INVOKE_PATH, ec);
}

}  // namespace qsp::test

#define QSP_SKIP_WITHOUT_SYMLINKS()                                                            \
    do {                                                                                       \
        if (!::qsp::test::symlinks_unavailable().empty())                                      \
            GTEST_SKIP() << ::qsp::test::symlinks_unavailable();                               \
    } while (false)

#define QSP_SKIP_WITHOUT_STANDIN()                                                             \
    do {                                                                                       \
        if (!::qsp::test::elevated_worker_is_standin()) GTEST_SKIP() << ::qsp::test::NEEDS_STANDIN; \
    } while (false)

#define QSP_SKIP_WITHOUT_DRIVER()                                                              \
    do {                                                                                       \
        if (!::qsp::test::driver_built())                                                      \
            GTEST_SKIP() << "the headless driver is not built beside this test program";        \
    } while (false)
