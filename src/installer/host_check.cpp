/*
 * Decides whether any configured host application is running by reducing both the configured names
 * and the running process names to one comparable form and matching them. A match throws an Error
 * that lists the configured names. ensure_hosts_closed reads the system's process list only when
 * hosts are configured and then hands it to ensure_hosts_closed_among, which does all the matching
 * and can therefore be given any list of names. last_path_part is the first step of
 * normalize_host_name.
 */
#include "installer/host_check.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "platform/process_list.hpp"
#include "platform/unicode.hpp"

namespace qsp {

namespace {

// The last component of the text read as a path, or the whole text when it
// has none (empty, a root, a bare drive, or ending in "..").
std::string_view last_path_part(std::string_view text) {
    // Walks backwards from the end of the text. For example, "C:\Apps\Host.exe\." first meets ".",
    // steps past it, and returns "Host.exe".
    std::size_t end = text.size();
    for (;;) {
        while (end > 0 && (text[end - 1] == '/' || text[end - 1] == '\\')) --end;
        // Empty text, or text made only of separators such as "/", comes back unchanged.
        if (end == 0) return text;
        std::size_t start = end;
        while (start > 0 && text[start - 1] != '/' && text[start - 1] != '\\') --start;
        std::string_view part = text.substr(start, end - start);
        // A drive letter is cut only from the first part, so "C:host.exe" gives "host.exe", while
        // a bare "C:" is returned whole.
        if (start == 0 && part.size() >= 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
            part.remove_prefix(2);  // a drive prefix is no name
            if (part.empty()) return text;
        }
        if (part == ".") {
            // Moving end to the start of "." makes the next pass strip the separator before it and
            // take the previous part, so "a/b/." gives "b".
            end = start;
            continue;
        }
        if (part == "..") return text;
        return part;
    }
}

}  // namespace

std::string normalize_host_name(std::string_view name) {
    // Suffixes are removed before trimming, so "Host.exe " keeps its ".exe" and ends as
    // "host.exe". ".exe" is removed before ".app", so "x.exe.app" becomes "x.exe".
    // "/Applications/Host.app" becomes "host".
    std::string_view s = last_path_part(name);
    while (s.ends_with(".exe")) s.remove_suffix(4);
    while (s.ends_with(".app")) s.remove_suffix(4);
    return unicode_lowercase(trim_unicode_space(s));
}

void ensure_hosts_closed_among(const std::vector<std::string>& host_processes,
                               const std::vector<std::string>& running_names) {
    // Each name is normalized once, and configured[i] stays aligned with host_processes[i], so a
    // match can report the name as it was configured.
    std::vector<std::string> configured;
    configured.reserve(host_processes.size());
    for (const auto& h : host_processes) configured.push_back(normalize_host_name(h));

    std::vector<std::string> found;
    for (const auto& running : running_names) {
        const std::string normalized = normalize_host_name(running);
        for (std::size_t i = 0; i < host_processes.size(); ++i) {
            if (configured[i] != normalized) continue;
            // Duplicates are found by the configured text, so two spellings with one normalized
            // form are both listed. The order follows the running list first, then the
            // configuration.
            if (std::find(found.begin(), found.end(), host_processes[i]) == found.end())
                found.push_back(host_processes[i]);
        }
    }
    if (found.empty()) return;
    std::string list;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i) list += ", ";
        list += found[i];
    }
    throw Error("Close the running host applications before continuing: " + list);
}

void ensure_hosts_closed(const std::vector<std::string>& host_processes) {
    if (host_processes.empty()) return;
    ensure_hosts_closed_among(host_processes, running_process_names());
}

}  // namespace qsp
