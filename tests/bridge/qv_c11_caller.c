/* A strict C11 program that hosts through the C interface as qv.h asks: qv_init first, on the
 * main thread; only then it blocks SIGTERM, SIGINT and SIGHUP and takes them through a signalfd
 * in its loop. Hosts on the port it is given (password 135790), says "hosting" on standard
 * output, and on a signal says "signal N", shuts the host down and returns 0. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "bridge/qv.h"

int main(int argc, char** argv) {
    sigset_t stop;
    int fd;
    char* error;
    struct signalfd_siginfo info;

    if (argc < 2) return 2;
    qv_init();
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &stop, NULL) != 0) return 4;
    fd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (fd < 0) return 4;

    error = qv_host_start((uint16_t)atoi(argv[1]), "135790", NULL, NULL);
    if (error) {
        fprintf(stderr, "host start: %s\n", error);
        qv_free(error);
        return 3;
    }
    printf("hosting\n");
    fflush(stdout);

    for (;;) {
        struct pollfd wait;
        wait.fd = fd;
        wait.events = POLLIN;
        wait.revents = 0;
        if (poll(&wait, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return 5;
        }
        if (read(fd, &info, sizeof info) == (ssize_t)sizeof info) break;
    }
    printf("signal %u\n", (unsigned)info.ssi_signo);
    fflush(stdout);
    qv_host_shutdown();
    close(fd);
    return 0;
}
