/*
 * Names the calling thread after a shortened label; dropping the prefix before cutting leaves all
 * 15 bytes for the distinguishing part.
 */
#include "base/thread_name.h"

#include <pthread.h>

namespace ovrin {

std::string shortThreadName(std::string_view label) {
    if (label.starts_with("ovrin.")) label.remove_prefix(6);
    return std::string(label.substr(0, 15));
}

void setThreadName(std::string_view label) {
    pthread_setname_np(pthread_self(), shortThreadName(label).c_str());
}

}  // namespace ovrin
