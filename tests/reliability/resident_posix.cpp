/*
 * Multiplies the resident page count that Linux reports for the process by the page size, giving
 * bytes, or -1 when the file cannot be opened or parsed.
 */
#include "reliability.h"

#include <unistd.h>

#include <cstdio>

namespace velmor::test {

// The second field of /proc/self/statm: resident pages.
int64_t resident_bytes() {
    std::FILE *file = std::fopen("/proc/self/statm", "r");
    if (!file) return -1;
    long total = 0;
    long resident = 0;
    const int read = std::fscanf(file, "%ld %ld", &total, &resident);
    std::fclose(file);
    if (read != 2) return -1;
    return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace velmor::test
