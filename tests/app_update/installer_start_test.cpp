// Update installers started on every system: a verified installer is
// started under the release's name from a new private folder; a verified zip
// archive is unpacked into one and the first installer found there is
// started; each with the arguments of its kind, and a start that fails
// removes the folder. The installer is a small program of the tests
// (fake_installer/fake_installer.cpp, built beside this test program) that
// writes down how it was started. The download comes from a plain HTTP
// server on 127.0.0.1 (an installer address need not be https; the feed is
// not asked).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_update/app_updater.hpp"
#include "installer/temp_dir.hpp"
#include "installer/unpack_fixtures.hpp"
#include "minisign_keys.hpp"
#include "platform/update_installer.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"
#include "update_fixtures.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;

using test::ExitCalled;

// The stand-in installer: a program of this system, beside this test program.
fs::path fake_installer() {
    const fs::path self = running_program_path();
    return self.parent_path() / ("qsp-fake-installer" + self.extension().string());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

class UpdateInstaller : public ::testing::Test {
protected:
    UpdateInstaller() {
        // Never asked: the offer below stands for what the feed gave.
        options_ = updater_options(UpdaterSettings{"Quelm Sadrin Plugins", "0.5.0", key_.public_key_b64(),
                                                   "https://127.0.0.1:1/updates/latest.json"});
        marker_ = test::make_temp_dir("marker") / "installer-ran";
        marker_env_.set("QSP_FAKE_INSTALLER_MARKER", marker_.string().c_str());
        // Like an installer at work, the stand-in runs on until it is let
        // go: while the file `hold_` exists (release_installers, or the end
        // of the test program, which removes its folders).
        hold_ = marker_.parent_path() / "hold";
        test::write_file(hold_, "");
        marker_env_.set("QSP_FAKE_INSTALLER_HOLD", hold_.string().c_str());
    }
    ~UpdateInstaller() override { release_installers(); }
    void release_installers() const {
        std::error_code ec;
        fs::remove(hold_, ec);
    }

    // Serves `body`, signed for 0.6.0, and installs it; the exit code when
    // the program was ended. Throws the updater's Error.
    std::optional<int> install(const std::string& body) {
        test::HttpReply reply;
        reply.body = body;
        reply.content_type = "application/octet-stream";
        server_.route("/setup", reply);
        const UpdateOffer offer{"0.6.0", std::nullopt, std::nullopt, server_.url("/setup"),
                                key_.sign(body, "version:0.6.0")};
        try {
            AppUpdater(options_).download_and_install(offer, {}, shell_);
        } catch (const ExitCalled& e) {
            return e.code;
        }
        return std::nullopt;
    }

    std::string install_error(const std::string& body) {
        try {
            install(body);
        } catch (const Error& e) {
            return e.message();
        }
        return "no error";
    }

    static std::string zip_of(const std::vector<test::ArchiveItem>& items) {
        const fs::path zip = test::make_temp_dir("zip") / "setup.zip";
        test::write_zip(zip, items);
        return test::read_text(zip);
    }

    // The lines the installer wrote: the path it was started as, then its
    // arguments; empty when it did not run.
    std::vector<std::string> installer_run() const {
        for (int i = 0; i < 400; ++i) {
            if (fs::exists(marker_)) return lines_of(test::read_text(marker_));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return {};
    }

    test::HttpServer server_;
    test::MinisignKey key_;
    UpdaterOptions options_;
    test::ExitingShell shell_;
    fs::path marker_;
    fs::path hold_;
    test::EnvGuard marker_env_;
    test::NewUpdateFolders new_update_folders_;
};

// What an installer of this system's kind is started with: an NSIS installer
// gets passive mode, the update and relaunch switches and then this
// program's own arguments; a program of another system gets none.
std::vector<std::string> arguments_for(InstallerKind kind) {
    if (kind != InstallerKind::Nsis) return {};
    std::vector<std::string> args = {"/P", "/UPDATE", "/R", "/ARGS"};
    const std::vector<std::string> own = ::testing::internal::GetArgvs();
    args.insert(args.end(), own.begin() + 1, own.end());
    return args;
}

TEST_F(UpdateInstaller, StartsAVerifiedInstallerUnderTheReleasesName) {
    const std::string program = test::read_text(fake_installer());
    const std::optional<InstallerKind> kind = installer_kind(program.substr(0, 8));
    ASSERT_TRUE(kind) << "the test installer is not an installer of this system: " << fake_installer();
    EXPECT_EQ(install(program), 0);

    const std::vector<std::string> run = installer_run();
    ASSERT_FALSE(run.empty()) << "the installer did not run";
    const fs::path started(run.front());
    EXPECT_EQ(started.filename(), "Quelm Sadrin Plugins_0.6.0" + installer_extension(*kind));
    EXPECT_EQ(std::vector<std::string>(run.begin() + 1, run.end()), arguments_for(*kind));
    // Its folder stays for it while it runs, and holds nothing else but
    // the mark it shares.
    const std::vector<fs::path> folders = new_update_folders_.list();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::equivalent(folders.front(), started.parent_path()));
    std::set<fs::path> names;
    for (const auto& e : fs::directory_iterator(folders.front())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<fs::path>{started.filename(), std::string(OWNER_MARK_NAME)}));
}

TEST_F(UpdateInstaller, StartsTheFirstInstallerOfAZipArchiveWithTheArgumentsOfItsKind) {
    const std::string program = test::read_text(fake_installer());
    const std::optional<InstallerKind> kind = installer_kind(program.substr(0, 8));
    ASSERT_TRUE(kind) << "the test installer is not an installer of this system: " << fake_installer();
    const std::string name = fake_installer().filename().string();
    const std::string body = zip_of({test::ArchiveItem::file("README.txt", "read me"),
                                     test::ArchiveItem::folder("b/"), test::ArchiveItem::file("b/" + name, program, 0755),
                                     test::ArchiveItem::file("a/docs/notes.txt", "notes"),
                                     test::ArchiveItem::file("a/" + name, program, 0755)});
    EXPECT_EQ(install(body), 0);

    const std::vector<std::string> run = installer_run();
    ASSERT_FALSE(run.empty()) << "the installer did not run";
    const fs::path started(run.front());
    EXPECT_EQ(started.filename(), name);
    EXPECT_EQ(started.parent_path().filename(), "a");
    EXPECT_EQ(std::vector<std::string>(run.begin() + 1, run.end()), arguments_for(*kind));
    // Only the unpacked folder stays, for the installer that runs from it
    // (the archive unpacked into its "archive" folder, beside its mark); the
    // folder of the download is gone.
    const std::vector<fs::path> folders = new_update_folders_.list();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::equivalent(folders.front() / "archive", started.parent_path().parent_path()));
    EXPECT_TRUE(fs::exists(folders.front() / "archive" / "README.txt"));
    EXPECT_TRUE(fs::exists(folders.front() / "archive" / "b" / name));
    EXPECT_TRUE(fs::is_regular_file(folders.front() / std::string(OWNER_MARK_NAME)));
}

// The folder an installer runs from (here the unpacked archive) stays while
// the installer runs, though the program that started it let go of it; a
// sweep removes it once the installer has ended. An archive entry named as
// the mark does not take the mark's place.
TEST_F(UpdateInstaller, TheFolderOfARunningInstallerStaysUntilItEnds) {
    const std::string name = fake_installer().filename().string();
    const std::string body = zip_of({test::ArchiveItem::file(std::string(OWNER_MARK_NAME), ""),
                                     test::ArchiveItem::file(name, test::read_text(fake_installer()), 0755),
                                     test::ArchiveItem::file("data/large.bin", std::string(1u << 20, 'x'))});
    EXPECT_EQ(install(body), 0);
    const std::vector<std::string> run = installer_run();
    ASSERT_FALSE(run.empty()) << "the installer did not run";
    const fs::path folder = fs::path(run.front()).parent_path();
    ASSERT_EQ(new_update_folders_.list().size(), 1u);

    for (int i = 0; i < 3; ++i) {
        sweep_stale_update_folders();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fs::exists(folder / "data" / "large.bin"));
    EXPECT_TRUE(fs::exists(folder / name));

    const fs::path update_folder = new_update_folders_.list().front();
    release_installers();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (fs::exists(update_folder) && std::chrono::steady_clock::now() < deadline) {
        sweep_stale_update_folders();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(new_update_folders_.list().empty());
}

TEST_F(UpdateInstaller, AFailedStartRemovesTheUnpackedFolder) {
    // An installer by its name on Windows and by its first bytes elsewhere,
    // which no system can start.
    const std::string body = zip_of({test::ArchiveItem::file("README.txt", "read me"),
                                     test::ArchiveItem::file("setup.exe", "#!/nonexistent/interpreter\n", 0755)});
    const std::string message = install_error(body);
    EXPECT_NE(message, "no error");
    EXPECT_NE(message, "");
    EXPECT_NE(message, "binary for the current target not found in the archive");
    EXPECT_TRUE(new_update_folders_.list().empty());
    EXPECT_FALSE(fs::exists(marker_));
}

// An archive that unpacks to no installer, whatever it holds: nothing at
// all, only entries that the unpacker skips (each of them the installer
// itself), or files that are no installers.
TEST_F(UpdateInstaller, ArchivesWithoutAStartableInstaller) {
    const std::string program = test::read_text(fake_installer());
    const std::string name = fake_installer().filename().string();
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"empty archive", zip_of({}), "binary for the current target not found in the archive"},
        {"only skipped entries",
         zip_of({test::ArchiveItem::file("../" + name, program, 0755),
                 test::ArchiveItem::file("__MACOSX/" + name, program, 0755),
                 test::ArchiveItem::file("._" + name, program, 0755)}),
         "binary for the current target not found in the archive"},
        {"only README.txt", zip_of({test::ArchiveItem::file("README.txt", "read me")}),
         "binary for the current target not found in the archive"},
        {"no installer",
         zip_of({test::ArchiveItem::file("README.txt", "read me"), test::ArchiveItem::file("setup", "plain text"),
                 test::ArchiveItem::file("setup.exe.txt", "MZ"), test::ArchiveItem::file("docs/setup.msix", "MZ")}),
         "binary for the current target not found in the archive"},
        {"broken archive", std::string("PK\x03\x04", 4) + std::string(200, '\x01'),
         "The downloaded package is not a valid zip archive"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(install_error(c.body), c.message) << c.name;
        EXPECT_TRUE(new_update_folders_.list().empty()) << c.name;
    }
    EXPECT_FALSE(fs::exists(marker_));
}

// The signature covers the archive itself: a changed archive is neither
// unpacked nor started.
TEST_F(UpdateInstaller, AnArchiveThatDoesNotVerifyIsNotUnpacked) {
    const std::string program = test::read_text(fake_installer());
    const std::string name = fake_installer().filename().string();
    const std::string body = zip_of({test::ArchiveItem::file(name, program, 0755)});
    test::HttpReply reply;
    reply.body = body + "x";
    server_.route("/setup", reply);
    const UpdateOffer offer{"0.6.0", std::nullopt, std::nullopt, server_.url("/setup"),
                            key_.sign(body, "version:0.6.0")};
    try {
        AppUpdater(options_).download_and_install(offer, {}, shell_);
        ADD_FAILURE() << "installed";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "The signature verification failed");
    }
    EXPECT_TRUE(new_update_folders_.list().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
}  // namespace qsp
