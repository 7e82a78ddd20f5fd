// SPDX-License-Identifier: MIT
// The wait of an "any" hold's grace for a new process of its name.  Where the
// kernel sends this process its process events (the netlink connector: root
// in the initial namespaces), only the pids that an exec, a rename or a fork
// of the caller names are looked at, and a quiet system costs nothing; else
// /proc is walked at the watcher's cadence, reading command lines only of
// processes that are new or renamed since the walk before.  Used by the
// watcher thread alone (tav_proc_wait_kind aside).

#include "common/tav_fd.h"
#include "common/tav_sys.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The kinds of event, by the kernel's numbers: linux/cn_proc.h nests their
// enum in struct proc_event up to Linux 6.5's headers and not after, so no
// one spelling of the names builds against both.
constexpr uint32_t kEventNone = 0x00000000;
constexpr uint32_t kEventFork = 0x00000001;
constexpr uint32_t kEventExec = 0x00000002;
constexpr uint32_t kEventComm = 0x00000200;

constexpr int kAckWaitMs = 50;     // for the kernel's answer to the listen; it comes at once
constexpr int kBatch = 256;        // events handled per look; more keep the socket readable
constexpr int kSeenMax = 16384;    // processes a walk records; more are read in full each time
constexpr int kFullWalkEvery = 5;  // every this many walks, all command lines are read again

int g_fd = -1;                      // the connector socket, -1 without one
int g_proc_fd = -1;                 // /proc, open while the events are listened to
bool g_waiting;                     // a wait is under way
char g_name[TAV_NAME_SIZE];         // the name waited for
int g_match;                        // and how it is matched (TAV_MATCH_*)
std::atomic<int32_t> g_kind{TAV_PROC_WAIT_NONE};
tav_proc_seen *g_seen, *g_next;     // the last walk's processes and the next one's (kSeenMax each)
int g_seen_count;
int g_walks;                        // walks since the last full one
uint32_t g_seq;                     // of the listen messages sent

// Sends op (PROC_CN_MCAST_*) to the kernel's process connector.  socket,
// bind and send stay outside the seam: their failure only means the wait
// walks instead.
bool send_op(int fd, uint32_t op, uint32_t seq) {
    constexpr size_t kLen = NLMSG_LENGTH(sizeof(cn_msg) + sizeof op);
    alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof op)];
    std::memset(buf, 0, sizeof buf);
    nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf);
    h->nlmsg_len = kLen;
    h->nlmsg_type = NLMSG_DONE;
    cn_msg *cn = static_cast<cn_msg *>(NLMSG_DATA(h));
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->seq = seq;
    cn->len = sizeof op;
    std::memcpy(cn->data, &op, sizeof op);
    ssize_t n;
    do n = send(fd, buf, kLen, 0);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(kLen);
}

// Copies the process event of one datagram of n bytes into *ev.  Returns ev,
// or NULL when the datagram holds none.  Copied, not pointed at: the event
// lies 4 bytes past an 8-byte boundary in the datagram.
const proc_event *event_in(const char *buf, ssize_t n, proc_event *ev) {
    const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) || !NLMSG_OK(h, n)) return nullptr;
    const cn_msg *cn = static_cast<const cn_msg *>(NLMSG_DATA(h));
    if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC || cn->len < sizeof(proc_event)) return nullptr;
    std::memcpy(ev, cn->data, sizeof *ev);
    return ev;
}

// Receives one datagram without waiting; its length, or -1 with errno.
ssize_t recv_one(char *buf, size_t size) {
    ssize_t n;
    do n = tav_sys.recv(g_fd, buf, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n;
}

// Opens the socket and listens; true once the kernel has said yes to it.
// Outside the initial namespaces the kernel says nothing, and without
// CAP_NET_ADMIN it says no: both leave the wait to walks.
bool listen_events() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (fd < 0 || !tav_move_above_stdio(fd)) return false;
    sockaddr_nl addr;
    std::memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    const uint32_t seq = ++g_seq;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || !send_op(fd, PROC_CN_MCAST_LISTEN, seq)) {
        tav_safe_close(fd);
        return false;
    }
    g_fd = fd;
    alignas(nlmsghdr) char buf[1024];
    const int64_t until = tav_now_ms() + kAckWaitMs;
    for (;;) {
        const ssize_t n = recv_one(buf, sizeof buf);
        if (n < 0 && errno == EAGAIN) {
            const int64_t left = until - tav_now_ms();
            pollfd p = {g_fd, POLLIN, 0};
            if (left > 0 && tav_sys.poll(&p, 1, static_cast<int>(left)) > 0) continue;
            break;  // no answer: not the initial namespaces
        }
        if (n < 0) break;
        // Events may come first (other listeners'); the walk that follows
        // covers them.  The answer is the one with no event and ack 1: the
        // kernel gives it a sequence number of its own, not the listen's.
        proc_event copy;
        const proc_event *ev = event_in(buf, n, &copy);
        const cn_msg *cn = reinterpret_cast<const cn_msg *>(NLMSG_DATA(reinterpret_cast<const nlmsghdr *>(buf)));
        if (!ev || static_cast<uint32_t>(ev->what) != kEventNone || cn->ack != 1) continue;
        if (ev->event_data.ack.err == 0) return true;
        g_fd = tav_safe_close(g_fd);  // refused: not counted as a listener
        return false;
    }
    // The kernel counts listeners until told to ignore: a listen it took but
    // never answered is taken back too.
    send_op(g_fd, PROC_CN_MCAST_IGNORE, seq);
    g_fd = tav_safe_close(g_fd);
    return false;
}

// Stops listening and closes the socket.
void stop_events() {
    g_proc_fd = tav_safe_close(g_proc_fd);
    if (g_fd < 0) return;
    send_op(g_fd, PROC_CN_MCAST_IGNORE, ++g_seq);
    g_fd = tav_safe_close(g_fd);
}

// The pid that an event asks to look at, 0 for none: the process after an
// exec; one renamed to the name (its main thread: the comm of /proc/PID); a
// process forked by the caller, the one process of the name that walks pass
// over.  A fork of any other process of the name needs none: the walk at the
// start, or its own event, found that one already.
int candidate(const proc_event *ev, pid_t self) {
    switch (static_cast<uint32_t>(ev->what)) {
    case kEventExec:
        return ev->event_data.exec.process_tgid;
    case kEventComm: {
        const auto &c = ev->event_data.comm;
        const bool fits = std::strlen(g_name) < sizeof c.comm;
        return c.process_pid == c.process_tgid && fits && std::strncmp(c.comm, g_name, sizeof c.comm) == 0
                   ? c.process_tgid : 0;
    }
    case kEventFork: {
        const auto &f = ev->event_data.fork;
        return f.child_pid == f.child_tgid && f.parent_tgid == self ? f.child_tgid : 0;
    }
    default:
        return 0;
    }
}

// Handles the events that have come.  Returns the pid of a process of the
// name, or -1.  A full queue lost events: a walk stands in for them.  A
// socket that fails otherwise is given up for walks.
int next_by_events(int *busy) {
    const pid_t self = getpid();
    alignas(nlmsghdr) char buf[1024];
    for (int i = 0; i < kBatch; ++i) {
        const ssize_t n = recv_one(buf, sizeof buf);
        if (n < 0 && errno == EAGAIN) return -1;
        *busy = 1;
        if (n < 0 && errno == ENOBUFS) {
            const int pid = tav_proc_find(g_name, g_match);
            if (pid > 0) return pid;
            continue;
        }
        if (n < 0) {
            stop_events();
            g_kind.store(TAV_PROC_WAIT_WALKS, std::memory_order_relaxed);
            return tav_proc_find(g_name, g_match);
        }
        proc_event copy;
        const proc_event *ev = event_in(buf, n, &copy);
        const int pid = ev ? candidate(ev, self) : 0;
        if (pid > 0 && tav_proc_named(g_proc_fd, pid, g_name, g_match)) return pid;
    }
    return -1;
}

// One walk: command lines only where the last walk had no such process, and
// all of them every kFullWalkEvery walks, for a process that rewrote its
// arguments in place or exec'd the same program under another first argument.
int next_by_walk() {
    if (!g_seen && !g_next) {
        g_seen = static_cast<tav_proc_seen *>(std::calloc(kSeenMax, sizeof(tav_proc_seen)));
        g_next = static_cast<tav_proc_seen *>(std::calloc(kSeenMax, sizeof(tav_proc_seen)));
    }
    if (!g_seen || !g_next) return tav_proc_find(g_name, g_match);  // no memory: full walks
    const bool full = g_walks == 0 || g_walks >= kFullWalkEvery;
    g_walks = full ? 1 : g_walks + 1;
    int count = 0;
    const int pid =
        tav_proc_scan(g_name, full ? nullptr : g_seen, full ? 0 : g_seen_count, g_next, kSeenMax, &count, g_match);
    tav_proc_seen *const t = g_seen;
    g_seen = g_next;
    g_next = t;
    g_seen_count = count;
    return pid;
}

}  // namespace

extern "C" {

int tav_proc_wait_begin(const char *name, int match) {
    tav_proc_wait_end();
    if (!name || !name[0] || (match != TAV_MATCH_NAME && match != TAV_MATCH_ARGS)) return -1;
    std::snprintf(g_name, sizeof g_name, "%s", name);
    g_match = match;
    g_waiting = true;
    g_walks = 0;
    g_seen_count = 0;
    const bool events = listen_events();
    if (events) g_proc_fd = tav_proc_open();  // -1: each look opens its own
    g_kind.store(events ? TAV_PROC_WAIT_EVENTS : TAV_PROC_WAIT_WALKS, std::memory_order_relaxed);
    // Listening first, then the walk: a process started in between has its
    // event queued.
    return events ? tav_proc_find(g_name, g_match) : next_by_walk();
}

int tav_proc_wait_next(int *busy) {
    int handled = 0;
    const int pid = !g_waiting ? -1 : g_fd >= 0 ? next_by_events(&handled) : next_by_walk();
    if (busy) *busy = handled;
    return pid;
}

int tav_proc_wait_fd(void) { return g_waiting ? g_fd : -1; }

int tav_proc_wait_kind(void) { return g_kind.load(std::memory_order_relaxed); }

void tav_proc_wait_end(void) {
    stop_events();
    std::free(g_seen);
    std::free(g_next);
    g_seen = g_next = nullptr;
    g_seen_count = 0;
    g_waiting = false;
    g_kind.store(TAV_PROC_WAIT_NONE, std::memory_order_relaxed);
}

void tav_proc_wait_forget(void) {
    // No ignore sent: the socket stays the parent's, which still listens.
    // The tables are left for the next wait's end to free.
    g_fd = tav_safe_close(g_fd);
    g_proc_fd = tav_safe_close(g_proc_fd);
    g_waiting = false;
    g_kind.store(TAV_PROC_WAIT_NONE, std::memory_order_relaxed);
}

}  // extern "C"
