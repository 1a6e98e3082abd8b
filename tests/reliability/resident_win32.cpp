#include "reliability.h"

#include <psapi.h>

namespace velmor::test {

// The working set: the process's pages that are resident.
int64_t resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters;
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<int64_t>(counters.WorkingSetSize);
}

}  // namespace velmor::test
