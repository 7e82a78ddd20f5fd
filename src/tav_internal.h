/* SPDX-License-Identifier: MIT */
/*
 * The private headers of the library's layers, for the tests and the fuzz
 * target, which reach private names.  The library's own files include the
 * headers they use directly; the private headers within a part of a layer
 * (the inhibitor's, the reports', the bus helpers) stay that part's.
 */
#ifndef TAV_INTERNAL_H
#define TAV_INTERNAL_H

#include "common/tav_backoff.h"
#include "common/tav_base.h"
#include "common/tav_error.h"
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "common/tav_text.h"
#include "common/tav_wait.h"
#include "platform/platform.h"
#include "platform/portal.h"
#include "core/core.h"

#endif /* TAV_INTERNAL_H */
