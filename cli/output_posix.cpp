// Standard output on POSIX: bytes go out as they are already.
#include "cli.h"

namespace cli {

void make_output_binary() {}

}  // namespace cli
