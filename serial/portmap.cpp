#include "portmap.h"

#include <cstdlib>

namespace k3vm5td {

PortMapping resolvePort(int index) {
    PortMapping m;
    if (index < 0 || index >= kPortCount)
        return m;
    const std::string n = std::to_string(index + 1);
#ifdef _WIN32
    m.device = "\\\\.\\COM" + n;
    m.source = "system";
#else
    const std::string var = "K3VM5TD_COM" + n;
    if (const char* env = std::getenv(var.c_str()); env && *env) {
        m.device = env;
        m.source = "environment";
    } else {
        m.device = "/dev/ttyS" + std::to_string(index);
        m.source = "default";
    }
#endif
    return m;
}

std::string portDevice(int index) {
    return resolvePort(index).device;
}

} // namespace k3vm5td
