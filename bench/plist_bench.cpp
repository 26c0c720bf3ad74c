// Info.plist benchmark: hostile lists that are well-formed but large, deep
// or sharing their objects, each read by parse_plist in a child process of
// its own. Printed per list: its size, the outcome (the root's member count,
// the reader's refusal, or the signal that ended the child), the time of the
// read, the child's peak resident memory (wait4) and what the read added to
// that of a child that only builds the list. Targets: each read within
// 1 s, adding at most twice the list's size plus 16 MB. A missed target is
// printed as MISSED (the program exits 0, like the other benchmarks).
// Usage: bench_plist_bench [SECONDS [NAME...]]: a child still reading after
// SECONDS (default 120) is stopped; NAMEs choose lists (default all).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "installer/plist.hpp"
#include "installer/plist_fixtures.hpp"
#include "platform/stack_thread.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qsp::test::binary_marker;
using qsp::test::binary_text;

std::string xml_head() { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"; }
std::string xml_tail() { return "</dict></plist>\n"; }

// A root dictionary whose "Deep" holds arrays nested `levels` deep.
std::string xml_deep(int levels) {
    std::string out = xml_head() + "<key>Deep</key>";
    out.reserve(out.size() + 15 * static_cast<std::size_t>(levels) + 64);
    for (int i = 0; i < levels; ++i) out += "<array>";
    out += "<string>x</string>";
    for (int i = 0; i < levels; ++i) out += "</array>";
    return out + xml_tail();
}

// `keys` distinct keys, each with a short string.
std::string xml_keys(int keys) {
    std::string out = xml_head();
    out.reserve(48 * static_cast<std::size_t>(keys));
    for (int i = 0; i < keys; ++i) out += "<key>key " + std::to_string(i) + "</key><string>value</string>";
    return out + xml_tail();
}

// The hash by which the XML library files a dictionary's keys (in 4,096
// buckets, past 500 keys).
unsigned library_key_hash(const std::string& key) {
    unsigned h = 5381;
    for (char c : key) h = ((h << 5) + h) + static_cast<unsigned>(static_cast<signed char>(c));
    return h & 0xFFF;
}

// As many keys of one bucket as `bytes` hold: letters and digits, three or
// more, in counting order.
std::string xml_colliding_keys(std::size_t bytes) {
    static const std::string digits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out = xml_head();
    const std::size_t room = bytes - xml_tail().size();
    const unsigned bucket = library_key_hash("aaa");
    for (std::uint64_t n = 0;; ++n) {
        std::string key;
        for (std::uint64_t v = n; v != 0 || key.size() < 3; v /= digits.size()) key += digits[v % digits.size()];
        if (library_key_hash(key) != bucket) continue;
        const std::string member = "<key>" + key + "</key><true/>";
        if (out.size() + member.size() > room) break;
        out += member;
    }
    return out + xml_tail();
}

// One string of character references, `bytes` long in all.
std::string xml_references(std::size_t bytes) {
    std::string out = xml_head() + "<key>Text</key><string>";
    const std::string end = "</string>" + xml_tail();
    while (out.size() + 4 + end.size() <= bytes) out += "&lt;";
    return out + end;
}

// A binary list: `keys` keys, each naming one text of `text_bytes`.
std::string binary_shared_text(int keys, std::size_t text_bytes) {
    std::vector<std::string> objects{binary_text(std::string(text_bytes, 't'))};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> members;
    for (int i = 0; i < keys; ++i) {
        objects.push_back(binary_text("key " + std::to_string(i)));
        members.emplace_back(objects.size(), 1);
    }
    return qsp::test::binary_plist_of(objects, members);
}

// A binary list: `members` members, each naming one key of `key_bytes` and
// one short text; written directly (one-byte references).
std::string binary_shared_key(std::uint64_t members, std::size_t key_bytes) {
    std::string out = "bplist00";
    out.reserve(2 * members + key_bytes + 128);
    const std::uint64_t root = out.size();
    out += binary_marker(0xD, members);
    out.append(members, '\x01');
    out.append(members, '\x02');
    const std::uint64_t key = out.size();
    out += binary_text(std::string(key_bytes, 'k'));
    const std::uint64_t value = out.size();
    out += binary_text(std::string("v"));
    const std::uint64_t table = out.size();
    const auto put = [&out](std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    for (std::uint64_t off : {root, key, value}) put(off, 4);
    out.append(6, '\0');
    out.push_back(4);
    out.push_back(1);
    put(3, 8);
    put(0, 8);
    put(table, 8);
    return out;
}

struct Case {
    const char* name;
    const char* what;
    std::function<std::string()> make;
    std::size_t stack = 0;  // a thread of this stack size reads (0: the main thread)
};

std::vector<Case> cases() {
    return {
        {"xml-deep", "XML, arrays nested 180,000 deep", [] { return xml_deep(180000); }},
        {"xml-deep-2mib", "XML, arrays nested 45,000 deep, 2 MiB stack", [] { return xml_deep(45000); }, 2u << 20},
        {"binary-shared-text", "binary, 1,000 keys naming one 1 MiB text",
         [] { return binary_shared_text(1000, 1u << 20); }},
        {"binary-shared-key", "binary, 4,000,000 members naming one 4 MiB key",
         [] { return binary_shared_key(4000000, 4u << 20); }},
        {"xml-keys", "XML, 500,000 distinct keys", [] { return xml_keys(500000); }},
        {"xml-colliding-keys", "XML, keys of one library bucket, at the size limit",
         [] { return xml_colliding_keys(qsp::MAX_PLIST_BYTES); }},
        {"xml-references", "XML, one text of character references, at the size limit",
         [] { return xml_references(qsp::MAX_PLIST_BYTES); }},
    };
}

struct Run {
    std::string outcome;
    double seconds = 0;
    long peak_kib = 0;
    std::size_t bytes = 0;
};

// Builds the list in a child, and reads it unless `build_only`; the child
// reports through a pipe.
Run run_child(const Case& c, bool build_only, unsigned limit_seconds) {
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string bytes = c.make();
        std::string outcome = "built";
        double seconds = 0;
        if (!build_only) {
            ::alarm(limit_seconds);
            const auto read = [&] {
                const auto start = Clock::now();
                try {
                    const qsp::PlistRoot root = qsp::parse_plist(bytes);
                    outcome = "read, " + std::to_string(root.members.size()) + " members";
                } catch (const qsp::Error& e) {
                    outcome = "refused: " + e.full();
                } catch (const std::exception& e) {
                    outcome = std::string("failed: ") + e.what();
                }
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            };
            if (c.stack != 0)
                qsp::run_on_thread_with_stack(c.stack, read);
            else
                read();
        }
        const std::string report = std::to_string(bytes.size()) + " " + std::to_string(seconds) + " " + outcome;
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    Run r;
    r.peak_kib = ru.ru_maxrss;
    if (WIFSIGNALED(status)) {
        const bool stopped = WTERMSIG(status) == SIGALRM;
        r.outcome = stopped ? "stopped after " + std::to_string(limit_seconds) + " s"
                            : std::string("ended by signal ") + strsignal(WTERMSIG(status));
        r.seconds = stopped ? limit_seconds : -1;
        return r;
    }
    char* rest = nullptr;
    r.bytes = std::strtoull(report.c_str(), &rest, 10);
    r.seconds = std::strtod(rest, &rest);
    r.outcome = *rest == ' ' ? rest + 1 : rest;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned limit = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 120;
    std::vector<std::string> chosen(argv + std::min(argc, 2), argv + argc);
    for (const Case& c : cases()) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), c.name) == chosen.end()) continue;
        const Run floor = run_child(c, true, limit);
        const Run run = run_child(c, false, limit);
        const double mb = static_cast<double>(floor.bytes) / 1e6;
        const double peak = static_cast<double>(run.peak_kib) * 1024 / 1e6;
        const double added = static_cast<double>(run.peak_kib - floor.peak_kib) * 1024 / 1e6;
        const bool ended = run.seconds < 0;
        const bool ok = !ended && run.seconds <= 1.0 && added <= 2 * mb + 16;
        char seconds[32] = "-";
        if (!ended) std::snprintf(seconds, sizeof seconds, "%.3f", run.seconds);
        std::printf("plist: %-19s %s\n", c.name, c.what);
        std::printf("plist: %-19s %8.2f MB  %8s s  peak %8.1f MB  read added %8.1f MB  %s\n", "", mb, seconds, peak,
                    added, ok ? "ok" : "MISSED");
        std::printf("plist: %-19s %s\n", "", run.outcome.c_str());
    }
    return 0;
}
