/* SPDX-License-Identifier: MIT */
/*
 * Every private header of the library, for the tests and the fuzz target,
 * which reach private names.  The library's own files include the headers
 * they use directly.
 */
#ifndef TAV_INTERNAL_H
#define TAV_INTERNAL_H

#include "common/tav_base.h"
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "common/tav_text.h"
#include "platform/platform.h"
#include "core/core.h"

#endif /* TAV_INTERNAL_H */
