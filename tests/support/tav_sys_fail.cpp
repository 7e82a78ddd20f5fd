// SPDX-License-Identifier: MIT
// The stand-ins behind tav_sys_fail() (tav_sys_fail.h): one per entry of the
// seam, made from its type, each counting its calls and failing the chosen one.
#include "tav_sys_fail.h"

#include "tav_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <fcntl.h>

namespace {

#define TAV_ENTRY_INDEX(name) k_##name,
enum : int { TAV_SYS_ENTRIES(TAV_ENTRY_INDEX) kEntries };
#undef TAV_ENTRY_INDEX

#define TAV_ENTRY_NAME(name) #name,
constexpr const char *kNames[] = {TAV_SYS_ENTRIES(TAV_ENTRY_NAME)};
#undef TAV_ENTRY_NAME
static_assert(std::size(kNames) == kEntries);

// One entry's plan.  Atomics: the library may call from its watcher thread
// while the test thread reads the count.
struct plan {
    std::atomic<int> calls;
    std::atomic<int> nth;  // 0: count only
    std::atomic<int> err;
    std::atomic<int> persist;
};
plan g_plans[kEntries];

// Counts a call of entry i.  Returns the errno it must fail with, 0 when the
// real call is to run.
int should_fail(int i) {
    plan &p = g_plans[i];
    const int call = p.calls.fetch_add(1) + 1;
    const int nth = p.nth.load();
    if (nth <= 0 || call < nth) return 0;
    return call == nth || p.persist.load() ? p.err.load() : 0;
}

// The stand-in for entry I, whose member in the table is M, of type F.
template <int I, auto M, typename F>
struct stand_in;

template <int I, auto M, typename R, typename... A>
struct stand_in<I, M, R (*)(A...)> {
    static R call(A... args) {
        if (const int e = should_fail(I)) {
            if constexpr (I == k_pthread_create || I == k_posix_spawn) {
                return e;  // these report by their result, errno untouched
            } else {
                errno = e;
                if constexpr (std::is_pointer_v<R>) return nullptr;
                else return -1;
            }
        }
        return (tav_sys_default.*M)(args...);
    }
};

// The variadic entries read their optional argument as glibc's own wrappers
// do: openat's mode only when the flags ask for one, fcntl's as a pointer
// (an int argument arrives intact that way on the ABIs glibc supports).
int openat_stand_in(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (const int e = should_fail(k_openat)) {
        errno = e;
        return -1;
    }
    return tav_sys_default.openat(dirfd, path, flags, mode);
}

int fcntl_stand_in(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (const int e = should_fail(k_fcntl)) {
        errno = e;
        return -1;
    }
    return tav_sys_default.fcntl(fd, cmd, arg);
}

template <int I, auto M>
auto stand_in_for() {
    if constexpr (I == k_openat) return &openat_stand_in;
    else if constexpr (I == k_fcntl) return &fcntl_stand_in;
    else return &stand_in<I, M, std::remove_cvref_t<decltype(tav_sys_default.*M)>>::call;
}

int index_of(const char *name) {
    for (int i = 0; i < kEntries; ++i)
        if (name && std::strcmp(name, kNames[i]) == 0) return i;
    return -1;
}

}  // namespace

int tav_sys_fail(const char *name, int n, int err, int flags) {
    const int i = index_of(name);
    if (i < 0) return -1;
    plan &p = g_plans[i];
    p.nth.store(0);  // no failure while the plan changes
    p.calls.store(0);
    p.err.store(err);
    p.persist.store((flags & TAV_FAIL_PERSIST) != 0);
    p.nth.store(n);
#define TAV_INSTALL(name) \
    if (i == k_##name) tav_sys.name = stand_in_for<k_##name, &tav_sys_table::name>();
    TAV_SYS_ENTRIES(TAV_INSTALL)
#undef TAV_INSTALL
    return 0;
}

int tav_sys_calls(const char *name) {
    const int i = index_of(name);
    return i < 0 ? -1 : g_plans[i].calls.load();
}
