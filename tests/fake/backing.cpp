// Descriptor backings.
//
// Every open of a node returns a real descriptor whose readiness the kernel itself computes, so
// callers poll/select it as any descriptor (poll and ppoll only take back the POLLIN a dead one's
// socket adds). Which object stands behind the number changes with the stream's state (the
// number never does; dup3 swaps the object):
//   idle    the write end of a pipe whose reader is gone: poll reports POLLERR alone, which is
//           what vb2 reports for a queue that is not streaming;
//   stream  one end S of a unix socket pair; the fake keeps the other end P and keeps exactly one
//           byte readable on S while a filled buffer waits for DQBUF, none otherwise;
//   dead    a unix socket whose peer closed with unread data (sk_err = ECONNRESET, both
//           directions shut) and with an out-of-band byte pending: the socket reports
//           POLLIN|POLLERR|POLLHUP and POLLPRI, and poll()/ppoll() drop the POLLIN (poll_hook),
//           so poll sees POLLPRI|POLLERR|POLLHUP and select readable and exceptional, as the
//           real kernel reports an unregistered node.
// Leaving "stream" closes P first, so a thread blocked in poll() on S wakes (POLLERR|POLLHUP),
// as vb2 wakes its pollers at STREAMOFF and at unplug.
#include "backing.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fv {
namespace {

// The fake's own descriptors are made with the system calls themselves, as close_quiet closes
// them: a sanitizer that tracks descriptors (ThreadSanitizer's table of pipes and sockets) must
// not see one made that it never sees closed, or it keeps a stale entry for the number and
// reports a race when another thread of the program gets that number next.
int raw_pipe2(int p[2], int flags) { return static_cast<int>(syscall(SYS_pipe2, p, flags)); }
int raw_socketpair(int sv[2]) {
    return static_cast<int>(syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
}
int raw_dup3(int from, int to, int flags) {
    return static_cast<int>(syscall(SYS_dup3, from, to, flags));
}

int make_dead_socket() {
    int sv[2];
    if (raw_socketpair(sv) != 0) return -1;
    char c = 'x';
    // Unread data in the peer makes its close set ECONNRESET on sv[1] (POLLERR); the OOB byte
    // gives POLLPRI, which select reports as exceptional.
    (void)send(sv[1], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)send(sv[0], &c, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
    close_quiet(sv[0]);
    return sv[1];
}

// Puts `fresh` behind d.fd, keeping the caller's close-on-exec and O_NONBLOCK choices.
void swap_backing(Desc& d, int fresh) {
    if (fresh < 0) return;
    int fdflags = fcntl(d.fd, F_GETFD);
    int flflags = fcntl(d.fd, F_GETFL);
    if (flflags >= 0 && (flflags & O_NONBLOCK))
        fcntl(fresh, F_SETFL, fcntl(fresh, F_GETFL) | O_NONBLOCK);
    int cloexec = (fdflags >= 0 && (fdflags & FD_CLOEXEC)) ? O_CLOEXEC : 0;
    int r;
    do r = raw_dup3(fresh, d.fd, cloexec);
    while (r < 0 && (errno == EINTR || errno == EBUSY));
    close_quiet(fresh);
}

}  // namespace

void close_quiet(int fd) {
    if (fd >= 0) {
        int e = errno;
        real().close(fd);
        errno = e;
    }
}

int make_idle(int flags) {
    int p[2];
    if (raw_pipe2(p, flags) != 0) return -1;
    close_quiet(p[0]);
    return p[1];
}

// Closing P wakes every poller of S; with `oob` S becomes the dead backing in place.
void kill_stream(Desc& d, bool oob) {
    if (d.peer < 0) return;
    if (oob) {
        char c = '!';
        (void)send(d.peer, &c, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close_quiet(d.peer);
    d.peer = -1;
    d.token = false;
}

void to_idle(Desc& d) {
    if (d.backing != Backing::Stream) return;
    kill_stream(d, false);
    swap_backing(d, make_idle(O_CLOEXEC));
    d.backing = Backing::Idle;
}

void to_dead(Desc& d) {
    // Before the backing changes: a poller woken by that change already finds the mark.
    mark_dead_fd(d.fd, true);
    if (d.backing == Backing::Stream)
        kill_stream(d, true);
    else if (d.backing == Backing::Idle)
        swap_backing(d, make_dead_socket());
    d.backing = Backing::Dead;
    d.dead = true;
    d.draining = false;
}

int to_stream(Desc& d) {
    int sv[2];
    if (raw_socketpair(sv) != 0) return -errno;
    char c = 'x';
    // Kept unread in P so that closing P later sets ECONNRESET (POLLERR) on S.
    if (send(sv[0], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        int e = errno;
        close_quiet(sv[0]);
        close_quiet(sv[1]);
        return -e;
    }
    swap_backing(d, sv[0]);
    d.peer = sv[1];
    d.token = false;
    d.backing = Backing::Stream;
    return 0;
}

void set_readable(Desc& d, bool on) {
    if (d.backing != Backing::Stream || d.token == on) return;
    char c = 'b';
    if (on) {
        if (send(d.peer, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) d.token = true;
    } else {
        if (recv(d.fd, &c, 1, MSG_DONTWAIT) == 1) d.token = false;
    }
}

}  // namespace fv
