/* SPDX-License-Identifier: MIT */
/*
 * The error slot of the process (tav_error.cpp): the text of the last
 * failure, stored and read without a lock.  tav_fail and tav_fail_sink,
 * which write it, are declared with the reasons (tav_reasons.h).
 */
#ifndef TAV_COMMON_ERROR_H
#define TAV_COMMON_ERROR_H

#include "common/tav_base.h"

// Publishes text as the slot's text.  text holds TAV_ERROR_SIZE bytes, or at
// least up to the end of the 8-byte word that holds its NUL, with zero bytes
// after the NUL.
extern "C" TAV_HIDDEN void tav_error_store(const char *text);

// Copies the slot's text whole into out (TAV_ERROR_SIZE bytes); never torn.
extern "C" TAV_HIDDEN void tav_error_load(char *out);

#endif /* TAV_COMMON_ERROR_H */
