#pragma once
// The resident size of this process in MB, as the kernel counts it (VmRSS); -1 when unreadable.
#include <cstdlib>
#include <fstream>
#include <string>

inline double residentMb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    }
    return -1;
}
