// Standard streams on POSIX: bytes go out as they are already. A stream the command was
// started without is opened on /dev/null, so that the first socket does not take its number
// and get what was meant for it; standard output read-only, so that every write still fails.
#include "cli.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace {

bool output_closed = false;

}  // namespace

void prepare_standard_streams() {
    for (int stream = 0; stream <= 2; ++stream) {
        if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
        if (stream == 1) output_closed = true;
        // The lowest free number is this one: the streams below it are open by now.
        const int opened = open("/dev/null", stream == 2 ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != stream) {
            dup2(opened, stream);
            close(opened);
        }
    }
}

bool standard_output_closed() { return output_closed; }

}  // namespace cli
