/* SPDX-License-Identifier: MIT */
/* Without VELMORA_TAVRIN_LOW_LEVEL the public header declares the everyday
 * interface alone: each low-level name below is free for a caller's own use,
 * and a declaration of it left in the header makes its redeclaration as an
 * object here an error. */
#include <velmora_tavrin.h>

#ifdef VELMORA_TAVRIN_LOW_LEVEL
#error "VELMORA_TAVRIN_LOW_LEVEL is defined for this check"
#endif

int tav_set_error;
int tav_plat_name;
int tav_now_ms;
int tav_plat_inhibit_on;
int tav_plat_inhibit_off;
int tav_plat_pid_alive;
int tav_plat_find_process;

/* The everyday interface is there as ever. */
int (*const tav_header_plain_on)(const char *) = tav_on;
const char *(*const tav_header_plain_last_error)(void) = tav_last_error;
