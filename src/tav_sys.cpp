// SPDX-License-Identifier: MIT
// The table of system calls behind the fault-injection seam (tav_internal.h).
#include "tav_internal.h"

#include <fcntl.h>
#include <unistd.h>

tav_sys_table tav_sys = {fork, pthread_create, opendir, openat, read, clock_gettime};

void tav_sys_reset(void) {
    tav_sys = tav_sys_table{fork, pthread_create, opendir, openat, read, clock_gettime};
}
