// SPDX-License-Identifier: MIT
// A stand-in X server for the ways a real one misbehaves, on a local socket:
//
//   fake_xserver silent   SOCKET   accepts every connection and never answers
//   fake_xserver erring   SOCKET   answers the setup, offers MIT-SCREEN-SAVER
//                                  1.1 and answers ScreenSaverSuspend with
//                                  BadAccess
//   fake_xserver dropping SOCKET   the same, but takes the suspension and
//                                  closes each connection once it has answered
//                                  the request after it (a server lost while
//                                  held, over and over)
//
// Clients are served one at a time, in the machine's own byte order.  Only
// the requests the library makes are answered: QueryExtension,
// GetInputFocus and the extension's QueryVersion and Suspend.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kOpcode = 140;  // MIT-SCREEN-SAVER's major opcode here
constexpr uint8_t kQueryExtension = 98;
constexpr uint8_t kGetInputFocus = 43;
constexpr uint8_t kBadAccess = 10;

bool read_all(int fd, void *p, size_t n) {
    for (size_t got = 0; got < n;) {
        const ssize_t r = read(fd, static_cast<char *>(p) + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void *p, size_t n) {
    return send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// A 32-byte reply (type 1) or error (type 0) for request seq.
struct answer {
    uint8_t bytes[32] = {};
    answer(uint8_t type, uint8_t data, uint16_t seq) {
        bytes[0] = type;
        bytes[1] = data;
        std::memcpy(bytes + 2, &seq, 2);
    }
    template <typename T> void put(size_t at, T v) { std::memcpy(bytes + at, &v, sizeof v); }
};

// Reads the setup request and accepts it: no screens, no formats.
bool set_up(int fd) {
    uint8_t head[12];
    if (!read_all(fd, head, sizeof head)) return false;
    uint16_t name_len = 0, data_len = 0;
    std::memcpy(&name_len, head + 6, 2);
    std::memcpy(&data_len, head + 8, 2);
    std::vector<uint8_t> auth(((name_len + 3u) & ~3u) + ((data_len + 3u) & ~3u));
    if (!auth.empty() && !read_all(fd, auth.data(), auth.size())) return false;
    uint8_t reply[8 + 32 + 4] = {1, 0};
    const uint16_t major = 11, minor = 0, words = (sizeof reply - 8) / 4;
    std::memcpy(reply + 2, &major, 2);
    std::memcpy(reply + 4, &minor, 2);
    std::memcpy(reply + 6, &words, 2);
    const uint32_t base = 0x00200000, mask = 0x001fffff;
    std::memcpy(reply + 12, &base, 4);
    std::memcpy(reply + 16, &mask, 4);
    const uint16_t vendor_len = 3, max_request = 0xffff;
    std::memcpy(reply + 24, &vendor_len, 2);
    std::memcpy(reply + 26, &max_request, 2);
    reply[32] = 32;  // bitmap scanline unit
    reply[33] = 32;  // and pad
    reply[34] = 8;   // min keycode
    reply[35] = 255;
    std::memcpy(reply + 40, "tav", 3);
    return write_all(fd, reply, sizeof reply);
}

// Serves one client until it goes, or, dropping, until it has been answered
// after its suspension.
void serve(int fd, bool erring) {
    if (!set_up(fd)) return;
    uint16_t seq = 0;
    bool suspended = false;
    for (;;) {
        uint8_t head[4];
        if (!read_all(fd, head, sizeof head)) return;
        uint16_t words = 0;
        std::memcpy(&words, head + 2, 2);
        std::vector<uint8_t> body(words > 0 ? words * 4u - 4 : 0);
        if (!body.empty() && !read_all(fd, body.data(), body.size())) return;
        ++seq;
        if (head[0] == kQueryExtension) {
            answer a(1, 0, seq);
            a.bytes[8] = 1;  // present
            a.bytes[9] = kOpcode;
            if (!write_all(fd, a.bytes, sizeof a.bytes)) return;
        } else if (head[0] == kGetInputFocus) {
            answer a(1, 0, seq);
            a.put<uint32_t>(8, 1);  // PointerRoot
            if (!write_all(fd, a.bytes, sizeof a.bytes) || suspended) return;
        } else if (head[0] == kOpcode && head[1] == 0) {  // QueryVersion
            answer a(1, 0, seq);
            a.put<uint16_t>(8, 1);
            a.put<uint16_t>(10, 1);
            if (!write_all(fd, a.bytes, sizeof a.bytes)) return;
        } else if (head[0] == kOpcode && head[1] == 5) {  // Suspend
            if (!erring) {
                suspended = true;
                continue;
            }
            answer a(0, kBadAccess, seq);
            a.put<uint16_t>(8, 5);
            a.bytes[10] = kOpcode;
            if (!write_all(fd, a.bytes, sizeof a.bytes)) return;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "silent" && mode != "erring" && mode != "dropping") {
        std::fprintf(stderr, "usage: fake_xserver silent|erring|dropping SOCKET\n");
        return 2;
    }
    const int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[2]);
    unlink(a.sun_path);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 64) != 0) {
        std::perror("fake_xserver: cannot listen");
        return 1;
    }
    std::vector<int> kept;  // silent: every connection stays open, unanswered
    for (;;) {
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (mode == "silent") {
            kept.push_back(fd);
            continue;
        }
        serve(fd, mode == "erring");
        close(fd);
    }
}
