// SPDX-License-Identifier: MIT
// The public calls on the error slot (common/tav_error.cpp): the host's own
// text, the clear, and tav_last_error's copy for the calling thread.

#include "common/tav_error.h"
#include "common/tav_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

thread_local char t_err_copy[TAV_ERROR_SIZE];  // what tav_last_error hands out

}  // namespace

extern "C" {

void tav_set_error(const char *format, ...) {
    tav_no_cancel no_cancel;
    // Formatted into local buffers first, so that an argument that points
    // into this thread's copy of the slot (tav_set_error("%s",
    // tav_last_error())) stays valid.  One byte beyond the cut shows whether
    // the cut would split a UTF-8 character.  The host's text is kept as it
    // is: cut on a character boundary when it is UTF-8, else at 511 bytes.
    char full[TAV_ERROR_SIZE + 1] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        if (std::vsnprintf(full, sizeof full, format, ap) < 0) full[0] = '\0';
        va_end(ap);
    }
    char text[TAV_ERROR_SIZE] = "";
    if (tav_utf8_valid_head(full, TAV_ERROR_SIZE - 1)) {
        tav_copy_utf8_cut(text, sizeof text, full);
    } else {
        std::memcpy(text, full, TAV_ERROR_SIZE - 1);  // NUL-terminated by the zeroed last byte
    }
    tav_error_store(text);
}

void tav_clear_error(void) {
    tav_no_cancel no_cancel;
    const char empty[sizeof(uint64_t)] = {};
    tav_error_store(empty);
}

// The copy is this thread's own, so no other thread's failure can change it
// while the caller reads it; it changes with this thread's next call.
const char *tav_last_error(void) {
    tav_no_cancel no_cancel;
    tav_error_load(t_err_copy);
    return t_err_copy[0] ? t_err_copy : "";
}

}  // extern "C"
