/* SPDX-License-Identifier: MIT */
/* The public header must compile alone as strict C, twice over (its guard),
 * and declare every public function with the type that callers rely on: a
 * changed signature makes an initialiser below an incompatible pointer. */
#define VELMORA_TAVRIN_LOW_LEVEL
#include <velmora_tavrin.h>
#include <velmora_tavrin.h>

typedef char tav_version_is_a_number[(VELMORA_TAVRIN_VERSION_MAJOR + VELMORA_TAVRIN_VERSION_MINOR + VELMORA_TAVRIN_VERSION_PATCH + TAV_VERSION_MAJOR >= 0) ? 1 : -1];

struct tav_api_c {
    int (*on)(const char *);
    int (*off)(void);
    char *(*status)(void);
    const char *(*last_error)(void);
    void (*clear_error)(void);
    void (*set_error)(const char *, ...);
    void (*free_string)(char *);
    const char *(*plat_name)(void);
    int64_t (*now_ms)(void);
    int (*plat_inhibit_on)(int, char *, size_t);
    void (*plat_inhibit_off)(void);
    int (*plat_pid_alive)(int);
    int (*plat_find_process)(const char *);
    char *(*report)(void);
    const char *(*version)(void);
    int (*notify_fd)(void);
};

const struct tav_api_c tav_header_check_c = {
    tav_on,           tav_off,        tav_status,          tav_last_error,      tav_clear_error,
    tav_set_error,    tav_free_string, tav_plat_name,      tav_now_ms,          tav_plat_inhibit_on,
    tav_plat_inhibit_off, tav_plat_pid_alive, tav_plat_find_process, tav_report, tav_version,
    tav_notify_fd,
};
