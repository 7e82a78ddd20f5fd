// SPDX-License-Identifier: MIT
// The X server's connection worker: the blocking part of setting up an XCB
// connection to $DISPLAY, run in a short-lived detached thread so that
// nothing of the display part waits on the server.  It connects within the
// caller's deadline (the local socket, else TCP), looks up the Xauthority
// cookie as libxcb would (under a lock of its own: libXau's state is
// static), checks on a connection of its own that the server accepts it,
// then lets libxcb set up the real one, and tells it is done on an eventfd.
// A caller that gives up shuts the worker's socket down, and the worker ends
// by itself; whichever lets go of the job last frees it.  The suspension's
// requests on the connection are x11.cpp's.
#include "platform/x11_internal.h"

#include "common/tav_fd.h"
#include "common/tav_sys.h"
#include "platform/platform.h"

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

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tav_x11 {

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

namespace {

constexpr char COOKIE_NAME[] = "MIT-MAGIC-COOKIE-1";
constexpr unsigned short FAMILY_INTERNET = 0;  // X11/X.h's FamilyInternet, FamilyInternet6
constexpr unsigned short FAMILY_INTERNET6 = 6;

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

}  // namespace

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

bool job_done(connect_job *job) {
    pthread_mutex_lock(&job->mu);
    const int done = job->done;
    pthread_mutex_unlock(&job->mu);
    return done != 0;
}

int job_done_fd(const connect_job *job) { return job->done_fd; }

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

}  // namespace tav_x11
