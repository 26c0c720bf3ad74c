#include <nlohmann/json.hpp>

#include "platform/single_instance.hpp"

namespace qsp {

std::string encode_forwarded_start(const ForwardedStart& start) {
    nlohmann::json j = {{"args", start.args}, {"cwd", start.cwd}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool decode_forwarded_start(const std::string& text, ForwardedStart& out) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto args = j.find("args");
    auto cwd = j.find("cwd");
    if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return false;
    ForwardedStart s;
    for (const auto& a : *args) {
        if (!a.is_string()) return false;
        s.args.push_back(a.get<std::string>());
    }
    s.cwd = cwd->get<std::string>();
    out = std::move(s);
    return true;
}

}  // namespace qsp
