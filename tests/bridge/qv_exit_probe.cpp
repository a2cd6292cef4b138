// A program with no Qt application that calls the C interface's permission and host functions
// and returns from main at once, while the work they handed to the main queue may still be
// running. With a port argument it also starts the in-app host there, stops and shuts it down.
// With "--host-until-ended PORT" it only hosts on PORT (password 135790), says "hosting" on
// standard output and waits to be ended: the X server going away must end it with status 1.
// Asked to stop (SIGTERM), it ends as a program hosting through the C interface would: it shuts
// the host down and returns.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/qv.h"

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--host-until-ended") == 0) {
        // Blocked before the host's threads start, so that they inherit it and this one takes it.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        char* error =
            qv_host_start(static_cast<uint16_t>(std::atoi(argv[2])), "135790", nullptr, nullptr);
        if (error) {
            std::fprintf(stderr, "host start: %s\n", error);
            qv_free(error);
            return 3;
        }
        std::printf("hosting\n");
        std::fflush(stdout);
        int signo = 0;
        while (sigwait(&stop, &signo) != 0) {
        }
        qv_host_shutdown();
        return 0;
    }
    qv_request_permissions();
    qv_open_permission_settings(0);
    qv_open_permission_settings(1);
    if (argc > 1) {
        char* error =
            qv_host_start(static_cast<uint16_t>(std::atoi(argv[1])), "135790", nullptr, nullptr);
        if (error) {
            std::fprintf(stderr, "host start: %s\n", error);
            qv_free(error);
            return 3;
        }
        qv_request_permissions();
        qv_host_disconnect();
        qv_host_stop();
        qv_host_shutdown();
    }
    qv_request_permissions();
    return 0;
}
