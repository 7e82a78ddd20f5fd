/* SPDX-License-Identifier: MIT */
/*
 * What the tavrin tool takes of the platform layer, and nothing more: the
 * library's libsystemd loader and the few sd-bus calls of `tavrin --list`.
 * They go through the loader's table (tav_common), so the tool links no
 * libsystemd and every other command starts without it.  Only the calls
 * below are named: an sd-bus call of the tool that is not here is called
 * straight from libsystemd and fails to link, so a new one is a line here.
 */
#ifndef TAV_PLATFORM_TOOL_BUS_H
#define TAV_PLATFORM_TOOL_BUS_H

#define TAV_SDBUS_NO_NAMES
#include "platform/sdbus.h"

// tav_sdbus_load(why, size): loads libsystemd once; 1, or 0 with why (see sdbus.h).

#define sd_bus_call tav_sdbus.sd_bus_call
#define sd_bus_error_free tav_sdbus.sd_bus_error_free
#define sd_bus_flush_close_unref tav_sdbus.sd_bus_flush_close_unref
#define sd_bus_message_enter_container tav_sdbus.sd_bus_message_enter_container
#define sd_bus_message_new_method_call tav_sdbus.sd_bus_message_new_method_call
#define sd_bus_message_read tav_sdbus_message_read
#define sd_bus_message_unref tav_sdbus.sd_bus_message_unref
#define sd_bus_open_system tav_sdbus.sd_bus_open_system

#endif /* TAV_PLATFORM_TOOL_BUS_H */
