#include "state/time.hpp"

#include <cstdint>
#include <cstdio>

namespace qsp {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(time.time_since_epoch());
    const auto secs = floor<seconds>(ns_total);
    const std::int64_t frac = (ns_total - secs).count();  // 0 .. 999'999'999
    const auto days = floor<std::chrono::days>(secs);
    const year_month_day ymd{sys_days{days}};
    const hh_mm_ss<seconds> hms{secs - days};

    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    if (frac != 0) {
        if (frac % 1'000'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac / 1'000'000));
        else if (frac % 1'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac / 1'000));
        else
            n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339_utc() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace qsp
