/* SPDX-License-Identifier: MIT */
/*
 * Private names shared by the hold core (velmora_tavrin.cpp) and the platform
 * layer (tav_posix.cpp).  Nothing here is exported from the shared library.
 */
#ifndef TAV_INTERNAL_H
#define TAV_INTERNAL_H

#include "velmora_tavrin.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#define TAV_HIDDEN __attribute__((visibility("hidden")))

/*
 * The system calls that the library can be made to fail on purpose.  Every
 * call of one of these goes through this table; tests swap an entry for a
 * function that sets errno and fails, and put the real one back with
 * tav_sys_reset().  Nothing else writes the table, and it is not guarded: a
 * test changes it only while no other thread is inside the library.
 */
struct tav_sys_table {
    pid_t (*fork)(void);
    int (*pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    DIR *(*opendir)(const char *);
    int (*openat)(int, const char *, int, ...);
    ssize_t (*read)(int, void *, size_t);
    int (*clock_gettime)(clockid_t, struct timespec *);
};

extern "C" TAV_HIDDEN tav_sys_table tav_sys;

/* Puts every entry of tav_sys back to the real system call. */
extern "C" TAV_HIDDEN void tav_sys_reset(void);

/* Sizes of the fixed buffers of the hold record and the status snapshot. */
inline constexpr size_t TAV_NAME_SIZE = 256;
inline constexpr size_t TAV_MODE_NAME_SIZE = 32;
inline constexpr size_t TAV_MECHANISM_SIZE = 64;
inline constexpr size_t TAV_ERROR_SIZE = 512;

#endif /* TAV_INTERNAL_H */
