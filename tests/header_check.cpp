// SPDX-License-Identifier: MIT
// The public header must compile alone as strict C++, twice over (its guard),
// and give every public function C linkage and the type that callers rely on:
// a redeclaration with extern "C" conflicts with any other linkage, and the
// pointer table below fails on a changed signature.
#define VELMORA_TAVRIN_LOW_LEVEL
#include <velmora_tavrin.h>
#include <velmora_tavrin.h>

extern "C" {
int tav_on(const char *options_json);
int tav_off(void);
char *tav_status(void);
const char *tav_last_error(void);
void tav_clear_error(void);
void tav_set_error(const char *format, ...);
void tav_free_string(char *text);
const char *tav_plat_name(void);
int64_t tav_now_ms(void);
int tav_plat_inhibit_on(int keep_display, char *mechanism_out, size_t mechanism_size);
void tav_plat_inhibit_off(void);
int tav_plat_pid_alive(int pid);
int tav_plat_find_process(const char *name);
char *tav_report(void);
const char *tav_version(void);
int tav_notify_fd(void);
}

static_assert(VELMORA_TAVRIN_VERSION_MAJOR + VELMORA_TAVRIN_VERSION_MINOR + VELMORA_TAVRIN_VERSION_PATCH + TAV_VERSION_MAJOR >= 0, "version macros are numbers");

struct tav_api_cxx {
    int (*on)(const char *);
    int (*off)();
    char *(*status)();
    const char *(*last_error)();
    void (*clear_error)();
    void (*set_error)(const char *, ...);
    void (*free_string)(char *);
    const char *(*plat_name)();
    int64_t (*now_ms)();
    int (*plat_inhibit_on)(int, char *, size_t);
    void (*plat_inhibit_off)();
    int (*plat_pid_alive)(int);
    int (*plat_find_process)(const char *);
    char *(*report)();
    const char *(*version)();
    int (*notify_fd)();
};

extern const tav_api_cxx tav_header_check_cxx;
const tav_api_cxx tav_header_check_cxx = {
    tav_on,           tav_off,         tav_status,         tav_last_error,      tav_clear_error,
    tav_set_error,    tav_free_string, tav_plat_name,      tav_now_ms,          tav_plat_inhibit_on,
    tav_plat_inhibit_off, tav_plat_pid_alive, tav_plat_find_process, tav_report, tav_version,
    tav_notify_fd,
};
