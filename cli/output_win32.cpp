// Standard output on Windows: the C runtime writes a line feed as CR LF unless told
// otherwise, which would change a reply's bytes and its length.
#include "cli.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace cli {

void make_output_binary() { _setmode(_fileno(stdout), _O_BINARY); }

}  // namespace cli
