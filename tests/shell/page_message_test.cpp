// Reading one call of the page: the name, the arguments, and the refusal of
// anything else before a tree is built from it.
#include <gtest/gtest.h>

#include <string>

#include "shell/page_message.hpp"

namespace qsp {
namespace {

std::string nested(std::size_t levels, const std::string& inner = "0") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(PageMessage, NestingIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"", 0},
        {"0", 0},
        {"{}", 1},
        {"[[],[[]]]", 3},
        {R"({"a":{"b":[1,{"c":2}]}})", 4},
        {R"(["[[[[", "]]"])", 1},
        {R"(["\"[[", "\\", [[]]])", 3},
        {R"("\\\"[")", 0},
        {"]]]][", 1},  // not JSON: counted all the same, never below zero
        {"[[[[", 4},   // unclosed
        {R"(["unclosed [[[)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_nesting_depth(c.text, 1000), c.depth);
    }
    // Counting stops once the limit is passed.
    EXPECT_EQ(json_nesting_depth(nested(1000000), 10), 11u);
    EXPECT_EQ(json_nesting_depth(nested(1000000), 2000000), 1000000u);
}

TEST(PageMessage, ReadsTheNameAndArguments) {
    PageMessage m;
    std::string error;
    ASSERT_TRUE(read_page_message(R"({"cmd":"set_theme","args":{"theme":"dark"}})", m, error));
    EXPECT_EQ(m.cmd, "set_theme");
    EXPECT_EQ(m.args.dump(), R"({"theme":"dark"})");

    ASSERT_TRUE(read_page_message(R"({"args":[1,2],"cmd":"x","other":true})", m, error));
    EXPECT_EQ(m.cmd, "x");
    EXPECT_EQ(m.args.dump(), "[1,2]");

    ASSERT_TRUE(read_page_message(R"({"cmd":"preferences"})", m, error));
    EXPECT_EQ(m.args.dump(), "{}");
}

TEST(PageMessage, RefusesWhatIsNotACall) {
    for (const char* text : {"", "null", "[]", "\"cmd\"", "{}", R"({"cmd":1})", R"({"cmd":null,"args":{}})",
                             R"({"cmd":"x","args":{})", "{\"cmd\":\"\xff\"}", R"({"cmd":"x"} trailing)"}) {
        SCOPED_TRACE(text);
        PageMessage m;
        std::string error;
        EXPECT_FALSE(read_page_message(text, m, error));
        EXPECT_EQ(error, "invalid message");
    }
}

TEST(PageMessage, ArgumentsNestedPastTheLimitAreRefused) {
    auto call = [](std::size_t args_depth) {
        // The argument object is level 1; its member holds the rest.
        return R"({"cmd":"preferences","args":{"x":)" + nested(args_depth - 1) + "}}";
    };
    PageMessage m;
    std::string error;
    ASSERT_TRUE(read_page_message(call(MAX_CALL_ARGS_DEPTH), m, error)) << error;
    EXPECT_EQ(m.cmd, "preferences");

    for (std::size_t depth : {MAX_CALL_ARGS_DEPTH + 1, std::size_t{100000}, std::size_t{2000000}}) {
        SCOPED_TRACE(depth);
        EXPECT_FALSE(read_page_message(call(depth), m, error));
        EXPECT_EQ(error, "invalid message: nested deeper than 128 levels");
    }
    // Deep nesting anywhere in the message counts, also where no argument is.
    EXPECT_FALSE(read_page_message(R"({"cmd":"x","y":)" + nested(200) + "}", m, error));
    // Brackets inside strings do not.
    EXPECT_TRUE(read_page_message(R"({"cmd":"x","args":{"s":")" + std::string(100000, '[') + "\"}}", m, error));
}

}  // namespace
}  // namespace qsp
