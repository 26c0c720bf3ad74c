// Test builds only: a control socket through which the window tests look at
// and drive the running program (evaluate script in the page, emit an event,
// take a screenshot, close the window, end the page's web process), and the
// first request for the page's files held back unanswered when
// QSP_TEST_HOLD_FIRST_REQUEST is set. The program itself has none of this.
#pragma once

#ifdef QSP_TEST_HOOKS

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/page_call.hpp"
#include "state/records.hpp"

namespace qsp::gtk {
class GtkShell;
}

namespace qsp::gtk::test_hooks {

// Starts the control socket named by QSP_TEST_CONTROL, if set.
void start(std::shared_ptr<GtkShell> shell);
void configure_context(WebKitWebContext* context);
// A script that records, at document start, what the page would see first.
const char* page_script();
void note_call(const std::string& command);
void note_theme(Theme theme);
void note_focus();
void note_dropped_reply();
// How a lost page was brought back: "load" (its address) or "reload".
void note_comeback(const char* how);
// With QSP_TEST_HOLD_FIRST_REQUEST set, takes the first request for the
// page's files and leaves it unanswered, so that the page cannot commit
// (true: the request is held, the caller leaves it alone). The held request
// is finished with an error when the next request comes; by then its web
// process has ended, and the web view takes nothing more from it.
bool hold_request(WebKitURISchemeRequest* request);
// "__qsp.test.delay" {ms}: answers "delayed" after ms milliseconds, from
// another thread, the way a command body does.
bool handle_test_command(const std::string& command, const Json& args, const Responder& responder);

}  // namespace qsp::gtk::test_hooks

#endif
