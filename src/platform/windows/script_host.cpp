#include "platform/script_host.hpp"

namespace qsp {

ScriptHost system_script_host() { return ScriptHost::WindowsPowerShell; }

ScriptHostCommand script_host_command() {
    return {"powershell.exe", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-File"}};
}

}  // namespace qsp
