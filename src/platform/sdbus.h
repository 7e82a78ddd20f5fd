/* SPDX-License-Identifier: MIT */
/*
 * libsystemd loaded at first use: the sd-bus functions that the display part,
 * the Inhibit portal, the login manager part, the power follower and
 * `tavrin --list` call, resolved from "libsystemd.so.0" with dlopen and
 * dlsym the way systemd loads its own optional libraries, so
 * that a host whose holds never need sd-bus maps none of libsystemd (nor what
 * it pulls in).  Include this instead of <systemd/sd-bus.h>: the sd_bus_*
 * names below stand for the loaded functions, so call sites read as plain
 * sd-bus code, and each call site calls tav_sdbus_load() first.  A new
 * function is one more line in TAV_SDBUS_SYMBOLS and one more #define; a
 * static_assert names any function of the list left without its #define.
 */
#ifndef TAV_PLATFORM_SDBUS_H
#define TAV_PLATFORM_SDBUS_H

#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstddef>

// Every sd-bus function used, by its name in libsystemd.
#define TAV_SDBUS_SYMBOLS(X)                                                                               \
    X(sd_bus_add_match_async) X(sd_bus_call) X(sd_bus_call_async) X(sd_bus_close) X(sd_bus_error_copy)    \
    X(sd_bus_error_free) X(sd_bus_error_has_name) X(sd_bus_flush_close_unref) X(sd_bus_get_events)        \
    X(sd_bus_get_fd) X(sd_bus_get_timeout) X(sd_bus_get_unique_name) X(sd_bus_is_open) X(sd_bus_is_ready) \
    X(sd_bus_message_appendv) X(sd_bus_message_enter_container) X(sd_bus_message_exit_container)          \
    X(sd_bus_message_get_error) X(sd_bus_message_get_sender) X(sd_bus_message_is_method_error)            \
    X(sd_bus_message_new_method_call) X(sd_bus_message_readv) X(sd_bus_message_set_auto_start)           \
    X(sd_bus_message_set_expect_reply) X(sd_bus_message_skip)                                            \
    X(sd_bus_message_unref) X(sd_bus_new) X(sd_bus_open_system) X(sd_bus_process) X(sd_bus_send)          \
    X(sd_bus_set_address) X(sd_bus_set_bus_client) X(sd_bus_set_description) X(sd_bus_set_fd)            \
    X(sd_bus_set_method_call_timeout) X(sd_bus_slot_unref) X(sd_bus_start) X(sd_bus_unref)

// The loaded functions; filled once by a successful tav_sdbus_load(), never
// changed after.
struct tav_sdbus_table {
#define TAV_SDBUS_MEMBER(name) decltype(&::name) name;
    TAV_SDBUS_SYMBOLS(TAV_SDBUS_MEMBER)
#undef TAV_SDBUS_MEMBER
};
extern tav_sdbus_table tav_sdbus;

// Loads libsystemd and every function of the list through the library's
// loader (common/tav_load.h), once per process (any thread; later calls
// return at once).  Returns 1, or 0 when it could not be loaded, with why
// (size bytes; NULL: not wanted) saying what failed: dlerror's text, or the
// function libsystemd lacks.  A failure is not kept: a later call tries
// again.  Never unloaded.
int tav_sdbus_load(char *why = nullptr, size_t size = 0);

// Whether libsystemd is loaded in this process (the tests ask).
int tav_sdbus_loaded(void);

// The variadic calls, through their va_list forms.
inline int tav_sdbus_message_append(sd_bus_message *m, const char *types, ...) {
    va_list ap;
    va_start(ap, types);
    const int r = tav_sdbus.sd_bus_message_appendv(m, types, ap);
    va_end(ap);
    return r;
}

inline int tav_sdbus_message_read(sd_bus_message *m, const char *types, ...) {
    va_list ap;
    va_start(ap, types);
    const int r = tav_sdbus.sd_bus_message_readv(m, types, ap);
    va_end(ap);
    return r;
}

#ifndef TAV_SDBUS_NO_NAMES
#define sd_bus_add_match_async tav_sdbus.sd_bus_add_match_async
#define sd_bus_call tav_sdbus.sd_bus_call
#define sd_bus_call_async tav_sdbus.sd_bus_call_async
#define sd_bus_close tav_sdbus.sd_bus_close
#define sd_bus_error_copy tav_sdbus.sd_bus_error_copy
#define sd_bus_error_free tav_sdbus.sd_bus_error_free
#define sd_bus_error_has_name tav_sdbus.sd_bus_error_has_name
#define sd_bus_flush_close_unref tav_sdbus.sd_bus_flush_close_unref
#define sd_bus_get_events tav_sdbus.sd_bus_get_events
#define sd_bus_get_fd tav_sdbus.sd_bus_get_fd
#define sd_bus_get_timeout tav_sdbus.sd_bus_get_timeout
#define sd_bus_get_unique_name tav_sdbus.sd_bus_get_unique_name
#define sd_bus_is_open tav_sdbus.sd_bus_is_open
#define sd_bus_is_ready tav_sdbus.sd_bus_is_ready
#define sd_bus_message_append tav_sdbus_message_append
#define sd_bus_message_appendv tav_sdbus.sd_bus_message_appendv
#define sd_bus_message_enter_container tav_sdbus.sd_bus_message_enter_container
#define sd_bus_message_exit_container tav_sdbus.sd_bus_message_exit_container
#define sd_bus_message_get_error tav_sdbus.sd_bus_message_get_error
#define sd_bus_message_get_sender tav_sdbus.sd_bus_message_get_sender
#define sd_bus_message_is_method_error tav_sdbus.sd_bus_message_is_method_error
#define sd_bus_message_new_method_call tav_sdbus.sd_bus_message_new_method_call
#define sd_bus_message_read tav_sdbus_message_read
#define sd_bus_message_readv tav_sdbus.sd_bus_message_readv
#define sd_bus_message_set_auto_start tav_sdbus.sd_bus_message_set_auto_start
#define sd_bus_message_set_expect_reply tav_sdbus.sd_bus_message_set_expect_reply
#define sd_bus_message_skip tav_sdbus.sd_bus_message_skip
#define sd_bus_message_unref tav_sdbus.sd_bus_message_unref
#define sd_bus_new tav_sdbus.sd_bus_new
#define sd_bus_open_system tav_sdbus.sd_bus_open_system
#define sd_bus_process tav_sdbus.sd_bus_process
#define sd_bus_send tav_sdbus.sd_bus_send
#define sd_bus_set_address tav_sdbus.sd_bus_set_address
#define sd_bus_set_bus_client tav_sdbus.sd_bus_set_bus_client
#define sd_bus_set_description tav_sdbus.sd_bus_set_description
#define sd_bus_set_fd tav_sdbus.sd_bus_set_fd
#define sd_bus_set_method_call_timeout tav_sdbus.sd_bus_set_method_call_timeout
#define sd_bus_slot_unref tav_sdbus.sd_bus_slot_unref
#define sd_bus_start tav_sdbus.sd_bus_start
#define sd_bus_unref tav_sdbus.sd_bus_unref

// A function of the list without its #define above would still be called
// straight from libsystemd (and fail to link): name it at compile time.
#define TAV_SDBUS_STR2(x) #x
#define TAV_SDBUS_STR(x) TAV_SDBUS_STR2(x)
constexpr bool tav_sdbus_same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
#define TAV_SDBUS_HAS_NAME(name) \
    static_assert(!tav_sdbus_same_text(TAV_SDBUS_STR(name), #name), #name " needs its #define in sdbus.h");
TAV_SDBUS_SYMBOLS(TAV_SDBUS_HAS_NAME)
#undef TAV_SDBUS_HAS_NAME
#endif

#endif /* TAV_PLATFORM_SDBUS_H */
