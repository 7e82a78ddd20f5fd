// SPDX-License-Identifier: MIT
// The start of a client connection with sd-bus's handshake held back where
// a bus filter needs it: sd-bus writes its authentication lines and BEGIN in
// one go, before the bus has said OK, and xdg-dbus-proxy before 0.1.6 (the
// session bus of a Flatpak app on Debian 12) drops such a client.  So sd-bus
// is started on one end of a socket pair; its lines are read from the other
// end and sent on to the real socket, BEGIN only once the bus has answered
// every line before it; then the real socket takes the socket pair's place
// under sd-bus's descriptor number, with the bus's answers still unread in
// it, for sd-bus to read as if it had been connected all along.

#include "platform/bus.h"

#include "common/tav_fd.h"
#include "common/tav_sys.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The handshake that sd-bus writes is a few short lines; a longer one is
// not what this relay knows, and is passed on as it is.
constexpr size_t kHandshakeMax = 512;
constexpr char kBegin[] = "BEGIN\r\n";

// The path of a lone "unix:path=" address into out (size bytes), its %XX
// escapes undone.  Returns false for every other form (several addresses,
// abstract sockets, tcp, unixexec), which sd-bus connects itself.
bool unix_path_of(const char *address, char *out, size_t size) {
    constexpr char kPrefix[] = "unix:path=";
    if (std::strncmp(address, kPrefix, sizeof kPrefix - 1) != 0 || std::strchr(address, ';')) return false;
    size_t n = 0;
    for (const char *p = address + sizeof kPrefix - 1; *p && *p != ','; ++p) {
        char c = *p;
        if (c == '%') {
            unsigned value = 0;
            for (int i = 1; i <= 2; ++i) {
                const char h = p[i];
                const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                  : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
                if (digit < 0) return false;
                value = value * 16 + static_cast<unsigned>(digit);
            }
            c = static_cast<char>(value);
            p += 2;
        }
        if (c == '\0' || n + 1 >= size) return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return n > 0;
}

// Connects a new socket, non-blocking, close-on-exec and above 2, to the
// unix socket at path.  Returns it, or -1 with errno.
int connect_unix(const char *path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(sa.sun_path, path, std::strlen(path) + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || !tav_move_above_stdio(fd)) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        const int e = errno;
        tav_safe_close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Waits until fd has something to read or end_ms passes.  Returns true when
// it has.
bool readable_by(int fd, int64_t end_ms) {
    for (;;) {
        const int64_t left = end_ms - tav_now_ms();
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        const int r = tav_sys.poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Writes all of len bytes of data to fd, a socket of ours that takes a few
// short lines at once.  Returns true when all went.
bool send_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads what sd-bus wrote to its end of the pair (from the other end, fd)
// into buf, until its BEGIN line or end_ms.  Returns the length, with
// *begin_at the offset of BEGIN (or len when none came).
size_t read_client_lines(int fd, char *buf, size_t size, int64_t end_ms, size_t *begin_at) {
    size_t len = 0;
    *begin_at = 0;
    for (;;) {
        const ssize_t n = recv(fd, buf + len, size - len, MSG_DONTWAIT);
        if (n > 0) len += static_cast<size_t>(n);
        for (size_t at = 0; at + sizeof kBegin - 1 <= len; ++at) {
            if ((at == 0 || buf[at - 1] == '\n') && std::memcmp(buf + at, kBegin, sizeof kBegin - 1) == 0) {
                *begin_at = at;
                return len;
            }
        }
        if (len == size || (n < 0 && errno != EAGAIN && errno != EINTR) || n == 0) break;
        if (n < 0 && errno == EAGAIN && !readable_by(fd, end_ms)) break;
    }
    *begin_at = len;
    return len;
}

// The number of lines in data (len bytes) that end in CR LF.
int count_lines(const char *data, size_t len) {
    int lines = 0;
    for (size_t i = 1; i < len; ++i) lines += data[i - 1] == '\r' && data[i] == '\n';
    return lines;
}

// Whether every answer line in data (len bytes) is one that lets the
// handshake go on: DATA, OK or AGREE_UNIX_FD.
bool answers_go_on(const char *data, size_t len) {
    size_t start = 0;
    for (size_t i = 1; i < len; ++i) {
        if (data[i - 1] != '\r' || data[i] != '\n') continue;
        const char *line = data + start;
        const size_t n = i + 1 - start;
        const bool fine = (n >= 6 && std::memcmp(line, "DATA", 4) == 0) ||
                          (n >= 4 && std::memcmp(line, "OK", 2) == 0) ||
                          (n == 15 && std::memcmp(line, "AGREE_UNIX_FD\r\n", 15) == 0);
        if (!fine) return false;
        start = i + 1;
    }
    return true;
}

// Waits until the bus has answered lines lines on real (read without taking
// them: they stay for sd-bus), or said something else, or end_ms passed.
void await_answers(int real, int lines, int64_t end_ms) {
    char peek[kHandshakeMax];
    for (;;) {
        const ssize_t n = recv(real, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            const size_t len = static_cast<size_t>(n);
            if (count_lines(peek, len) >= lines || !answers_go_on(peek, len) || len == sizeof peek) return;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return;
        }
        if (!readable_by(real, end_ms)) return;
    }
}

// Relays the handshake that sd-bus wrote to its end of the pair (read at
// relay) to real, holding its BEGIN and whatever follows until the bus has
// answered every line before it (or said anything unexpected, or the bound
// passed: then the rest goes at once, as sd-bus would have sent it).
// Returns false when real could not be written to.
bool relay_handshake(int relay, int real, int64_t end_ms) {
    char lines[kHandshakeMax];
    size_t begin_at = 0;
    const size_t len = read_client_lines(relay, lines, sizeof lines, end_ms, &begin_at);
    // sd-bus's handshake opens with a NUL byte and the AUTH line.
    const bool known = len > 0 && lines[0] == '\0' && begin_at < len && std::memcmp(lines + 1, "AUTH ", 5) == 0;
    if (!known) return send_all(real, lines, len);
    if (!send_all(real, lines, begin_at)) return false;
    await_answers(real, count_lines(lines, begin_at), end_ms);
    return send_all(real, lines + begin_at, len - begin_at);
}

}  // namespace

extern "C" int tav_bus_start_relayed(sd_bus *bus, const char *address, int bound_ms) {
    char path[sizeof(sockaddr_un{}.sun_path)];
    if (!unix_path_of(address, path, sizeof path)) {
        const int r = sd_bus_set_address(bus, address);
        return r < 0 ? r : sd_bus_start(bus);
    }
    const int real = connect_unix(path);
    if (real < 0) return -errno;
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0 ||
        !tav_move_above_stdio(pair[0]) || !tav_move_above_stdio(pair[1])) {
        const int e = errno ? errno : EMFILE;
        tav_safe_close(pair[0]);
        tav_safe_close(pair[1]);
        tav_safe_close(real);
        return -e;
    }
    // sd-bus owns pair[0] from here on, whatever sd_bus_start says.
    int r = sd_bus_set_fd(bus, pair[0], pair[0]);
    if (r < 0) {
        tav_safe_close(pair[0]);
        tav_safe_close(pair[1]);
        tav_safe_close(real);
        return r;
    }
    r = sd_bus_start(bus);
    if (r >= 0) {
        const bool relayed = relay_handshake(pair[1], real, tav_now_ms() + bound_ms);
        // The real socket takes the pair's place under sd-bus's number; the
        // bus's answers wait in it unread.  A failed relay leaves sd-bus on
        // a pair whose other end is closed: it sees a broken connection.
        if (relayed && dup3(real, pair[0], O_CLOEXEC) < 0) r = -errno;
    }
    tav_safe_close(pair[1]);
    tav_safe_close(real);
    return r;
}
