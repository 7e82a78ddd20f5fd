/* SPDX-License-Identifier: MIT */
/*
 * The one loader of the libraries the library opens by soname at their first
 * use (libsystemd for sd-bus, libxcb and its companions for the X server):
 * opened through the tav_sys seam, a table of symbols resolved all or
 * nothing, published once for every thread.  A failure is not kept: the next
 * use tries again.  Nothing is ever unloaded.
 */
#ifndef TAV_COMMON_LOAD_H
#define TAV_COMMON_LOAD_H

#include "common/tav_base.h"

#include <pthread.h>

// One symbol of a table: its name and the library (index into the sonames)
// that has it.
struct tav_load_symbol {
    int lib;
    const char *name;
};

// Libraries and the table they fill.  table points to nsymbols pointers in
// the order of symbols (a struct of function pointers, no other member).
struct tav_loader {
    const char *const *sonames;
    int nsonames;
    const tav_load_symbol *symbols;
    int nsymbols;
    void *table;
    pthread_mutex_t mu;  // PTHREAD_MUTEX_INITIALIZER
    int loaded;          // set (release) once table is filled
};

// What a failed tav_load() met: the soname that did not open (symbol NULL,
// dlerror's text in error), or the symbol that one of them lacks.
struct tav_load_failure {
    const char *soname;
    const char *symbol;
    char error[160];
};

// Loads every library of l and resolves its whole table, unless that is done
// (any thread; once done, later calls return at once).  Returns 1, or 0 with
// *failure (may be NULL) saying what failed; the table is then untouched.
TAV_HIDDEN int tav_load(tav_loader *l, tav_load_failure *failure);

// Whether l's table is filled in this process.
TAV_HIDDEN int tav_load_done(tav_loader *l);

#endif /* TAV_COMMON_LOAD_H */
