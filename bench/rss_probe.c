/* SPDX-License-Identifier: MIT */
/*
 * Measures the resident memory that a fresh host gains from loading the
 * library with dlopen and holding a "minutes" hold.  Prints one line per
 * kind of memory (VmRSS, RssAnon, RssFile), in KiB:
 *   KIND before=N loaded=N held=N gain_load=N gain_total=N
 * for VmRSS, RssAnon, RssFile, Private and PrivateDirty (smaps_rollup),
 * then "libsystemd_mapped=0|1" and "mechanism=TEXT".  "before" is the host
 * linking nothing extra.  Usage: tav_rss_probe [LIBRARY_PATH]
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct rss {
    long vm, anon, file, dirty, priv;
};

static long field(const char *text, const char *key) {
    const char *p = strstr(text, key);
    return p ? strtol(p + strlen(key), NULL, 10) : -1;
}

/* Reads path whole into text (size bytes); 0 when it cannot be read. */
static int slurp(const char *path, char *text, size_t size) {
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    const size_t n = fread(text, 1, size - 1, f);
    fclose(f);
    text[n] = '\0';
    return 1;
}

static struct rss read_rss(void) {
    static char text[8192];
    struct rss r = {-1, -1, -1, -1, -1};
    if (!slurp("/proc/self/status", text, sizeof text)) return r;
    r.vm = field(text, "VmRSS:");
    r.anon = field(text, "RssAnon:");
    r.file = field(text, "RssFile:");
    /* Private memory: what this process alone pays for (dirty: written). */
    if (slurp("/proc/self/smaps_rollup", text, sizeof text)) {
        r.dirty = field(text, "Private_Dirty:");
        r.priv = r.dirty + field(text, "Private_Clean:");
    }
    return r;
}

/* Whether any libsystemd is mapped into this process. */
static int libsystemd_mapped(void) {
    char line[512];
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f) return -1;
    int found = 0;
    while (fgets(line, sizeof line, f))
        if (strstr(line, "/libsystemd.so")) found = 1;
    fclose(f);
    return found;
}

static void print_kind(const char *kind, long before, long loaded, long held) {
    printf("%s before=%ld loaded=%ld held=%ld gain_load=%ld gain_total=%ld\n", kind, before, loaded, held,
           loaded - before, held - before);
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : TAV_SHARED_LIB;
    /* Touch stdio and the status reader once, so their own pages count
     * before the first reading. */
    read_rss();
    const struct rss before = read_rss();
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    const struct rss loaded = read_rss();
    int (*on)(const char *) = (int (*)(const char *))dlsym(lib, "tav_on");
    int (*off)(void) = (int (*)(void))dlsym(lib, "tav_off");
    char *(*status)(void) = (char *(*)(void))dlsym(lib, "tav_status");
    void (*free_string)(char *) = (void (*)(char *))dlsym(lib, "tav_free_string");
    if (!on || !off || !status || !free_string) return 1;
    if (!on("{\"mode\":\"minutes\",\"minutes\":30}")) return 1;
    char *s = status();
    usleep(300 * 1000); /* let the watcher make a few passes */
    const struct rss held = read_rss();
    print_kind("VmRSS", before.vm, loaded.vm, held.vm);
    print_kind("RssAnon", before.anon, loaded.anon, held.anon);
    print_kind("RssFile", before.file, loaded.file, held.file);
    print_kind("Private", before.priv, loaded.priv, held.priv);
    print_kind("PrivateDirty", before.dirty, loaded.dirty, held.dirty);
    printf("libsystemd_mapped=%d\n", libsystemd_mapped());
    printf("mechanism=%s\n", s && strstr(s, "\"mechanism\":\"stub\"") ? "stub" : "systemd-inhibit");
    free_string(s);
    off();
    return 0;
}
