/*
 * Lists the names of running processes by scanning the numeric folders of /proc. For each process,
 * the kernel's short comm name and the base name of its executable link are read. A file that
 * cannot be read yields an empty string and is skipped, so one process gives zero, one or two
 * names.
 */
#include "platform/process_list.hpp"

#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string_view>
#include <unistd.h>

#include "base/error.hpp"

namespace qsp {

namespace {
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The short command name (at most 15 bytes, as the kernel keeps it).
std::string read_comm(const std::string& dir) {
    std::ifstream in(dir + "/comm", std::ios::binary);
    std::string name;
    if (!in || !std::getline(in, name)) return {};
    return name;
}

// The file name of the program the process runs (full length).
std::string read_exe_name(const std::string& dir) {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf.data(), buf.size());
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    // A program whose file was removed reads as "/usr/bin/foo (deleted)"; cutting the suffix
    // leaves the name foo.
    if (buf.size() > deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0)
        buf.resize(buf.size() - deleted.size());
    auto slash = buf.rfind('/');
    return slash == std::string::npos ? buf : buf.substr(slash + 1);
}
}  // namespace

std::vector<std::string> running_process_names() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
    if (!dir) throw Error::from_errno();
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view pid = entry->d_name;
        if (!all_digits(pid)) continue;
        const std::string base = "/proc/" + std::string(pid);
        std::string comm = read_comm(base);
        std::string exe = read_exe_name(base);
        if (!comm.empty()) names.push_back(comm);
        // The executable name is added only when it differs from comm, as for a long name that
        // comm cuts to 15 bytes.
        if (!exe.empty() && exe != comm) names.push_back(std::move(exe));
    }
    return names;
}

}  // namespace qsp
