/* SPDX-License-Identifier: MIT */
/*
 * The sd-bus steps that the display part, the Inhibit portal and the logind
 * watch share (bus.cpp), on connections of the library's own: finding the
 * session bus, opening a connection, following a name's owner, building a
 * call that starts no service, the connection's wait for the watcher's
 * sleep, bounded processing and the drop.  Each caller has loaded libsystemd
 * (tav_sdbus_load) before it opens a connection.
 */
#ifndef TAV_PLATFORM_BUS_H
#define TAV_PLATFORM_BUS_H

#include "common/tav_base.h"
#include "common/tav_wait.h"

#include "platform/sdbus.h"

// The size of a bus address buffer.
inline constexpr size_t TAV_BUS_ADDRESS_SIZE = 512;

// Finds the session bus as D-Bus clients do: DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus when that socket exists.  Returns 1 with the address
// in out (size bytes), 0 when there is none.  Looks at no bus.
extern "C" TAV_HIDDEN int tav_bus_session_address(char *out, size_t size);

// Opens a client connection of the library's own to address, named
// TAV_APP_ID, with call_timeout_us for calls that give none (0: sd-bus's).
// relayed (the session bus, which a sandbox's bus filter may be): the
// handshake is relayed as tav_bus_start_relayed does, which waits a little
// for the bus's answers; else sd-bus starts without waiting for the bus.
// The Hello is answered later.  Returns 0 with *bus and *fd (its socket,
// kept apart for the fork handlers), or a negative errno with nothing kept.
extern "C" TAV_HIDDEN int tav_bus_open(const char *address, uint64_t call_timeout_us, bool relayed, sd_bus **bus,
                                       int *fd);

// Starts bus (new, a client, not started) on the bus at address, with
// sd-bus's handshake relayed so that its BEGIN waits for the bus's answers
// to every line before it (bus_handshake.cpp); bound_ms bounds that wait.
// Returns sd_bus_start's result: 0, or a negative errno.
extern "C" TAV_HIDDEN int tav_bus_start_relayed(sd_bus *bus, const char *address, int bound_ms);

// Asks the bus, without waiting, to call handler (with userdata) on every
// NameOwnerChanged of name.  The slot floats: it goes with the connection.
// Returns sd-bus's result.
extern "C" TAV_HIDDEN int tav_bus_watch_owner(sd_bus *bus, const char *name, sd_bus_message_handler_t handler,
                                              void *userdata);

// Builds a call of method on dest that never starts a service (bus
// activation could take seconds; a service not running is answered for at
// once).  Returns 0 with *out, or a negative errno.
extern "C" TAV_HIDDEN int tav_bus_new_call(sd_bus *bus, const char *dest, const char *path, const char *iface,
                                           const char *method, sd_bus_message **out);

// Whether e says that the name called has no owner (nothing runs it).
extern "C" TAV_HIDDEN bool tav_bus_missing_service(const sd_bus_error *e);

// Whether e says that the service called has no such object, interface or
// method (a service of another kind or version).
extern "C" TAV_HIDDEN bool tav_bus_missing_object(const sd_bus_error *e);

// Adds bus's socket fd to *w with the poll events sd-bus waits for, and
// brings *w's time forward to sd-bus's own next timeout (now, while
// messages wait in its queue).
extern "C" TAV_HIDDEN void tav_bus_wait(sd_bus *bus, int fd, tav_wait *w);

// Handles up to batch messages that have arrived on bus.  A connection that
// breaks is closed, for the caller's sd_bus_is_open to see.  Returns 0, or
// the negative errno that broke it (0 too when sd-bus told none).
extern "C" TAV_HIDDEN int tav_bus_process(sd_bus *bus, int batch);

// Closes and frees *bus without flushing what is still queued; then *bus
// reads NULL and *fd -1.  Nothing when *bus is NULL.
extern "C" TAV_HIDDEN void tav_bus_drop(sd_bus **bus, int *fd);

#endif /* TAV_PLATFORM_BUS_H */
