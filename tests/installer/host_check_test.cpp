/*
 * Tests how host names are normalised and how the check that configured hosts are closed compares
 * them with running processes. ensure_hosts_closed_among is driven with fixed process lists
 * through refusal(), while ensure_hosts_closed is run against the live process list with a
 * RunningHost started under a random name.
 */
#include "installer/host_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "installer/running_host.hpp"
#include "installer/temp_dir.hpp"
#include "base/error.hpp"
#include "platform/process_list.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::RunningHost;

// Gives the full refusal text, or an empty string when the check passes, so each case compares one
// string.
std::string refusal(const std::vector<std::string>& hosts, const std::vector<std::string>& running) {
    try {
        ensure_hosts_closed_among(hosts, running);
    } catch (const Error& e) {
        return e.full();
    }
    return "";
}

TEST(HostCheck, NormalizesNamesForComparison) {
    // Cases show that normalising trims Unicode blanks, drops any folder part and a trailing
    // separator, removes .exe as often as it ends the name and then a .app, and lower-cases fully
    // beyond ASCII, so Tool.app.exe gives tool but Tool.exe.app keeps .exe.
    struct Case {
        const char* name;
        const char* normalized;
    } cases[] = {
        {"Resolve", "resolve"},
        {"Resolve.exe", "resolve"},
        {"C:\\Program Files\\App\\Resolve.exe", "resolve"},
        {"/opt/resolve/bin/Resolve", "resolve"},
        {"  Resolve  ", "resolve"},
        {"Resolve.exe ", "resolve.exe"},  // the blank stops the suffix removal
        {"RESOLVE.EXE", "resolve.exe"},   // suffixes are case-sensitive
        {"a.exe.exe", "a"},
        {"Tool.app.exe", "tool"},
        {"Tool.exe.app", "tool.exe"},
        {"dir/", "dir"},
        {"..", ".."},
        {"", ""},
        {"\xC2\xA0"
         "Fusion\xE3\x80\x80",
         "fusion"},  // Unicode white space
        {"\xC3\x89"
         "DITEUR",
         "\xC3\xA9"
         "diteur"},                                // full lower-casing beyond ASCII
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // final sigma
        {"\xC4\xB0", "i\xCC\x87"},                 // dotted capital I
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_host_name(c.name), c.normalized) << c.name;
}

TEST(HostCheck, RefusesWhileAConfiguredHostRuns) {
    const std::string prefix = "Close the running host applications before continuing: ";
    // A host is listed when its normalised name equals a running process's; the listing keeps the
    // configured spelling, names each spelling once, and follows the snapshot order.
    struct Case {
        std::vector<std::string> hosts;
        std::vector<std::string> running;
        std::string listed;  // empty: allowed
    } cases[] = {
        {{"Resolve"}, {"explorer.exe", "Resolve.exe"}, "Resolve"},
        {{"C:\\Program Files\\App\\Resolve.exe"}, {"Resolve.exe"}, "C:\\Program Files\\App\\Resolve.exe"},
        {{"  Resolve  "}, {"Resolve.exe"}, "  Resolve  "},
        {{"Resolve.exe "}, {"Resolve.exe"}, ""},
        {{"Resolve", "Resolve.exe"}, {"RESOLVE.EXE"}, ""},
        {{"resolve.exe"}, {"RESOLVE.EXE"}, ""},  // resolve against resolve.exe
        {{"RESOLVE.EXE"}, {"RESOLVE.EXE"}, "RESOLVE.EXE"},
        {{"Resolve", "Resolve.exe"}, {"Resolve.exe"}, "Resolve, Resolve.exe"},
        {{"Resolve", "Resolve"}, {"Resolve.exe"}, "Resolve"},
        {{"Resolve"}, {"Resolve.exe", "Resolve.exe"}, "Resolve"},
        {{"Fusion", "Resolve"}, {"Resolve.exe", "Fusion.exe"}, "Resolve, Fusion"},  // snapshot order
        {{"Resolve"}, {"ResolveHelper.exe"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.hosts, c.running), c.listed.empty() ? "" : prefix + c.listed)
            << ::testing::PrintToString(c.hosts);
    }
}

TEST(HostCheck, AnEmptyListAlwaysSucceeds) { EXPECT_NO_THROW(ensure_hosts_closed({})); }

TEST(HostCheck, SeesARealProcessNamedAfterAHost) {
    // Unique per test process, so that tests running at once do not see each
    // other's hosts.
    const std::string name = "Resolve" + random_alnum(8);
    // The configured name carries .exe while the process list may show it without, and both
    // normalise alike.
    const std::vector<std::string> hosts = {name + ".exe", "Fusion"};
    EXPECT_NO_THROW(ensure_hosts_closed(hosts));
    {
        RunningHost host(name);
        // Listed with or without the extension of the system's programs.
        const auto names = running_process_names();
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return normalize_host_name(n) == normalize_host_name(name);
        }));
        try {
            ensure_hosts_closed(hosts);
            ADD_FAILURE() << "a running host was not seen";
        } catch (const Error& e) {
            // The refusal lists the configured spelling, .exe included.
            EXPECT_EQ(e.full(), "Close the running host applications before continuing: " + name + ".exe");
        }
    }
    // Once host leaves its scope, the check is expected to pass again.
    EXPECT_NO_THROW(ensure_hosts_closed(hosts));
}

TEST(HostCheck, SeesAHostWhoseNameIsLongerThanTheShortCommandName) {
    // The kernel's short name keeps 15 bytes; the program's file name is whole.
    const std::string name = "DaVinciResolveStudio" + random_alnum(8);
    RunningHost host(name);
    // The check must find a host whose name is longer than 15 bytes, so it cannot rely on the
    // short command name alone.
    EXPECT_THROW(ensure_hosts_closed({name + ".exe"}), Error);
}

}  // namespace
}  // namespace qsp
