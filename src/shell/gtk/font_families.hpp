// Whether WebKitGTK can draw with a family of a page's font stack, asked of
// fontconfig the way the web view asks it.
//
// The web view takes a family of a stack only when fontconfig's best match
// for it is that family itself (in any case), a generic family, or a family
// that the configuration binds to it strongly; otherwise it moves on to the
// next family, after a costly search of the configuration's aliases that it
// repeats for every size and weight of text. This check answers the same
// question once, leaning towards "usable": a family is turned down only when
// neither the match nor any installed font bears its name or one of its
// strong aliases.
#pragma once

#include <fontconfig/fontconfig.h>

#include "shell/font_stacks.hpp"

namespace qsp::gtk {

// `config` is fontconfig's current configuration when null.
bool web_view_can_use_family(const FontStackFamily& family, FcConfig* config = nullptr);

}  // namespace qsp::gtk
