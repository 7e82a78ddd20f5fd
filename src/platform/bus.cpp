// SPDX-License-Identifier: MIT
// The sd-bus steps that the display part and the logind watch share: the
// drop of a connection of the library's own and the bounded processing of
// what arrived on it.

#include "platform/platform.h"

#include <systemd/sd-bus.h>

extern "C" {

void tav_bus_drop(sd_bus **bus, int *fd) {
    if (!*bus) return;
    sd_bus_close(*bus);
    sd_bus_unref(*bus);
    *bus = nullptr;
    *fd = -1;
}

void tav_bus_process(sd_bus *bus, int batch) {
    for (int i = 0; i < batch; ++i) {
        const int r = sd_bus_process(bus, nullptr);
        if (r == 0) break;
        if (r < 0) {
            sd_bus_close(bus);
            break;
        }
    }
}

}  // extern "C"
