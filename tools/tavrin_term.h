// SPDX-License-Identifier: MIT
// What tavrin writes on its terminal and stderr: the live status line, its
// messages ("tavrin: ..."), writes that never wait once a stop signal has
// come, and text made safe to show.
#ifndef TAVRIN_TERM_H
#define TAVRIN_TERM_H

#include <velmora_tavrin.h>  // TAV_PRINTF

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <string>

// Set by the handler of SIGINT, SIGTERM and SIGHUP and never cleared: from then
// on no write may wait.  g_wake_fd is the read end of the handler's wake pipe.
extern volatile std::sig_atomic_t g_stopping;
extern int g_wake_fd;

// Empties the wake pipe (non-blocking) of the wake-ups already delivered.
void drain_wake();

// Writes all of text to fd, waiting for room only until a stop signal comes.
// Returns false when it gave up (an error, or a stop signal while blocked).
bool write_all(int fd, const std::string &text);

// Writes "tavrin: ", the formatted text and a newline on stderr in one
// write_all, never through stdio: a stderr that nobody reads must not hold
// tavrin once a stop signal has come.  say is vsay of its arguments.
TAV_PRINTF(1, 0) void vsay(const char *format, std::va_list ap);
TAV_PRINTF(1, 2) void say(const char *format, ...);

// Returns text with control characters (C0, DEL and C1) and invalid UTF-8
// bytes written as \xNN escapes, so that a name cannot drive the terminal.
std::string escape_controls(const std::string &text);

// Screen columns that text (valid UTF-8 without controls, as escape_controls
// gives it) takes: wide characters count two, combining ones none.
int text_columns(const std::string &text);

// Returns the longest start of text (as for text_columns) that fits in cols
// screen columns; a wide character that would straddle the edge is left out.
std::string clip_columns(const std::string &text, int cols);

// Columns of the terminal at fd, 0 when it is none or its size is unknown.
int terminal_width(int fd);

// One line on the terminal of descriptor fd, redrawn in place while it
// changes, drawn only while tavrin's process group owns the terminal and cut
// to its width.
struct live_line {
    int fd = -1;  // -1: nothing is drawn
    bool drawn = false;
    std::string shown;

    // Draws text unless it is already shown; force redraws (a new width).
    void draw(const std::string &text, bool force = false);
    // Replaces the line with "tavrin: hold ended: why" and a newline.
    void finish(const char *why);
    // Clears the drawn line, so that a message starts on a line of its own;
    // the next draw puts the line back below it.
    void clear();
};

// Returns the descriptor for a live line: stderr when it is a terminal, else -1.
int live_line_fd();

#endif
