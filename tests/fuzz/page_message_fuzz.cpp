// One call as the page posts it, read the way the window backend reads it.
// For each input: no crash, no undefined behaviour, no leak, whatever its
// nesting; an accepted call's arguments are no deeper than the limit and
// survive what the backend does with them (copy, print, compare); a refusal
// carries one of the two rejection texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "shell/page_message.hpp"

namespace {

using namespace qsp;

using fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    PageMessage msg;
    std::string error;
    if (!read_page_message(input, msg, error)) {
        if (error != "invalid message" && error != "invalid message: nested deeper than 128 levels") {
            fail("unknown rejection text", input, error);
        }
        return 0;
    }
    std::string printed = msg.args.dump();
    if (json_nesting_depth(printed, MAX_CALL_ARGS_DEPTH) > MAX_CALL_ARGS_DEPTH)
        fail("accepted too deep", input, printed);
    nlohmann::ordered_json copy = msg.args;
    if (copy != msg.args) fail("copy differs", input, printed);
    if (nlohmann::ordered_json::parse(printed).dump() != printed)
        fail("printed form reads differently", input, printed);
    return 0;
}
