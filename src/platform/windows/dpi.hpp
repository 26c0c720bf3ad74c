// Per-monitor DPI awareness for the program's windows.
#pragma once

namespace qsp {

// Makes the process per-monitor DPI aware (version 2 where the system has
// it, else version 1). Returns false when the system refused or lacks it.
bool enable_per_monitor_dpi_awareness();

}  // namespace qsp
