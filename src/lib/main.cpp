#include "lib/app_run.hpp"

namespace qsp {

// The program's entry point: hands over to run_app.
[[noreturn]] void entry_point() { run_app(); }

}  // namespace qsp

int main() { qsp::entry_point(); }
