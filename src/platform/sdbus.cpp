// SPDX-License-Identifier: MIT
// libsystemd loaded at first use (see sdbus.h): the table of its sd-bus
// functions and the one load of it.
#define TAV_SDBUS_NO_NAMES
#include "platform/sdbus.h"

#include "common/tav_sys.h"

#include <cstdio>

#include <dlfcn.h>
#include <pthread.h>

tav_sdbus_table tav_sdbus;

namespace {

constexpr const char kSoname[] = "libsystemd.so.0";

pthread_mutex_t g_load_mu = PTHREAD_MUTEX_INITIALIZER;
int g_loaded;  // set (release) once every entry of tav_sdbus is filled

}  // namespace

// Loads under g_load_mu, so two first users never fill the table together;
// after that the acquire load of g_loaded alone answers.  RTLD_NODELETE and
// no dlclose: a table once filled stays good for the process's life.
int tav_sdbus_load(char *why, size_t size) {
    if (__atomic_load_n(&g_loaded, __ATOMIC_ACQUIRE)) return 1;
    pthread_mutex_lock(&g_load_mu);
    int ok = g_loaded;
    if (!ok) {
        void *lib = tav_sys.dlopen(kSoname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!lib) {
            const char *e = dlerror();
            std::snprintf(why, size, "%s", e ? e : kSoname);
        } else {
            tav_sdbus_table t{};
            const char *missing = nullptr;
#define TAV_SDBUS_RESOLVE(name)                                                         \
    t.name = reinterpret_cast<decltype(t.name)>(dlsym(lib, #name));                     \
    if (!t.name && !missing) missing = #name;
            TAV_SDBUS_SYMBOLS(TAV_SDBUS_RESOLVE)
#undef TAV_SDBUS_RESOLVE
            if (missing) {
                std::snprintf(why, size, "%s has no %s", kSoname, missing);
            } else {
                tav_sdbus = t;
                ok = 1;
                __atomic_store_n(&g_loaded, 1, __ATOMIC_RELEASE);
            }
        }
    }
    pthread_mutex_unlock(&g_load_mu);
    return ok;
}

int tav_sdbus_loaded(void) { return __atomic_load_n(&g_loaded, __ATOMIC_ACQUIRE); }
