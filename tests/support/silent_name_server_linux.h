// A name server that never answers, for tests of what a reverse look-up costs: private user,
// mount and network namespaces whose resolver asks 127.0.0.53 alone, where the test holds the
// port and reads nothing, with no host names known from files.
#ifndef VELMOR_TEST_SILENT_NAME_SERVER_LINUX_H
#define VELMOR_TEST_SILENT_NAME_SERVER_LINUX_H

#include <string>

namespace velmor::test {

// Whether a program of this name is on PATH.
bool command_exists(const char *name);

// Whether this run is the one inside the namespaces.
bool inside_namespace();

// Runs the test `name` of this program again inside the namespaces, and fails if that run
// fails; skipped where they cannot be made. A test calls it, and returns, when
// inside_namespace() is false.
void rerun_inside_namespace(const std::string &name);

}  // namespace velmor::test

#endif
