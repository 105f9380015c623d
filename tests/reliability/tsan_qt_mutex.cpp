// ThreadSanitizer does not see inside the system's QtCore, which is built
// without it: a QMutex handed from one thread to another looks like no
// synchronisation at all, and every access it guards like a race. For the
// ThreadSanitizer build this file puts QMutex's out-of-line lock, tryLock
// and unlock in front of QtCore's: each calls QtCore's own and tells
// ThreadSanitizer what happened, so that the guarded accesses are judged by
// the real lock order. Nothing else changes.
#include <QMutex>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <class F> F QtCore(const char *symbol) {
    void *f = dlsym(RTLD_NEXT, symbol);
    if (!f) __builtin_trap();
    return reinterpret_cast<F>(f);
}

using LockFn = void (*)(QMutex *);
using TryLockFn = bool (*)(QMutex *, int);

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT {
    static const LockFn real = QtCore<LockFn>("_ZN6QMutex4lockEv");
    __tsan_mutex_pre_lock(this, 0);
    real(this);
    __tsan_mutex_post_lock(this, 0, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    static const TryLockFn real = QtCore<TryLockFn>("_ZN6QMutex7tryLockEi");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
    const bool locked = real(this, timeout);
    __tsan_mutex_post_lock(
        this, locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
    return locked;
}

void QMutex::unlock() noexcept {
    static const LockFn real = QtCore<LockFn>("_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    real(this);
    __tsan_mutex_post_unlock(this, 0);
}
