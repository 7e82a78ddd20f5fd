// SPDX-License-Identifier: MIT
// The loader of the libraries opened by soname (see tav_load.h): dlopen
// through the tav_sys seam, dlsym of a whole table into a copy, then the
// table published under the loader's lock with a release store.
#include "common/tav_load.h"

#include "common/tav_sys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

namespace {

// The most symbols one table holds.
constexpr int kMaxSymbols = 64;

// Opens and resolves everything of l into the table.  Returns 1, or 0 with
// *f filled.  Under l->mu.
int load_locked(tav_loader *l, tav_load_failure *f) {
    void *lib[8] = {};
    if (l->nsonames > static_cast<int>(sizeof lib / sizeof lib[0]) || l->nsymbols > kMaxSymbols) abort();
    for (int i = 0; i < l->nsonames; ++i) {
        // RTLD_NODELETE: a table once filled stays good for the process's
        // life, whatever else closes the library.
        lib[i] = tav_sys.dlopen(l->sonames[i], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!lib[i]) {
            const char *e = dlerror();
            f->soname = l->sonames[i];
            f->symbol = nullptr;
            std::snprintf(f->error, sizeof f->error, "%s", e ? e : l->sonames[i]);
            return 0;
        }
    }
    void *got[kMaxSymbols];
    for (int i = 0; i < l->nsymbols; ++i) {
        const tav_load_symbol &s = l->symbols[i];
        got[i] = dlsym(lib[s.lib], s.name);
        if (!got[i]) {
            f->soname = l->sonames[s.lib];
            f->symbol = s.name;
            std::snprintf(f->error, sizeof f->error, "%s has no %s", f->soname, s.name);
            return 0;
        }
    }
    // Copied as bytes: a function pointer and dlsym's void * share their
    // representation here, as dlsym's own contract assumes.
    std::memcpy(l->table, got, sizeof(void *) * static_cast<size_t>(l->nsymbols));
    return 1;
}

}  // namespace

// Under l->mu, so two first users never fill the table together; after that
// the acquire load of l->loaded alone answers.
int tav_load(tav_loader *l, tav_load_failure *failure) {
    if (__atomic_load_n(&l->loaded, __ATOMIC_ACQUIRE)) return 1;
    tav_load_failure ignored;
    tav_load_failure *f = failure ? failure : &ignored;
    pthread_mutex_lock(&l->mu);
    int ok = l->loaded;
    if (!ok && (ok = load_locked(l, f))) __atomic_store_n(&l->loaded, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&l->mu);
    return ok;
}

int tav_load_done(tav_loader *l) { return __atomic_load_n(&l->loaded, __ATOMIC_ACQUIRE); }
