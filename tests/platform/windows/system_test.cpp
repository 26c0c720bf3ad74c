// The Windows forms of the platform's small system answers: error texts,
// the SHA-256 digest through the system's primitives, path rules, the
// script host and process arguments.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/child_process.hpp"
#include "platform/paths.hpp"
#include "platform/script_host.hpp"
#include "platform/sha256.hpp"
#include "platform/windows/win_error.hpp"
#include "support/env_guard.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

TEST(WindowsErrors, SystemCodesAndErrorNumbersTakeOneForm) {
    const std::string not_found = win::os_error(ERROR_FILE_NOT_FOUND).message();
    // rfind at position 0 is a prefix test: a code the system knows must not fall back to the
    // "Unknown error" text.
    EXPECT_NE(not_found.rfind("Unknown error", 0), 0u) << not_found;
    // " (os error 2)" is 13 characters long, hence the suffix taken from size() - 13; the same
    // length holds for code 5 below.
    EXPECT_EQ(not_found.substr(not_found.size() - 13), " (os error 2)") << not_found;
    // Any line break that comes with the system's text must be removed, so the message stays on
    // one line.
    EXPECT_EQ(not_found.find('\n'), std::string::npos);
    EXPECT_EQ(not_found.find('\r'), std::string::npos);

    ::SetLastError(ERROR_ACCESS_DENIED);
    // last_error reads the code that SetLastError just stored, so no system call may come between
    // the two.
    const std::string denied = win::last_error().message();
    EXPECT_EQ(denied.substr(denied.size() - 13), " (os error 5)") << denied;

    // A code with no system text falls back to "Unknown error" followed by the code in decimal.
    EXPECT_EQ(win::os_error(0x2000ABCDu).message(), "Unknown error (os error 536914893)");
    // C library error numbers keep the C library's texts.
    EXPECT_EQ(Error::os(ENOENT).message(), "No such file or directory (os error 2)");
}

TEST(WindowsSha256, DigestsThroughTheSystemPrimitives) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // Each input is hashed in a single update, the empty one included.
    for (const Case& c : cases) {
        Sha256 h;
        h.update(c.input.data(), c.input.size());
        EXPECT_EQ(h.finish_hex(), c.digest) << c.input;
    }

    // One million "a", streamed in uneven chunks.
    const std::string chunk(4097, 'a');
    Sha256 h;
    std::size_t left = 1000000;
    // 4097 does not divide 1000000: 244 full chunks give 999668 bytes, and the last update takes
    // the remaining 332, so chunk and block boundaries fall out of step.
    while (left > 0) {
        const std::size_t n = std::min(left, chunk.size());
        h.update(chunk.data(), n);
        left -= n;
    }
    EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(WindowsSystem, PathRulesAndArguments) {
    EXPECT_EQ(native_path_rules(), PathRules::Windows);
    const std::string text = "C:\\Program Files\\Common Files\\OFX\\Plugins\\\xC3\xA9t\xC3\xA9.ofx.bundle";
    const std::filesystem::path p = path_from_utf8(text);
    // The non-ASCII bytes must become the wide characters shown, and both the display and the
    // argument forms must give back the same bytes.
    EXPECT_EQ(p.native(), L"C:\\Program Files\\Common Files\\OFX\\Plugins\\\u00e9t\u00e9.ofx.bundle");
    EXPECT_EQ(path_display(p), text);
    EXPECT_EQ(path_argument(p), text);
}

// The script host is the system's own Windows PowerShell, named by its full
// path under the system folder that the system gives, whatever the
// environment says the system's folders are.
TEST(WindowsSystem, TheScriptHostIsTheSystemsPowerShellByItsFullPath) {
    PWSTR raw = nullptr;
    // SHGetKnownFolderPath allocates raw, which must be released with CoTaskMemFree; the path
    // object is built from it first.
    ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_System, 0, nullptr, &raw)));
    const std::filesystem::path system(raw);
    ::CoTaskMemFree(raw);
    const std::filesystem::path expected = system / "WindowsPowerShell" / "v1.0" / "powershell.exe";

    const std::filesystem::path elsewhere = test::make_temp_dir("system-root");
    test::EnvGuard env;
    // The variables now point at an empty temporary folder, so a host path built from the
    // environment would fail the comparison below.
    for (const char* name : {"SystemRoot", "windir", "SystemDrive"}) env.set(name, path_display(elsewhere).c_str());

    EXPECT_EQ(system_script_host(), ScriptHost::WindowsPowerShell);
    const ScriptHostCommand host = script_host_command();
    const std::filesystem::path program = path_from_utf8(host.program);
    EXPECT_TRUE(program.is_absolute()) << host.program;
    std::error_code ec;
    // equivalent compares the files on disk, so a different spelling or case of the same path
    // still matches; passing ec turns a missing file into a failed check instead of a thrown
    // exception.
    EXPECT_TRUE(std::filesystem::equivalent(program, expected, ec)) << host.program << " | " << expected.string();
    // "-File" comes last, so the script path must follow these arguments.
    EXPECT_EQ(host.args, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                                                   "-File"}));
}

}  // namespace
}  // namespace qsp
