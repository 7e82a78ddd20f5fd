// SPDX-License-Identifier: MIT
// The error slot: one per process, written by every failing call and read
// without a lock (a sequence lock), and where a thread's failures go
// (tav_fail, tav_fail_sink).  The public calls on it are in core/error.cpp.

#include "common/tav_error.h"

#include "common/tav_reasons.h"
#include "common/tav_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <sched.h>

namespace {

// The slot, written by err_write and read by err_read; seq is odd while a
// write is under way.
struct tav_error_slot {
    uint64_t seq;
    uint64_t words[TAV_ERROR_SIZE / sizeof(uint64_t)];  // the text, up to its NUL
};
static_assert(TAV_ERROR_SIZE % sizeof(uint64_t) == 0);

tav_error_slot g_err;

}  // namespace

// ---- the error slot ------------------------------------------------------------
//
// A sequence lock: a writer marks seq odd, stores the text word by word and
// marks seq even again; a reader copies the words and keeps the copy only if
// seq was even and unchanged across it.  Every word is an atomic access, the
// text stores with release and the copy loads with acquire, so a reader that
// saw any word of a newer write also sees that write's odd mark when it reads
// seq again.  No fences: ThreadSanitizer follows acquire and release, not
// fences.  Writers mark seq with a compare-and-swap, so two never interleave.
namespace {

thread_local char *t_fail_sink;  // see tav_fail_sink: NULL is the slot


pthread_once_t g_err_once = PTHREAD_ONCE_INIT;

// In a child forked while another thread of the parent was writing the slot:
// that write will never end here, so it is dropped and the slot left empty.
// Plain stores only (the child of a threaded host may call nothing else yet).
void err_after_fork() {
    const uint64_t seq = __atomic_load_n(&g_err.seq, __ATOMIC_RELAXED);
    if (!(seq & 1)) return;
    __atomic_store_n(&g_err.words[0], uint64_t{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&g_err.seq, seq + 1, __ATOMIC_RELEASE);
}

void err_register_fork_handler() { pthread_atfork(nullptr, nullptr, err_after_fork); }

// Waits a little while a write is under way: a write is a copy of at most 512
// bytes, but its thread may have lost the processor.
void err_backoff(int spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        return;
    }
    sched_yield();  // always succeeds on Linux: outside the seam
}

// Marks a write under way (seq odd) once no other is.  Returns the odd seq.
// The fork handler is in place before the first mark, since only a mark can
// leave the slot odd in a child.
uint64_t err_begin_write() {
    pthread_once(&g_err_once, err_register_fork_handler);
    uint64_t seq = __atomic_load_n(&g_err.seq, __ATOMIC_RELAXED);
    for (int spins = 0;; ++spins) {
        if (seq & 1) {
            err_backoff(spins);
            seq = __atomic_load_n(&g_err.seq, __ATOMIC_RELAXED);
        } else if (__atomic_compare_exchange_n(&g_err.seq, &seq, seq + 1, true, __ATOMIC_ACQUIRE,
                                               __ATOMIC_RELAXED)) {
            return seq + 1;
        }
    }
}

// Publishes text as the slot's text.  text holds TAV_ERROR_SIZE bytes, or at
// least up to the end of the 8-byte word that holds its NUL, with zero bytes
// after the NUL.  Only the words up to that one are stored.
void err_write(const char *text) {
    const uint64_t mine = err_begin_write();
    for (size_t i = 0; i < std::size(g_err.words); ++i) {
        uint64_t word;
        std::memcpy(&word, text + i * sizeof word, sizeof word);
        __atomic_store_n(&g_err.words[i], word, __ATOMIC_RELEASE);
        if (std::memchr(text + i * sizeof word, '\0', sizeof word)) break;
    }
    __atomic_store_n(&g_err.seq, mine + 1, __ATOMIC_RELEASE);
}

// Copies the words of the slot up to the one that holds the NUL into out
// (TAV_ERROR_SIZE bytes); the copy may be torn, the caller checks seq.
void err_copy_words(char *out) {
    for (size_t i = 0; i < std::size(g_err.words); ++i) {
        const uint64_t word = __atomic_load_n(&g_err.words[i], __ATOMIC_ACQUIRE);
        std::memcpy(out + i * sizeof word, &word, sizeof word);
        if (std::memchr(out + i * sizeof word, '\0', sizeof word)) return;
    }
    out[TAV_ERROR_SIZE - 1] = '\0';
}

constexpr int kOptimisticReads = 8;

// Copies the slot's text whole into out (TAV_ERROR_SIZE bytes).  A copy is
// kept when no write was under way before it and none began during it.  A
// reader that keeps losing to a stream of writes then marks a write itself,
// leaving the text as it is, and copies under that mark: so every read ends.
void err_read(char *out) {
    for (int tries = 0; tries < kOptimisticReads; ++tries) {
        const uint64_t before = __atomic_load_n(&g_err.seq, __ATOMIC_ACQUIRE);
        if (before & 1) {
            err_backoff(tries);
            continue;
        }
        err_copy_words(out);
        if (__atomic_load_n(&g_err.seq, __ATOMIC_RELAXED) == before) return;
    }
    const uint64_t mine = err_begin_write();
    err_copy_words(out);
    __atomic_store_n(&g_err.seq, mine + 1, __ATOMIC_RELEASE);
}

}  // namespace


extern "C" {

void tav_error_store(const char *text) { err_write(text); }

void tav_error_load(char *out) { err_read(out); }

char *tav_fail_sink(char *reason) {
    char *prev = t_fail_sink;
    t_fail_sink = reason;
    return prev;
}

void tav_fail(const char *format, ...) {
    // Zero bytes after the text, as err_write wants them.
    char text[TAV_ERROR_SIZE] = "";
    va_list ap;
    va_start(ap, format);
    tav_vformat_reason(text, t_fail_sink ? TAV_REASON_SIZE : sizeof text, format, ap);
    va_end(ap);
    if (t_fail_sink) {
        std::memcpy(t_fail_sink, text, TAV_REASON_SIZE);
        return;
    }
    err_write(text);
}

}  // extern "C"
