// A program that calls qv_init and qv_redirect_logs, as the window application does, and then
// writes a line to each stream, for the log-redirection tests (which run it from the build tree and
// from a copy outside it). With the argument "tty", standard error is a pseudo-terminal first.
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/qv.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "tty") == 0) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 3;
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0 || dup2(slave, STDERR_FILENO) < 0) return 3;
    }
    qv_init();
    qv_redirect_logs();
    std::printf("stdout line-buffered=%d\n", __flbf(stdout) ? 1 : 0);
    std::fprintf(stderr, "stderr line\n");
    return 0;
}
