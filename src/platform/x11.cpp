// SPDX-License-Identifier: MIT
// The X server's own screen saver and DPMS, suspended through the
// MIT-SCREEN-SAVER extension (ScreenSaverSuspend) over an XCB connection of
// the library's own.  The server ends a client's suspension when its
// connection closes, so the release is the close, and a killed host leaves
// nothing suspended.  libxcb, libxcb-screensaver and libXau (libxcb's own
// dependency, for the Xauthority lookup) are dlopen()ed by soname at the
// first use and stay loaded.
// Every wait on the server is bounded: the blocking part of XCB (the socket,
// the connection setup) runs in a short-lived worker that the call abandons
// at its deadline, shutting the socket down so that the worker ends; the
// requests after it are polled for with the same deadline.  XCB reports
// errors per request, so a refusal never reaches a process-wide handler.
#include "platform/x11.h"

#include "common/tav_fd.h"
#include "common/tav_sys.h"
#include "platform/platform.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <dlfcn.h>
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
#include <type_traits>

namespace {

constexpr int64_t DEADLINE_MS = 250;  // the whole of one tav_x11_suspend()
constexpr char COOKIE_NAME[] = "MIT-MAGIC-COOKIE-1";
constexpr unsigned short FAMILY_INTERNET = 0;  // X11/X.h's FamilyInternet, FamilyInternet6
constexpr unsigned short FAMILY_INTERNET6 = 6;

// The entry points used, resolved from the three libraries.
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

xcb_api g_x;
int g_loaded;  // 1: g_x is complete; -1: loading failed (g_load_error says why)
char g_load_error[128];
xcb_connection_t *g_conn;  // our connection while suspended, or NULL
int g_fd = -1;             // g_conn's socket, kept apart for tav_x11_forget()

// Loads the libraries once.  Returns 0, or -1 with the reason kept.
int load(void) {
    if (g_loaded) return g_loaded > 0 ? 0 : -1;
    constexpr const char *NAMES[] = {"libxcb.so.1", "libxcb-screensaver.so.0", "libXau.so.6"};
    void *lib[3] = {};
    for (int i = 0; i < 3; ++i) {
        lib[i] = tav_sys.dlopen(NAMES[i], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!lib[i]) {
            std::snprintf(g_load_error, sizeof g_load_error, "cannot load %s", NAMES[i]);
            g_loaded = -1;
            return -1;
        }
    }
    bool ok = true;
    auto get = [&ok](void *l, const char *name, auto &fn) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(l, name));
        if (!fn) ok = false;
    };
    get(lib[0], "xcb_connect_to_fd", g_x.connect_to_fd);
    get(lib[0], "xcb_disconnect", g_x.disconnect);
    get(lib[0], "xcb_connection_has_error", g_x.has_error);
    get(lib[0], "xcb_get_file_descriptor", g_x.get_fd);
    get(lib[0], "xcb_parse_display", g_x.parse_display);
    get(lib[0], "xcb_flush", g_x.flush);
    get(lib[0], "xcb_poll_for_reply", g_x.poll_for_reply);
    get(lib[0], "xcb_poll_for_event", g_x.poll_for_event);
    get(lib[0], "xcb_prefetch_extension_data", g_x.prefetch_extension);
    get(lib[0], "xcb_get_extension_data", g_x.get_extension);
    get(lib[0], "xcb_get_input_focus", g_x.get_input_focus);
    get(lib[1], "xcb_screensaver_query_version", g_x.query_version);
    get(lib[1], "xcb_screensaver_suspend_checked", g_x.suspend_checked);
    get(lib[1], "xcb_screensaver_id", g_x.screensaver_id);
    get(lib[2], "XauGetBestAuthByAddr", g_x.get_auth);
    get(lib[2], "XauDisposeAuth", g_x.dispose_auth);
    if (!ok) {
        std::snprintf(g_load_error, sizeof g_load_error, "libxcb lacks an entry point it should have");
        g_loaded = -1;
        return -1;
    }
    g_loaded = 1;
    return 0;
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
    Xauth *a = g_x.get_auth(fam, static_cast<unsigned short>(addr_len), addr, static_cast<unsigned short>(nlen),
                            number, 1, types, type_lens);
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
        set_guard(job, fd);
        find_auth(job, fd, family, &auth, buf, sizeof buf);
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

// Waits for fd to be readable, stop_fd to be (when >= 0) or end_ms.
// Returns 1 (fd readable), 0 (deadline) or -1 (stop).
int wait_readable(int fd, int stop_fd, int64_t end_ms) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int64_t left = end_ms - tav_now_ms();
        const int r = tav_sys.poll(p, stop_fd >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r < 0 ? -1 : 0;
        if (stop_fd >= 0 && p[1].revents) return -1;
        return 1;
    }
}

// Sets up a connection to display number on host within end_ms.  Returns it,
// or NULL with why in reason ("" when nothing answers at that name).
xcb_connection_t *set_up(const char *host, int number, int stop_fd, int64_t end_ms, char *reason, size_t size) {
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
    const int w = wait_readable(job->done_fd, stop_fd, end_ms);
    pthread_mutex_lock(&job->mu);
    xcb_connection_t *conn = nullptr;
    if (job->done) {
        conn = job->conn;
        job->conn = nullptr;
        std::snprintf(reason, size, "%s", job->reason);
    } else {
        // The worker ends on its own once its socket reads as shut down.
        job->abandoned = 1;
        if (job->guard >= 0) shutdown(job->guard, SHUT_RD);
        std::snprintf(reason, size, w < 0 ? "stopped" : "did not answer within %lld ms",
                      static_cast<long long>(DEADLINE_MS));
    }
    pthread_mutex_unlock(&job->mu);
    unref(job);
    return conn;
}

// Sends GetInputFocus and waits until end_ms for its reply, which the server
// sends after its answers to every earlier request: those are then in, and
// xcb_poll_for_reply hands them out at once.  Returns 1, 0 (deadline or a
// broken connection) or -1 (stop).
int fence(xcb_connection_t *c, int stop_fd, int64_t end_ms) {
    const unsigned seq = g_x.get_input_focus(c).sequence;
    g_x.flush(c);
    for (;;) {
        void *reply = nullptr;
        if (g_x.poll_for_reply(c, seq, &reply, nullptr)) {
            std::free(reply);
            return g_x.has_error(c) ? 0 : 1;
        }
        const int w = wait_readable(g_x.get_fd(c), stop_fd, end_ms);
        if (w <= 0) return w;
    }
}

// Asks for MIT-SCREEN-SAVER 1.1 and the suspension on the set-up connection
// by end_ms.  Returns 1, or -1 with why in reason.  The extension's opcode is
// fetched ahead and fenced, so that libxcb never blocks on it.
int suspend(xcb_connection_t *c, int stop_fd, int64_t end_ms, char *reason, size_t size) {
    g_x.prefetch_extension(c, g_x.screensaver_id);
    int w = fence(c, stop_fd, end_ms);
    const xcb_query_extension_reply_t *ext = w > 0 ? g_x.get_extension(c, g_x.screensaver_id) : nullptr;
    const bool present = ext && ext->present;
    unsigned version_seq = 0, suspend_seq = 0;
    if (present) {
        version_seq = g_x.query_version(c, 1, 1).sequence;
        suspend_seq = g_x.suspend_checked(c, 1).sequence;
        w = fence(c, stop_fd, end_ms);
    }
    xcb_screensaver_query_version_reply_t *version = nullptr;
    void *none = nullptr;
    xcb_generic_error_t *error = nullptr;
    if (w > 0 && present) {
        g_x.poll_for_reply(c, version_seq, reinterpret_cast<void **>(&version), nullptr);
        g_x.poll_for_reply(c, suspend_seq, &none, &error);
    }
    const bool v11 = version && (version->server_major_version > 1 ||
                                 (version->server_major_version == 1 && version->server_minor_version >= 1));
    const unsigned code = error ? error->error_code : 0;
    std::free(version);
    std::free(none);
    std::free(error);
    if (w < 0)
        std::snprintf(reason, size, "stopped");
    else if (w == 0 && g_x.has_error(c))
        std::snprintf(reason, size, "closed the connection");
    else if (w == 0)
        std::snprintf(reason, size, "did not answer within %lld ms", static_cast<long long>(DEADLINE_MS));
    else if (!present || !v11)
        std::snprintf(reason, size, "has no MIT-SCREEN-SAVER 1.1");
    else if (code)
        std::snprintf(reason, size, "refused the suspension (X error %u)", code);
    else
        return 1;
    return -1;
}

}  // namespace

extern "C" {

int tav_x11_suspend(int stop_fd, char *reason, size_t size) {
    tav_x11_release();
    const int64_t end_ms = tav_now_ms() + DEADLINE_MS;
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name) return 0;
    if (load() < 0) {
        std::snprintf(reason, size, "%s", g_load_error);
        return -1;
    }
    char *host = nullptr;
    int number = 0, screen = 0;
    char why[TAV_REASON_SIZE] = "";
    xcb_connection_t *c = nullptr;
    if (g_x.parse_display(name, &host, &number, &screen)) {
        c = set_up(host, number, stop_fd, end_ms, why, sizeof why);
        std::free(host);
    }
    int r = -1;
    if (c && (r = suspend(c, stop_fd, end_ms, why, sizeof why)) < 0) g_x.disconnect(c);
    if (r < 0) {
        if (why[0])
            std::snprintf(reason, size, "the X display %s %s", name, why);
        else
            std::snprintf(reason, size, "cannot open the X display %s", name);
        return -1;
    }
    g_conn = c;
    g_fd = g_x.get_fd(c);
    return 1;
}

int tav_x11_fd(void) { return g_conn ? g_fd : -1; }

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

// xcb_disconnect shuts the socket down and frees the connection: no round
// trip, so this never waits for the server.
void tav_x11_release(void) {
    if (!g_conn) return;
    g_x.disconnect(g_conn);
    g_conn = nullptr;
    g_fd = -1;
}

// Only close() and plain stores: async-signal-safe.  The parent's connection
// is leaked on purpose: xcb_disconnect would shut the socket down under the
// parent, whose suspension would end with it.
void tav_x11_forget(void) {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    g_conn = nullptr;
}

}  // extern "C"
