// The desktop shell as the start-up code sees it: the core's Shell plus the
// window operations of the event-loop thread, by window label.
#pragma once

#include <string_view>

#include "platform/shell.hpp"

namespace qsp {

class DesktopShell : public Shell {
public:
    // Everything below runs on the event-loop thread only. Each returns
    // false when no window has the label or the operation was refused.
    virtual bool has_window(std::string_view label) = 0;
    virtual bool set_window_theme(std::string_view label, Theme theme) = 0;
    virtual bool unminimize_window(std::string_view label) = 0;
    virtual bool show_window(std::string_view label) = 0;
    virtual bool focus_window(std::string_view label) = 0;
};

}  // namespace qsp
