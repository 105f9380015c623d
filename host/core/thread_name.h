// Names the calling thread, as ps -L, top -H, gdb and /proc show it
// (docs/ARCHITECTURE.md lists the tools' threads by these names). Linux
// keeps 15 characters of a name.
#ifndef FBHOST_THREAD_NAME_H
#define FBHOST_THREAD_NAME_H

#include <pthread.h>

namespace fbhost {

inline void NameThisThread(const char *name) {
    pthread_setname_np(pthread_self(), name);
}

// Runs `start`, which makes threads that code of others owns (the loop of
// libmosquitto, the HTTP server's pool), with the calling thread named
// `name`: Linux gives a new thread the name of the thread that made it.
// The caller gets its own name back afterwards.
template <class F> auto WithThreadName(const char *name, F &&start) -> decltype(start()) {
    struct Restore {
        char own[16] = {};
        Restore() { pthread_getname_np(pthread_self(), own, sizeof own); }
        ~Restore() { pthread_setname_np(pthread_self(), own); }
    } restore;
    NameThisThread(name);
    return start();
}

} // namespace fbhost

#endif
