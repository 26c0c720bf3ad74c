/*
 * Checks error chaining. A wrapped error's full text joins each message outermost first with ": ",
 * and what() returns that same text. with_context calls its message builder only when the wrapped
 * call throws, and then puts the thrown error under that message.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"

namespace qsp {

TEST(ErrorChain, FullFormJoinsOutermostFirst) {
    Error inner = Error::os(ENOENT);
    Error mid("Failed to read /x/settings.json", inner);
    Error outer("Failed to load", mid);
    // The innermost link comes from the system's message for the errno, followed by the os error
    // number in parentheses.
    EXPECT_EQ(outer.full(), "Failed to load: Failed to read /x/settings.json: No such file or directory (os error 2)");
    EXPECT_EQ(outer.chain().size(), 3u);
    EXPECT_STREQ(outer.what(), outer.full().c_str());
}

TEST(ErrorChain, WithContextOnlyFormatsOnFailure) {
    int formatted = 0;
    int v = with_context([] { return 7; },
                         [&] {
                             ++formatted;
                             return std::string("ctx");
                         });
    EXPECT_EQ(v, 7);
    EXPECT_EQ(formatted, 0);
    try {
        with_context([]() -> int { throw Error("low"); },
                     [&] {
                         ++formatted;
                         return std::string("ctx");
                     });
        // Getting here would mean with_context returned instead of rethrowing the wrapped error.
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.full(), "ctx: low");
    }
    EXPECT_EQ(formatted, 1);
}

}  // namespace qsp
