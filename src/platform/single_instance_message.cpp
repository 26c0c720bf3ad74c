/*
 * Builds and reads the JSON message that a second start sends to the running instance. Encoding
 * keeps the message within MAX_FORWARDED_START_BYTES by dropping the folder or trailing arguments.
 * Decoding accepts only an object with a string array "args" and a string "cwd". received_start
 * turns how a message arrived into the start to act on.
 */
#include <nlohmann/json.hpp>

#include "platform/single_instance.hpp"

namespace qsp {
namespace {

// Compact output; error_handler_t::replace writes invalid UTF-8 inside a string as U+FFFD instead
// of throwing, so any argument bytes encode.
std::string json_text(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string encode_forwarded_start(const ForwardedStart& start) {
    // {"args":[...],"cwd":"..."}: the frame is 18 bytes, each argument after
    // the first adds its comma.
    constexpr std::size_t FRAME = 18;
    std::string cwd = json_text(start.cwd);
    // A folder too long even with no arguments becomes the two-byte empty JSON string.
    if (FRAME + cwd.size() > MAX_FORWARDED_START_BYTES) cwd = "\"\"";
    std::string args;
    for (const std::string& a : start.args) {
        std::string one = json_text(a);
        std::size_t grown = args.size() + (args.empty() ? 0 : 1) + one.size();
        // Stops at the first argument that does not fit, so every later one is dropped too, even a
        // shorter one.
        if (FRAME + grown + cwd.size() > MAX_FORWARDED_START_BYTES) break;
        if (!args.empty()) args += ',';
        args += one;
    }
    return "{\"args\":[" + args + "],\"cwd\":" + cwd + "}";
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

std::optional<ForwardedStart> received_start(ReceivedMessage got, const std::string& message) {
    // A cut-off message is not parsed: it still counts as a second start, with no arguments and an
    // empty folder.
    if (got == ReceivedMessage::CutOff) return ForwardedStart{};
    ForwardedStart start;
    if (got == ReceivedMessage::Whole && decode_forwarded_start(message, start)) return start;
    return std::nullopt;
}

}  // namespace qsp
