// SPDX-License-Identifier: MIT
// libsystemd loaded at first use (see sdbus.h): the table of its sd-bus
// functions, filled through the library's one loader (common/tav_load.h).
#define TAV_SDBUS_NO_NAMES
#include "platform/sdbus.h"

#include "common/tav_load.h"

#include <cstdio>

tav_sdbus_table tav_sdbus;

namespace {

constexpr const char *kSonames[] = {"libsystemd.so.0"};

#define TAV_SDBUS_ENTRY(name) {0, #name},
constexpr tav_load_symbol kSymbols[] = {TAV_SDBUS_SYMBOLS(TAV_SDBUS_ENTRY)};
#undef TAV_SDBUS_ENTRY
constexpr int kCount = static_cast<int>(sizeof kSymbols / sizeof kSymbols[0]);
static_assert(sizeof(tav_sdbus_table) == kCount * sizeof(void *), "tav_sdbus_table holds the symbols alone");

tav_loader g_loader = {kSonames, 1, kSymbols, kCount, &tav_sdbus, PTHREAD_MUTEX_INITIALIZER, 0};

}  // namespace

int tav_sdbus_load(char *why, size_t size) {
    tav_load_failure f;
    if (tav_load(&g_loader, &f)) return 1;
    if (why && size > 0) std::snprintf(why, size, "%s", f.error);
    return 0;
}

int tav_sdbus_loaded(void) { return tav_load_done(&g_loader); }
