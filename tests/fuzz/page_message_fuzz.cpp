// One call as the page posts it, read the way the window backend reads it.
// For each input: no crash, no undefined behaviour, no leak, whatever its
// nesting; an accepted call's arguments are no deeper than the limit and
// survive what the backend does with them (copy, print, compare); a refusal
// carries one of the two rejection texts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/page_message.hpp"

namespace {

using namespace qsp;

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    PageMessage msg;
    std::string error;
    if (!read_page_message(input, msg, error)) {
        if (error != "invalid message" && error != "invalid message: nested deeper than 128 levels") {
            fail("unknown rejection text", input);
        }
        return 0;
    }
    std::string printed = msg.args.dump();
    if (json_nesting_depth(printed, MAX_CALL_ARGS_DEPTH) > MAX_CALL_ARGS_DEPTH) fail("accepted too deep", input);
    nlohmann::ordered_json copy = msg.args;
    if (copy != msg.args) fail("copy differs", input);
    if (nlohmann::ordered_json::parse(printed).dump() != printed) fail("printed form reads differently", input);
    return 0;
}
