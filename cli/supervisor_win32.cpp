// Windows hands a program no listening socket the way POSIX supervisors do, and has no signal
// that asks for the counters: the command listens on its port, and prints them when it stops.
#include "cli.h"

namespace cli {

HandedSocket take_handed_socket() { return HandedSocket(); }

void watch_for_report_requests() {}

bool report_requested() { return false; }

}  // namespace cli
