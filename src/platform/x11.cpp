// SPDX-License-Identifier: MIT
// The X server's own screen saver and DPMS, suspended through the
// MIT-SCREEN-SAVER extension (ScreenSaverSuspend) over an XCB connection of
// the library's own.  The server ends a client's suspension when its
// connection closes, so the release is the close, and a killed host leaves
// nothing suspended.  libxcb, libxcb-screensaver and libXau (libxcb's own
// dependency, for the Xauthority lookup) are loaded by soname at the first
// use through the library's loader (common/tav_load.h) and stay loaded; a
// load that failed is tried again at the next use.
// Nothing here waits on the server: the blocking part of XCB (the socket,
// the connection setup) runs in a short-lived worker, which tells it is done
// on an eventfd, and the requests after it are sent and their replies read
// on later turns of the display part, as its descriptors say; at the
// deadline the set-up is abandoned, the worker's socket shut down so that
// it ends.  XCB reports errors per request, so a refusal never reaches a
// process-wide handler.
#include "platform/x11.h"

#include "common/tav_fd.h"
#include "common/tav_load.h"
#include "common/tav_sys.h"
#include "platform/platform.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t DEADLINE_MS = 250;  // the whole of one set-up, from tav_x11_start() on
constexpr char COOKIE_NAME[] = "MIT-MAGIC-COOKIE-1";
constexpr unsigned short FAMILY_INTERNET = 0;  // X11/X.h's FamilyInternet, FamilyInternet6
constexpr unsigned short FAMILY_INTERNET6 = 6;

// The entry points used, resolved from the three libraries, in the order of
// kSymbols.
struct xcb_api {
    decltype(&xcb_connect_to_fd) connect_to_fd;
    decltype(&xcb_disconnect) disconnect;
    decltype(&xcb_connection_has_error) has_error;
    decltype(&xcb_get_file_descriptor) get_fd;
    decltype(&xcb_parse_display) parse_display;
    decltype(&xcb_flush) flush;
    decltype(&xcb_poll_for_reply) poll_for_reply;
    decltype(&xcb_poll_for_event) poll_for_event;
    decltype(&xcb_prefetch_extension_data) prefetch_extension;
    decltype(&xcb_get_extension_data) get_extension;
    decltype(&xcb_get_input_focus) get_input_focus;
    decltype(&xcb_screensaver_query_version) query_version;
    decltype(&xcb_screensaver_suspend_checked) suspend_checked;
    xcb_extension_t *screensaver_id;
    decltype(&XauGetBestAuthByAddr) get_auth;
    decltype(&XauDisposeAuth) dispose_auth;
};

constexpr const char *kSonames[] = {"libxcb.so.1", "libxcb-screensaver.so.0", "libXau.so.6"};
constexpr tav_load_symbol kSymbols[] = {
    {0, "xcb_connect_to_fd"},
    {0, "xcb_disconnect"},
    {0, "xcb_connection_has_error"},
    {0, "xcb_get_file_descriptor"},
    {0, "xcb_parse_display"},
    {0, "xcb_flush"},
    {0, "xcb_poll_for_reply"},
    {0, "xcb_poll_for_event"},
    {0, "xcb_prefetch_extension_data"},
    {0, "xcb_get_extension_data"},
    {0, "xcb_get_input_focus"},
    {1, "xcb_screensaver_query_version"},
    {1, "xcb_screensaver_suspend_checked"},
    {1, "xcb_screensaver_id"},
    {2, "XauGetBestAuthByAddr"},
    {2, "XauDisposeAuth"},
};
constexpr int kSymbolCount = static_cast<int>(sizeof kSymbols / sizeof kSymbols[0]);
static_assert(sizeof(xcb_api) == kSymbolCount * sizeof(void *), "kSymbols names every entry of xcb_api");

xcb_api g_x;
tav_loader g_loader = {kSonames, 3, kSymbols, kSymbolCount, &g_x, PTHREAD_MUTEX_INITIALIZER, 0};
xcb_connection_t *g_conn;  // our connection while suspended, or NULL
int g_fd = -1;             // g_conn's socket, kept apart for tav_x11_forget()

// Loads the libraries unless they are; a failure is tried again at the next
// use.  Returns 0, or -1 with why in reason (size bytes).
int load(char *reason, size_t size) {
    tav_load_failure f;
    if (tav_load(&g_loader, &f)) return 0;
    if (f.symbol)
        std::snprintf(reason, size, "libxcb lacks an entry point it should have");
    else
        std::snprintf(reason, size, "cannot load %s", f.soname);
    return -1;
}

// One connection attempt, shared by the caller and its worker; whichever
// lets go of it last frees it.  mu guards guard, abandoned and the results.
struct connect_job {
    pthread_mutex_t mu;
    int refs;          // 2 while both hold it
    int guard;         // a duplicate of the worker's socket, for shutdown(); -1 none
    int abandoned;     // the caller gave up: the worker cleans up after itself
    int done;          // the worker has set conn and reason
    int done_fd;       // eventfd, written by the worker when it is done
    xcb_connection_t *conn;  // the set-up connection, or NULL
    char host[256];
    int number;
    int64_t end_ms;    // the caller's deadline, for the worker's connects
    char reason[TAV_REASON_SIZE];
};

// Drops one reference; the last frees the job and what it still holds.
void unref(connect_job *job) {
    pthread_mutex_lock(&job->mu);
    const int left = --job->refs;
    pthread_mutex_unlock(&job->mu);
    if (left > 0) return;
    if (job->conn) g_x.disconnect(job->conn);
    if (job->guard >= 0) close(job->guard);
    tav_safe_close(job->done_fd);
    pthread_mutex_destroy(&job->mu);
    std::free(job);
}

// Makes fd the socket the caller shuts down at its deadline (-1: none).  A
// duplicate, so that the shutdown reaches this socket even after the worker
// (or libxcb) closed fd and the number went to something else.
void set_guard(connect_job *job, int fd) {
    const int dup = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    pthread_mutex_lock(&job->mu);
    if (job->guard >= 0) close(job->guard);
    job->guard = dup;
    if (job->abandoned && dup >= 0) shutdown(dup, SHUT_RD);
    pthread_mutex_unlock(&job->mu);
}

// Moves fd above the standard descriptors, as tav_move_above_stdio does but
// off the seam.  Returns it, or -1 with fd closed.
int above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// Connects fd to a, waiting no later than end_ms: a frozen server's full
// backlog would block a plain connect for as long as it stays frozen, past
// the reach of the caller's shutdown.  Leaves fd blocking.
bool connect_by(int fd, const sockaddr *a, socklen_t len, int64_t end_ms) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = connect(fd, a, len);
    if (r != 0 && errno == EINPROGRESS) {
        const int64_t left = end_ms - tav_now_ms();
        pollfd p{fd, POLLOUT, 0};
        int err = 1;
        socklen_t elen = sizeof err;
        if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        r = err == 0 ? 0 : -1;
    }
    fcntl(fd, F_SETFL, flags);
    return r == 0;
}

// Connects a blocking stream socket to display number on host: the local
// socket (abstract first, as libxcb does) for "" or "unix", else TCP.
// Returns the socket (above 2) with its peer family in *family, or -1.
int open_socket(const connect_job *job, int *family) {
    if (!job->host[0] || std::strcmp(job->host, "unix") == 0) {
        for (int abstract = 1; abstract >= 0; --abstract) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            const int n = std::snprintf(a.sun_path + abstract, sizeof a.sun_path - 1, "/tmp/.X11-unix/X%d",
                                        job->number);
            const int fd = above_stdio(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (fd < 0) return -1;
            if (connect_by(fd, reinterpret_cast<sockaddr *>(&a),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + n), job->end_ms)) {
                *family = AF_UNIX;
                return fd;
            }
            close(fd);
        }
        return -1;
    }
    char port[16];
    std::snprintf(port, sizeof port, "%d", 6000 + job->number);
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(job->host, port, &hints, &list) != 0) return -1;
    int fd = -1;
    for (addrinfo *ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = above_stdio(socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd >= 0 && connect_by(fd, ai->ai_addr, ai->ai_addrlen, job->end_ms)) {
            *family = ai->ai_family;
        } else if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    return fd;
}

// The Xauthority entry for the server at the other end of fd, looked up as
// libxcb does (a local or loopback peer by this host's name): MIT cookies
// only.  Fills auth, whose name and data point into buf.  Never fails.
void find_auth(const connect_job *job, int fd, int family, xcb_auth_info_t *auth, char *buf, size_t size) {
    *auth = xcb_auth_info_t{};
    unsigned short fam = FamilyLocal;
    char addr[256];
    size_t addr_len = 0;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (family == AF_INET && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) == 0) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&peer);
        if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) {
            fam = FAMILY_INTERNET;
            std::memcpy(addr, &in->sin_addr, addr_len = 4);
        }
    } else if (family == AF_INET6 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) == 0) {
        // No v4-mapped peer: getaddrinfo gives IPv4 addresses as AF_INET.
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
        if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
            fam = FAMILY_INTERNET6;
            std::memcpy(addr, in6->sin6_addr.s6_addr, addr_len = 16);
        }
    }
    if (fam == FamilyLocal) {
        if (gethostname(addr, sizeof addr) != 0) return;
        addr[sizeof addr - 1] = '\0';
        addr_len = std::strlen(addr);
    }
    char number[16];
    const int nlen = std::snprintf(number, sizeof number, "%d", job->number);
    char *types[] = {const_cast<char *>(COOKIE_NAME)};
    int type_lens[] = {static_cast<int>(sizeof COOKIE_NAME - 1)};
    // libXau keeps the file's name in a static buffer: an abandoned worker
    // may still be in here as the next one comes.
    static pthread_mutex_t lookup_mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&lookup_mu);
    Xauth *a = g_x.get_auth(fam, static_cast<unsigned short>(addr_len), addr, static_cast<unsigned short>(nlen),
                            number, 1, types, type_lens);
    pthread_mutex_unlock(&lookup_mu);
    if (!a) return;
    if (static_cast<size_t>(a->name_length) + a->data_length <= size) {
        std::memcpy(buf, a->name, a->name_length);
        std::memcpy(buf + a->name_length, a->data, a->data_length);
        *auth = {a->name_length, buf, a->data_length, buf + a->name_length};
    }
    g_x.dispose_auth(a);
}

// Reads exactly n bytes from a blocking socket.  Returns false on its end
// (or the caller's shutdown) or an error.
bool read_all(int fd, void *p, size_t n) {
    for (size_t got = 0; got < n;) {
        const ssize_t r = read(fd, static_cast<char *>(p) + got, n - got);
        if (r == 0 || (r < 0 && errno != EINTR)) return false;
        if (r > 0) got += static_cast<size_t>(r);
    }
    return true;
}

// Offers auth to the server on fd, a connection for nothing else, and reads
// whether it accepts.  libxcb writes a refusal's text to the host's
// stderr itself, so it is asked only once the server is known to accept.
// Returns 1 (accepted), 0 (refused, reason set) or -1 (no answer).
int preflight(int fd, const xcb_auth_info_t &auth, char *reason, size_t size) {
    unsigned char req[12 + 512 + 8] = {};
    const uint16_t one = 1;
    req[0] = *reinterpret_cast<const unsigned char *>(&one) ? 'l' : 'B';
    const uint16_t head[] = {11, 0, static_cast<uint16_t>(auth.namelen), static_cast<uint16_t>(auth.datalen)};
    std::memcpy(req + 2, head, sizeof head);
    size_t n = 12;
    if (auth.namelen > 0) std::memcpy(req + n, auth.name, static_cast<size_t>(auth.namelen));
    n += (static_cast<size_t>(auth.namelen) + 3) & ~size_t{3};
    if (auth.datalen > 0) std::memcpy(req + n, auth.data, static_cast<size_t>(auth.datalen));
    n += (static_cast<size_t>(auth.datalen) + 3) & ~size_t{3};
    if (send(fd, req, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return -1;
    unsigned char answer[8];
    if (!read_all(fd, answer, sizeof answer)) return -1;
    if (answer[0] == 1) return 1;
    // Failed (0) gives its text's length in byte 1; Authenticate (2) only
    // the padded length of what follows.
    uint16_t words = 0;
    std::memcpy(&words, answer + 6, 2);
    char text[256] = "";
    size_t len = answer[0] == 0 ? answer[1] : static_cast<size_t>(words) * 4;
    if (len > sizeof text - 1) len = sizeof text - 1;
    if (!read_all(fd, text, len)) len = 0;
    text[len] = '\0';
    for (char *c = text; *c; ++c)
        if (static_cast<unsigned char>(*c) < ' ' || static_cast<unsigned char>(*c) > '~') *c = ' ';
    len = std::strlen(text);
    while (len > 0 && text[len - 1] == ' ') text[--len] = '\0';
    std::snprintf(reason, size, "refused the connection: %s", len ? text : "no reason given");
    return 0;
}

// The worker: the auth check on one socket, then the connection libxcb sets
// up on another.  Its calls stay off the system-call seam: it may outlive
// the call that started it, and tests swap the seam only while no hold runs.
void *connect_worker(void *arg) {
    auto *job = static_cast<connect_job *>(arg);
    int family = AF_UNIX;
    xcb_auth_info_t auth{};
    char buf[512];
    char reason[TAV_REASON_SIZE] = "";  // "": nothing answers at that name
    xcb_connection_t *conn = nullptr;
    int fd = open_socket(job, &family);
    if (fd >= 0) {
        find_auth(job, fd, family, &auth, buf, sizeof buf);
        // After the lookup: what it left in libXau's static state is then
        // ordered before the caller's next look at the job, abandoned or not.
        set_guard(job, fd);
        const int r = preflight(fd, auth, reason, sizeof reason);
        close(fd);
        fd = r > 0 ? open_socket(job, &family) : -1;
        if (r < 0) std::snprintf(reason, sizeof reason, "closed the connection during its setup");
    }
    if (fd >= 0) {
        set_guard(job, fd);
        conn = g_x.connect_to_fd(fd, &auth);  // owns fd from here, closes it on failure
        if (g_x.has_error(conn)) {
            g_x.disconnect(conn);
            conn = nullptr;
            std::snprintf(reason, sizeof reason, "closed the connection during its setup");
        }
    }
    pthread_mutex_lock(&job->mu);
    std::memcpy(job->reason, reason, sizeof reason);
    job->conn = conn;
    job->done = 1;
    pthread_mutex_unlock(&job->mu);
    const uint64_t one = 1;
    if (write(job->done_fd, &one, sizeof one) < 0) {}  // an eventfd: cannot fill up
    unref(job);
    return nullptr;
}

// Starts the worker that sets up a connection to display number on host
// by end_ms.  Returns the job (the caller holds one reference), or NULL with
// why in reason.
connect_job *start_job(const char *host, int number, int64_t end_ms, char *reason, size_t size) {
    auto *job = static_cast<connect_job *>(std::calloc(1, sizeof(connect_job)));
    if (!job) {
        std::snprintf(reason, size, "out of memory");
        return nullptr;
    }
    pthread_mutex_init(&job->mu, nullptr);
    job->refs = 2;
    job->guard = -1;
    std::snprintf(job->host, sizeof job->host, "%s", host);
    job->number = number;
    job->end_ms = end_ms;
    job->done_fd = tav_sys.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_attr_t attr;
    pthread_t thread;
    int err = job->done_fd >= 0 && tav_move_above_stdio(job->done_fd) ? 0 : errno;
    if (err == 0) {
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // The worker takes none of the host's signals; a SIGPIPE of libxcb's
        // write to a closed socket then stays the worker's, unheeded.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);  // cannot fail with a valid set: outside the seam
        err = tav_sys.pthread_create(&thread, &attr, connect_worker, job);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
    }
    if (err != 0) {
        job->refs = 1;
        unref(job);
        std::snprintf(reason, size, "cannot start the connection: %s", std::strerror(err));
        return nullptr;
    }
    return job;
}

// Lets go of job.  Returns the connection it set up (NULL when it has none
// yet, which abandons it: the worker ends on its own once its socket reads
// as shut down), with the worker's reason in reason when it is done.
xcb_connection_t *end_job(connect_job *job, char *reason, size_t size) {
    pthread_mutex_lock(&job->mu);
    xcb_connection_t *conn = nullptr;
    if (job->done) {
        conn = job->conn;
        job->conn = nullptr;
        std::snprintf(reason, size, "%s", job->reason);
    } else {
        job->abandoned = 1;
        if (job->guard >= 0) shutdown(job->guard, SHUT_RD);
    }
    pthread_mutex_unlock(&job->mu);
    unref(job);
    return conn;
}

// Where the set-up of the suspension is.
enum setup_phase : int32_t {
    SETUP_NONE = 0,
    SETUP_CONNECTING,  // the worker sets up the connection (g_setup.job)
    SETUP_EXTENSION,   // the extension's data fetched, fenced by g_setup.fence
    SETUP_SUSPENDING,  // QueryVersion 1.1 and Suspend sent, fenced by g_setup.fence
};

// The suspension under way: one at a time, by whoever owns the display part.
struct setup_state {
    int32_t phase;
    connect_job *job;
    xcb_connection_t *conn;  // set up, the requests under way on it
    int fd;                  // conn's socket
    int64_t end_ms;
    unsigned fence, version_seq, suspend_seq;
    char name[256];          // $DISPLAY as it was at the start
};
setup_state g_setup = {SETUP_NONE, nullptr, nullptr, -1, -1, 0, 0, 0, ""};

// Sends GetInputFocus, whose reply the server sends after its answers to
// every earlier request: once it is in, xcb_poll_for_reply hands those out
// at once.  Returns its sequence number.
unsigned send_fence(xcb_connection_t *c) {
    const unsigned seq = g_x.get_input_focus(c).sequence;
    g_x.flush(c);
    return seq;
}

// Whether the fence's reply is in (or the connection broke), without
// blocking.
bool fence_passed(xcb_connection_t *c, unsigned seq) {
    void *reply = nullptr;
    if (!g_x.poll_for_reply(c, seq, &reply, nullptr)) return false;
    std::free(reply);
    return true;
}

// Ends the set-up under way, if any, keeping nothing.
void drop_setup(void) {
    char ignored[TAV_REASON_SIZE];
    xcb_connection_t *done = g_setup.job ? end_job(g_setup.job, ignored, sizeof ignored) : nullptr;
    if (done) g_x.disconnect(done);
    if (g_setup.conn) g_x.disconnect(g_setup.conn);
    g_setup = setup_state{SETUP_NONE, nullptr, nullptr, -1, -1, 0, 0, 0, ""};
}

// Ends the set-up as failed with why (the X display's own words follow its
// name; "" when nothing answers at that name).  Returns -1.
int setup_failed(const char *why, char *reason, size_t size) {
    if (why[0])
        std::snprintf(reason, size, "the X display %s %s", g_setup.name, why);
    else
        std::snprintf(reason, size, "cannot open the X display %s", g_setup.name);
    drop_setup();
    return -1;
}

// One step of the set-up, never blocking.  Returns 0 while under way, 1
// once suspended, or -1 with why in reason (nothing kept).
int advance(char *reason, size_t size) {
    const bool late = tav_now_ms() >= g_setup.end_ms;
    char late_why[64];
    std::snprintf(late_why, sizeof late_why, "did not answer within %lld ms", static_cast<long long>(DEADLINE_MS));
    if (g_setup.phase == SETUP_CONNECTING) {
        pthread_mutex_lock(&g_setup.job->mu);
        const int done = g_setup.job->done;
        pthread_mutex_unlock(&g_setup.job->mu);
        if (!done && !late) return 0;
        char why[TAV_REASON_SIZE] = "";
        xcb_connection_t *c = end_job(g_setup.job, why, sizeof why);  // why: the worker's, when done
        g_setup.job = nullptr;
        if (!c) return setup_failed(done ? why : late_why, reason, size);
        g_setup.conn = c;
        g_setup.fd = g_x.get_fd(c);
        // The extension's opcode is fetched ahead and fenced, so that
        // libxcb never blocks on it.
        g_x.prefetch_extension(c, g_x.screensaver_id);
        g_setup.fence = send_fence(c);
        g_setup.phase = SETUP_EXTENSION;
    }
    xcb_connection_t *c = g_setup.conn;
    const bool passed = fence_passed(c, g_setup.fence);
    if (!passed && !late) return 0;
    if (g_x.has_error(c)) return setup_failed("closed the connection", reason, size);
    if (!passed) return setup_failed(late_why, reason, size);
    if (g_setup.phase == SETUP_EXTENSION) {
        const xcb_query_extension_reply_t *ext = g_x.get_extension(c, g_x.screensaver_id);
        if (!ext || !ext->present) return setup_failed("has no MIT-SCREEN-SAVER 1.1", reason, size);
        g_setup.version_seq = g_x.query_version(c, 1, 1).sequence;
        g_setup.suspend_seq = g_x.suspend_checked(c, 1).sequence;
        g_setup.fence = send_fence(c);
        g_setup.phase = SETUP_SUSPENDING;
        return advance(reason, size);  // the answers may be in already
    }
    xcb_screensaver_query_version_reply_t *version = nullptr;
    void *none = nullptr;
    xcb_generic_error_t *error = nullptr;
    g_x.poll_for_reply(c, g_setup.version_seq, reinterpret_cast<void **>(&version), nullptr);
    g_x.poll_for_reply(c, g_setup.suspend_seq, &none, &error);
    const bool v11 = version && (version->server_major_version > 1 ||
                                 (version->server_major_version == 1 && version->server_minor_version >= 1));
    const unsigned code = error ? error->error_code : 0;
    std::free(version);
    std::free(none);
    std::free(error);
    if (!v11) return setup_failed("has no MIT-SCREEN-SAVER 1.1", reason, size);
    if (code) {
        char why[64];
        std::snprintf(why, sizeof why, "refused the suspension (X error %u)", code);
        return setup_failed(why, reason, size);
    }
    g_conn = c;
    g_fd = g_setup.fd;
    g_setup.conn = nullptr;
    drop_setup();
    return 1;
}

}  // namespace

extern "C" {

int tav_x11_start(char *reason, size_t size) {
    tav_x11_release();
    const int64_t end_ms = tav_now_ms() + DEADLINE_MS;
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name) return 0;
    if (load(reason, size) < 0) return -1;
    std::snprintf(g_setup.name, sizeof g_setup.name, "%s", name);
    g_setup.end_ms = end_ms;
    char *host = nullptr;
    int number = 0, screen = 0;
    char why[TAV_REASON_SIZE] = "";
    if (!g_x.parse_display(name, &host, &number, &screen)) return setup_failed("", reason, size);
    g_setup.job = start_job(host, number, end_ms, why, sizeof why);
    std::free(host);
    if (!g_setup.job) return setup_failed(why, reason, size);
    g_setup.phase = SETUP_CONNECTING;
    return 1;
}

void tav_x11_wait(tav_wait *w) {
    if (g_conn) tav_wait_fd(w, g_fd, POLLIN);
    if (g_setup.phase == SETUP_NONE) return;
    tav_wait_fd(w, g_setup.phase == SETUP_CONNECTING ? g_setup.job->done_fd : g_setup.fd, POLLIN);
    tav_wait_due(w, g_setup.end_ms);
}

int tav_x11_advance(char *reason, size_t size) {
    if (g_setup.phase == SETUP_NONE) {
        std::snprintf(reason, size, "nothing under way");
        return -1;
    }
    return advance(reason, size);
}

int tav_x11_check(void) {
    if (!g_conn) return 0;
    // Nothing is selected, so an event or an error is rare; each is read and
    // freed so that the descriptor does not stay readable.  The end of the
    // stream marks the connection broken.
    while (xcb_generic_event_t *ev = g_x.poll_for_event(g_conn)) std::free(ev);
    if (!g_x.has_error(g_conn)) return 1;
    tav_x11_release();
    return 0;
}

// xcb_disconnect shuts the socket down and frees the connection, and an
// abandoned worker ends on its own: no round trip, so this never waits for
// the server.
void tav_x11_release(void) {
    drop_setup();
    if (!g_conn) return;
    g_x.disconnect(g_conn);
    g_conn = nullptr;
    g_fd = -1;
}

// Only close() and plain stores: async-signal-safe.  The parent's connection
// is leaked on purpose: xcb_disconnect would shut the socket down under the
// parent, whose suspension would end with it.  So is a set-up under way,
// whose worker does not run in the child: this process's copies of its
// descriptors are closed.
void tav_x11_forget(void) {
    if (g_fd >= 0) close(g_fd);
    if (g_setup.fd >= 0) close(g_setup.fd);
    // done_fd lives as long as our reference; the guard may be changing
    // under a worker stopped mid-way by the fork, so it is left alone.
    if (g_setup.job && g_setup.job->done_fd >= 0) close(g_setup.job->done_fd);
    g_fd = -1;
    g_conn = nullptr;
    g_setup = setup_state{SETUP_NONE, nullptr, nullptr, -1, -1, 0, 0, 0, ""};
}

}  // extern "C"
