/* SPDX-License-Identifier: MIT */
/* Consumer of an installed velmora_tavrin built through pkg-config: takes a
 * hold, checks its report, ends it, and checks that a bad request fails with
 * a reason.  Exits 0 when all of that holds. */
#include <velmora_tavrin.h>

#include <stdio.h>
#include <string.h>

static int fail(const char *what) {
    fprintf(stderr, "consumer.c: %s (last error: \"%s\")\n", what, tav_last_error());
    return 1;
}

/* Returns 1 when tav_status() succeeds and its report contains part. */
static int status_has(const char *part) {
    char *s = tav_status();
    int found = s != NULL && strstr(s, part) != NULL;
    if (s) printf("%s\n", s);
    tav_free_string(s);
    return found;
}

int main(void) {
    if (tav_on("{\"mode\":\"indefinite\",\"name\":\"pkg-config consumer\"}") != 1) return fail("tav_on failed");
    if (!status_has("\"active\":1,\"mode\":\"indefinite\"")) return fail("hold not reported");
    if (!status_has("\"name\":\"pkg-config consumer\"")) return fail("name not reported");
    if (tav_off() != 1) return fail("tav_off failed");
    if (!status_has("\"active\":0,\"mode\":\"none\"")) return fail("hold not ended");
    if (tav_on("{\"mode\":\"sideways\"}") != 0) return fail("a bad mode was accepted");
    if (strcmp(tav_last_error(), "unknown mode: sideways") != 0) return fail("wrong error text");
    return 0;
}
