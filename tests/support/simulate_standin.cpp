// Linked into the test programs that reach the installer (the test suites,
// the headless driver, the benchmarks and the window program's test build):
// the Linux stand-ins of the elevated worker simulate what QSP_TEST_ELEVATION
// and QSP_TEST_WORKER_FAIL name, read at every elevated run, so a test can
// set them just before it acts. The shipped program has no such source.
#include <cstdlib>

#include "installer/standin_simulation.hpp"
#include "installer/worker_scripts.hpp"

namespace {

const bool g_installed = [] {
    qsp::set_stand_in_simulation_source([] {
        qsp::StandInSimulation simulation;
        const char* prompt = std::getenv(qsp::TEST_ELEVATION_ENV);
        if (prompt != nullptr && *prompt != '\0') simulation.prompt = prompt;
        const char* failure = std::getenv(qsp::TEST_WORKER_FAIL_ENV);
        if (failure != nullptr) simulation.worker_failure = failure;
        return simulation;
    });
    return true;
}();

}  // namespace
