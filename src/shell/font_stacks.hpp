// The page's font stacks as its style sheets declare them, and a style sheet
// that declares them again without the families this system does not have.
//
// A web view that finds no font of a family named in a stack moves on to the
// next one, so a family the system lacks changes nothing that is drawn; but
// finding that out can cost the web view a good deal at each new size and
// weight of text. A window backend that can ask the system beforehand hands
// the page the shorter stacks, and the page draws exactly as before.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qsp {

// One family of a font-family value.
struct FontStackFamily {
    std::string written;  // as the value writes it: Inter, "Segoe UI", sans-serif
    std::string name;     // the family it names, unquoted: Segoe UI
    bool quoted = false;  // a quoted name never stands for a generic family
};

// The families of a font-family value, in order. A quoted name is read with
// its escapes; an unquoted one is its words joined by single spaces. A name
// that cannot be read for certain (an escape in an unquoted one; a quoted
// one left open or with more beside it) is left empty. Empty items are left
// out.
std::vector<FontStackFamily> parse_font_stack(std::string_view value);

// The value of the first declaration of the custom property `name` (such as
// "--font-sans") in a style sheet, without its surrounding white space;
// nothing when the sheet has none.
std::optional<std::string> custom_property_value(std::string_view css, std::string_view name);

// Whether the web view can ever draw with a family of a stack.
using FontFamilyCheck = std::function<bool(const FontStackFamily&)>;

// For each custom property in `names`, as the first of `sheets` that
// declares it gives it: when `usable` turns down some of its families, a
// declaration of the stack without them (the last family always stays). The
// declarations make one rule on the document's root, each marked !important
// so that it wins over the page's own; the text is empty when no stack loses
// a family.
std::string trimmed_font_stacks_sheet(std::span<const std::string> sheets, std::span<const std::string_view> names,
                                      const FontFamilyCheck& usable);

}  // namespace qsp
