// SPDX-License-Identifier: MIT
// tavrin's terminal and stderr: the live status line and its redraws, the
// messages, writes that give up on a stop signal, and the escape of control
// characters and invalid UTF-8 with the column counts of what is shown.
#include "tavrin_term.h"

#include "common/tav_text.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <locale.h>

namespace {

// Length of the UTF-8 sequence that starts at s[i] (1 to 4), or 0 when the
// bytes there are not one whole, valid sequence.  Valid as the library has
// it (no overlong form, surrogate or code point beyond U+10FFFF), so that a
// text shown as it is is one the library's options writer takes too.
std::size_t utf8_length(const std::string &s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    const std::string one = s.substr(i, n);  // its own NUL ends the library's look
    return one.find('\0') == std::string::npos && tav_utf8_valid_head(one.c_str(), n) ? n : 0;
}

// True for C0 controls, DEL and the C1 controls (U+0080-U+009F, C2 80-9F).
bool is_control(const std::string &s, std::size_t i, std::size_t n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (n == 1) return b < 0x20 || b == 0x7F;
    return n == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
}

// The code point of the n-byte sequence at s[i] (n from utf8_length).
char32_t code_point(const std::string &s, std::size_t i, std::size_t n) {
    static constexpr unsigned char kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(s[i]) & kLead[n];
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Columns of a code point where no UTF-8 locale can be had: the common
// combining marks none, the East Asian wide blocks and emoji two.
int fallback_columns(char32_t cp) {
    static constexpr struct {
        char32_t first, last;
        int cols;
    } kRanges[] = {
        {0x0300, 0x036F, 0}, {0x200B, 0x200F, 0}, {0xFE00, 0xFE0F, 0}, {0x1100, 0x115F, 2},
        {0x2E80, 0x303E, 2}, {0x3041, 0xA4CF, 2}, {0xAC00, 0xD7A3, 2}, {0xF900, 0xFAFF, 2},
        {0xFE30, 0xFE4F, 2}, {0xFF00, 0xFF60, 2}, {0xFFE0, 0xFFE6, 2}, {0x1F300, 0x1F64F, 2},
        {0x1F900, 0x1F9FF, 2}, {0x20000, 0x3FFFD, 2},
    };
    for (const auto &r : kRanges)
        if (cp >= r.first && cp <= r.last) return r.cols;
    return 1;
}

// Columns of one printable code point.  Why a locale of its own: the text is
// UTF-8 whatever the user's locale says, and uselocale changes this thread
// alone (the library's threads run beside it).
int char_columns(char32_t cp) {
    if (cp < 0x80) return 1;
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    int w = -1;
    if (utf8) {
        const locale_t old = uselocale(utf8);
        w = wcwidth(static_cast<wchar_t>(cp));
        uselocale(old);
    }
    return w >= 0 ? w : fallback_columns(cp);
}

// Calls f(start, length, columns) for each character of text, a byte that is
// not UTF-8 counted as one column, until f returns false.
template <typename F>
void each_char(const std::string &text, F f) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length(text, i);
        const int cols = n ? char_columns(code_point(text, i, n)) : 1;
        if (!f(i, n ? n : 1, cols)) return;
        i += n ? n : 1;
    }
}

// True while tavrin's process group is the terminal's foreground group, or when
// the terminal is not tavrin's controlling one (no job control over it then).
bool in_foreground(int fd) {
    const pid_t fg = tcgetpgrp(fd);
    return fg < 0 || fg == getpgrp();
}

}  // namespace

int text_columns(const std::string &text) {
    int cols = 0;
    each_char(text, [&](std::size_t, std::size_t, int w) { return cols += w, true; });
    return cols;
}

std::string clip_columns(const std::string &text, int cols) {
    std::size_t end = 0;
    int used = 0;
    each_char(text, [&](std::size_t i, std::size_t n, int w) {
        if (used + w > cols) return false;
        used += w;
        end = i + n;
        return true;
    });
    return text.substr(0, end);
}

int terminal_width(int fd) {
    winsize ws {};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

std::string escape_controls(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length(text, i);
        if (n != 0 && !is_control(text, i, n)) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        const std::size_t bad = n ? n : 1;  // escape every byte of a control
        for (std::size_t k = 0; k < bad; ++k) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i + k]));
            out += buf;
        }
        i += bad;
    }
    return out;
}

volatile std::sig_atomic_t g_stopping = 0;
int g_wake_fd = -1;

void drain_wake() {
    char buf[64];
    while (read(g_wake_fd, buf, sizeof buf) > 0) {
    }
}

// Why poll first: a blocking write into a full pipe would not return until the
// reader drains it.  POLLOUT on a pipe means a free page, so a write of at most
// a page then never blocks; a signal that comes during poll wakes it through
// the wake pipe, and one that comes during write interrupts it (no SA_RESTART).
bool write_all(int fd, const std::string &text) {
    constexpr std::size_t kChunk = 4096;
    std::size_t done = 0;
    while (done < text.size()) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {g_wake_fd, POLLIN, 0}};
        const int n = poll(p, g_wake_fd >= 0 ? 2 : 1, g_stopping ? 0 : -1);
        if (n < 0 && errno != EINTR) return false;
        if (g_stopping && (n <= 0 || !(p[0].revents & POLLOUT))) return false;
        if (p[1].revents & POLLIN) drain_wake();
        if (!(p[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        const std::size_t len = std::min(kChunk, text.size() - done);
        const ssize_t w = write(fd, text.data() + done, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// Writes "tavrin: ", the formatted text and a newline on stderr in one
// write_all, never through stdio: a stderr that nobody reads must not hold
// tavrin once a stop signal has come.
TAV_PRINTF(1, 0) void vsay(const char *format, std::va_list ap) {
    std::va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    std::string text = "tavrin: ";
    if (n > 0) {
        const std::size_t at = text.size();
        text.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data() + at, static_cast<std::size_t>(n) + 1, format, again);
        text.resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
    write_all(STDERR_FILENO, text + "\n");
}

// vsay of its arguments.
TAV_PRINTF(1, 2) void say(const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    vsay(format, ap);
    va_end(ap);
}

int live_line_fd() { return isatty(STDERR_FILENO) ? STDERR_FILENO : -1; }

void live_line::draw(const std::string &text, bool force) {
    if (fd < 0 || (text == shown && !force)) return;
    // A background job must not draw over the shell's prompt; it draws again
    // once it is brought to the foreground and the text changes.
    if (!in_foreground(fd)) return;
    // One column is left free: writing the last one makes some terminals wrap.
    const int cols = terminal_width(fd);
    // Built by appends: gcc 12 at -O3 misreads "\r" + std::string as an
    // overlapping copy (-Wrestrict).
    std::string line = "\r";
    line += cols > 1 ? clip_columns(text, cols - 1) : text;
    line += "\033[K";
    write_all(fd, line);
    shown = text;
    drawn = true;
}

void live_line::clear() {
    if (fd < 0 || !drawn || !in_foreground(fd)) return;
    write_all(fd, "\r\033[K");
    drawn = false;
    shown.clear();
}

void live_line::finish(const char *why) {
    if (fd < 0 || !in_foreground(fd)) return;
    write_all(fd, std::string(drawn ? "\r\033[K" : "") + "tavrin: hold ended: " + why + "\n");
}
