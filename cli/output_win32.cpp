// Standard output on Windows: the C runtime writes a line feed as CR LF unless told
// otherwise, which would change a reply's bytes and its length. A program started without
// standard output has no handle behind it (sockets never take a C runtime number there).
#include "cli.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace cli {

namespace {

bool output_closed = false;

}  // namespace

void prepare_standard_streams() {
    const int stream = _fileno(stdout);
    output_closed = stream < 0 || _get_osfhandle(stream) == -1;
    if (!output_closed) _setmode(stream, _O_BINARY);
}

bool standard_output_closed() { return output_closed; }

}  // namespace cli
