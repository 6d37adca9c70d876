/*
 * v4l2_memcpy: the least a capture thread can do with a frame, measured on a real V4L2 stream.
 *
 *   v4l2_memcpy [-d DEV]... [-s WxH] [-f YUYV|NV12] [-r FPS] [-n FRAMES] [-w WARMUP]
 *               [-b BUFFERS] [-t POLL_MS] [-m copy|none|alloc|handoff]
 *
 * One thread per device streams through BUFFERS mmap buffers, blocks in poll (POLL_MS at most per
 * wait, 3000 by default), dequeues each filled buffer and, in the default mode "copy", copies the
 * image once into memory that was touched at start and stays mapped, then queues the buffer again.
 * The other modes take the steps of other designs apart:
 *   none     only dequeues and queues: the floor of raw streaming;
 *   alloc    copies into a fresh malloc'd block per frame and frees the previous one itself;
 *   handoff  copies into a fresh block per frame and leaves it in a one-frame slot, replacing (and
 *            freeing) any frame still there; a reader thread takes the slot every 2 ms and frees
 *            the frame it held before: frames are freed on another thread than the one that made
 *            them, the way a library that hands out a frame per capture works.
 *
 * After WARMUP frames the threads meet at a barrier (so that with several devices all streams are
 * live during the measurement) and each then counts FRAMES more. Each capture thread's CPU time
 * and wake-ups come from /proc/thread-self/schedstat (run time; number of times it was scheduled)
 * and its minor faults from getrusage(RUSAGE_THREAD). One JSON line per device goes to stdout, with
 * the window's CLOCK_MONOTONIC bounds so that a profile can be cut to it.
 *
 * Everything the kernel hands back (buffer count, index, length, bytesused) is checked before it
 * is used to touch memory.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#define MAX_DEVICES 16
#define MAX_BUFFERS 32
/* Larger than any frame vivid makes (4K RGB32 is 33 MB): a bigger length is a confused driver. */
#define MAX_BUFFER_BYTES (256u * 1024u * 1024u)
/* 4K streams at 2 fps and TCG is slow, but a stream silent this long is broken. */
#define MAX_SILENT_MS 15000
#define READER_PERIOD_NS 2000000

enum mode { MODE_COPY, MODE_NONE, MODE_ALLOC, MODE_HANDOFF };

struct options {
    const char* devices[MAX_DEVICES];
    int ndev;
    uint32_t width, height, fourcc, fps, buffers;
    int poll_ms;
    long frames, warmup;
    enum mode mode;
};

struct result {
    int ok;
    char error[160];
    uint64_t cpu_ns, wall_ns, t0_ns, t1_ns;
    long minflt, frames, dropped, wakeups, taken;
    pid_t tid;
    uint32_t width, height;
    size_t image_bytes;
};

struct worker {
    const struct options* opt;
    const char* path;
    pthread_barrier_t* barrier;
    struct result res;
};

static const char* mode_name(enum mode m) {
    switch (m) {
        case MODE_COPY: return "copy";
        case MODE_NONE: return "none";
        case MODE_ALLOC: return "alloc";
        case MODE_HANDOFF: return "handoff";
    }
    return "?";
}

/* 0 on success, else -errno. */
static int xioctl(int fd, unsigned long req, void* arg) {
    int r;
    do r = ioctl(fd, req, arg);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Run time and the number of times the thread was put on a CPU: the same counters the library's
 * benchmarks read for its capture thread. */
static void thread_sched(uint64_t* cpu_ns, long* runs) {
    unsigned long long ns = 0, wait = 0, n = 0;
    FILE* f = fopen("/proc/thread-self/schedstat", "r");
    if (f) {
        if (fscanf(f, "%llu %llu %llu", &ns, &wait, &n) != 3) ns = n = 0;
        fclose(f);
    }
    *cpu_ns = ns;
    *runs = (long)n;
}

static long thread_minflt(void) {
    struct rusage ru;
    return getrusage(RUSAGE_THREAD, &ru) == 0 ? ru.ru_minflt : 0;
}

struct stream {
    int fd;
    uint32_t nbuf;
    void* start[MAX_BUFFERS];
    size_t length[MAX_BUFFERS];
    int streaming;
};

static void stream_close(struct stream* s) {
    if (s->fd >= 0 && s->streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        (void)xioctl(s->fd, VIDIOC_STREAMOFF, &type);
    }
    for (uint32_t i = 0; i < s->nbuf; i++)
        if (s->start[i] && s->start[i] != MAP_FAILED) munmap(s->start[i], s->length[i]);
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    s->nbuf = 0;
    s->streaming = 0;
}

#define FAIL(...)                                                 \
    do {                                                          \
        snprintf(w->res.error, sizeof w->res.error, __VA_ARGS__); \
        return -1;                                                \
    } while (0)

static int stream_open(struct worker* w, struct stream* s) {
    const struct options* o = w->opt;
    s->fd = open(w->path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0) FAIL("open: %s", strerror(errno));

    struct v4l2_format fmt;
    memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = o->width;
    fmt.fmt.pix.height = o->height;
    fmt.fmt.pix.pixelformat = o->fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    int r = xioctl(s->fd, VIDIOC_S_FMT, &fmt);
    if (r) FAIL("S_FMT: %s", strerror(-r));
    if (fmt.fmt.pix.pixelformat != o->fourcc) FAIL("S_FMT: driver chose another pixel format");
    w->res.width = fmt.fmt.pix.width;
    w->res.height = fmt.fmt.pix.height;
    size_t area = (size_t)w->res.width * w->res.height;
    w->res.image_bytes = o->fourcc == V4L2_PIX_FMT_NV12 ? area + area / 2 : area * 2;

    /* A driver that keeps another rate still streams; the rate is reported by the frames. */
    struct v4l2_streamparm parm;
    memset(&parm, 0, sizeof parm);
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = o->fps;
    (void)xioctl(s->fd, VIDIOC_S_PARM, &parm);

    struct v4l2_requestbuffers req;
    memset(&req, 0, sizeof req);
    req.count = o->buffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    r = xioctl(s->fd, VIDIOC_REQBUFS, &req);
    if (r) FAIL("REQBUFS: %s", strerror(-r));
    if (req.count < 1 || req.count > MAX_BUFFERS) FAIL("REQBUFS granted %u buffers", req.count);
    s->nbuf = req.count;

    for (uint32_t i = 0; i < s->nbuf; i++) {
        struct v4l2_buffer b;
        memset(&b, 0, sizeof b);
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        r = xioctl(s->fd, VIDIOC_QUERYBUF, &b);
        if (r) FAIL("QUERYBUF %u: %s", i, strerror(-r));
        if (b.length == 0 || b.length > MAX_BUFFER_BYTES)
            FAIL("QUERYBUF %u: length %u", i, b.length);
        s->length[i] = b.length;
        s->start[i] = mmap(NULL, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, b.m.offset);
        if (s->start[i] == MAP_FAILED) FAIL("mmap %u: %s", i, strerror(errno));
    }
    for (uint32_t i = 0; i < s->nbuf; i++) {
        struct v4l2_buffer b;
        memset(&b, 0, sizeof b);
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        r = xioctl(s->fd, VIDIOC_QBUF, &b);
        if (r) FAIL("QBUF %u: %s", i, strerror(-r));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r = xioctl(s->fd, VIDIOC_STREAMON, &type);
    if (r) FAIL("STREAMON: %s", strerror(-r));
    s->streaming = 1;
    return 0;
}

/* What becomes of each image. */
struct sink {
    enum mode mode;
    size_t bytes;
    uint8_t* fixed; /* copy: touched once, reused for every frame */
    uint8_t* held;  /* alloc: the previous frame, freed when the next one is made */
    /* handoff: the one-frame slot, and the reader that empties it */
    pthread_mutex_t lock;
    uint8_t* slot;
    int stop, reader_started;
    long taken;
    pthread_t reader;
};

static void* reader_main(void* arg) {
    struct sink* k = arg;
    uint8_t* mine = NULL;
    const struct timespec period = {0, READER_PERIOD_NS};
    for (;;) {
        pthread_mutex_lock(&k->lock);
        uint8_t* got = k->slot;
        k->slot = NULL;
        int stop = k->stop;
        if (got) k->taken++;
        pthread_mutex_unlock(&k->lock);
        if (got) {
            free(mine); /* the frame it held until a newer one came */
            mine = got;
        }
        if (stop) break;
        nanosleep(&period, NULL);
    }
    free(mine);
    return NULL;
}

static int sink_init(struct sink* k, enum mode mode, size_t bytes) {
    memset(k, 0, sizeof *k);
    k->mode = mode;
    k->bytes = bytes;
    if (mode == MODE_COPY) {
        k->fixed = malloc(bytes);
        if (!k->fixed) return -1;
        memset(k->fixed, 1, bytes);
    } else if (mode == MODE_HANDOFF) {
        if (pthread_mutex_init(&k->lock, NULL) != 0) return -1;
        if (pthread_create(&k->reader, NULL, reader_main, k) != 0) {
            pthread_mutex_destroy(&k->lock);
            return -1;
        }
        k->reader_started = 1;
    }
    return 0;
}

static void sink_release(struct sink* k) {
    if (k->reader_started) {
        pthread_mutex_lock(&k->lock);
        k->stop = 1;
        pthread_mutex_unlock(&k->lock);
        pthread_join(k->reader, NULL);
        pthread_mutex_destroy(&k->lock);
        k->reader_started = 0;
    }
    free(k->slot);
    free(k->fixed);
    free(k->held);
    k->slot = k->fixed = k->held = NULL;
}

static long sink_taken(struct sink* k) {
    if (!k->reader_started) return 0;
    pthread_mutex_lock(&k->lock);
    long n = k->taken;
    pthread_mutex_unlock(&k->lock);
    return n;
}

static int sink_take(struct sink* k, const void* src, size_t n) {
    if (k->mode == MODE_COPY) {
        memcpy(k->fixed, src, n);
        __asm__ volatile("" : : "r"(k->fixed) : "memory");
    } else if (k->mode == MODE_ALLOC || k->mode == MODE_HANDOFF) {
        uint8_t* frame = malloc(n);
        if (!frame) return -1;
        memcpy(frame, src, n);
        __asm__ volatile("" : : "r"(frame) : "memory");
        if (k->mode == MODE_ALLOC) {
            free(k->held);
            k->held = frame;
        } else {
            pthread_mutex_lock(&k->lock);
            uint8_t* replaced = k->slot;
            k->slot = frame;
            pthread_mutex_unlock(&k->lock);
            free(replaced); /* a frame nobody took */
        }
    }
    return 0;
}

/* Waits for and handles one frame: 1 done, 0 no frame yet, -1 fatal. */
static int one_frame(struct worker* w, struct stream* s, struct sink* k, uint32_t* last_seq,
                     int* have_seq, long* silent_ms) {
    struct pollfd p = {.fd = s->fd, .events = POLLIN};
    int r = poll(&p, 1, w->opt->poll_ms);
    if (r < 0) {
        if (errno == EINTR) return 0;
        FAIL("poll: %s", strerror(errno));
    }
    if (r == 0) {
        *silent_ms += w->opt->poll_ms;
        if (*silent_ms >= MAX_SILENT_MS) FAIL("no frame for %ld ms", *silent_ms);
        return 0;
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) FAIL("stream failed (revents 0x%x)", p.revents);

    struct v4l2_buffer b;
    memset(&b, 0, sizeof b);
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    r = xioctl(s->fd, VIDIOC_DQBUF, &b);
    if (r == -EAGAIN) return 0;
    if (r) FAIL("DQBUF: %s", strerror(-r));
    *silent_ms = 0;
    if (b.index >= s->nbuf || b.bytesused > s->length[b.index]) {
        (void)xioctl(s->fd, VIDIOC_QBUF, &b);
        FAIL("DQBUF: index %u bytesused %u out of range", b.index, b.bytesused);
    }
    if (*have_seq && b.sequence > *last_seq + 1)
        w->res.dropped += (long)(b.sequence - *last_seq - 1);
    *last_seq = b.sequence;
    *have_seq = 1;

    int failed = 0;
    if (b.bytesused >= w->res.image_bytes)
        failed = sink_take(k, s->start[b.index], w->res.image_bytes);
    r = xioctl(s->fd, VIDIOC_QBUF, &b);
    if (failed) FAIL("out of memory");
    if (r) FAIL("QBUF: %s", strerror(-r));
    return 1;
}

static int run_frames(struct worker* w, struct stream* s, struct sink* k, long count,
                      uint32_t* last_seq, int* have_seq) {
    long silent_ms = 0;
    for (long done = 0; done < count;) {
        int r = one_frame(w, s, k, last_seq, have_seq, &silent_ms);
        if (r < 0) return -1;
        done += r;
    }
    return 0;
}

static void* worker_main(void* arg) {
    struct worker* w = arg;
    struct stream s = {.fd = -1};
    struct sink k;
    uint32_t last_seq = 0;
    int have_seq = 0;

    w->res.tid = gettid();
    int ok = stream_open(w, &s) == 0;
    int sink_ok = ok && sink_init(&k, w->opt->mode, w->res.image_bytes) == 0;
    if (ok && !sink_ok) {
        snprintf(w->res.error, sizeof w->res.error, "cannot set up the %s sink",
                 mode_name(w->opt->mode));
        ok = 0;
    }
    if (ok) ok = run_frames(w, &s, &k, w->opt->warmup, &last_seq, &have_seq) == 0;
    /* Every thread reaches the barrier, failed or not, so that the others are not held. */
    pthread_barrier_wait(w->barrier);
    if (ok) {
        w->res.dropped = 0;
        uint64_t c0, c1;
        long n0, n1;
        thread_sched(&c0, &n0);
        const long f0 = thread_minflt();
        const long taken0 = sink_taken(&k);
        w->res.t0_ns = now_ns();
        ok = run_frames(w, &s, &k, w->opt->frames, &last_seq, &have_seq) == 0;
        w->res.t1_ns = now_ns();
        thread_sched(&c1, &n1);
        w->res.cpu_ns = c1 - c0;
        w->res.wakeups = n1 - n0;
        w->res.wall_ns = w->res.t1_ns - w->res.t0_ns;
        w->res.minflt = thread_minflt() - f0;
        w->res.frames = w->opt->frames;
        w->res.taken = sink_taken(&k) - taken0;
    }
    w->res.ok = ok;
    if (sink_ok) sink_release(&k);
    stream_close(&s);
    return NULL;
}

static int parse_args(int argc, char** argv, struct options* o) {
    *o = (struct options){.width = 640,
                          .height = 480,
                          .fourcc = V4L2_PIX_FMT_YUYV,
                          .fps = 25,
                          .buffers = 4,
                          .poll_ms = 3000,
                          .frames = 100,
                          .warmup = 5,
                          .mode = MODE_COPY};
    int c;
    while ((c = getopt(argc, argv, "d:s:f:r:n:w:b:t:m:")) != -1) {
        switch (c) {
            case 'd':
                if (o->ndev == MAX_DEVICES) return -1;
                o->devices[o->ndev++] = optarg;
                break;
            case 's':
                if (sscanf(optarg, "%ux%u", &o->width, &o->height) != 2) return -1;
                break;
            case 'f':
                if (!strcmp(optarg, "YUYV"))
                    o->fourcc = V4L2_PIX_FMT_YUYV;
                else if (!strcmp(optarg, "NV12"))
                    o->fourcc = V4L2_PIX_FMT_NV12;
                else
                    return -1;
                break;
            case 'r': o->fps = (uint32_t)strtoul(optarg, NULL, 10); break;
            case 'n': o->frames = strtol(optarg, NULL, 10); break;
            case 'w': o->warmup = strtol(optarg, NULL, 10); break;
            case 'b': o->buffers = (uint32_t)strtoul(optarg, NULL, 10); break;
            case 't': o->poll_ms = (int)strtol(optarg, NULL, 10); break;
            case 'm':
                if (!strcmp(optarg, "copy"))
                    o->mode = MODE_COPY;
                else if (!strcmp(optarg, "none"))
                    o->mode = MODE_NONE;
                else if (!strcmp(optarg, "alloc"))
                    o->mode = MODE_ALLOC;
                else if (!strcmp(optarg, "handoff"))
                    o->mode = MODE_HANDOFF;
                else
                    return -1;
                break;
            default: return -1;
        }
    }
    if (o->ndev == 0) o->devices[o->ndev++] = "/dev/video0";
    if (o->fps == 0 || o->frames < 1 || o->warmup < 0 || o->buffers < 1 ||
        o->buffers > MAX_BUFFERS || o->width == 0 || o->height == 0 || o->poll_ms < 1)
        return -1;
    return 0;
}

int main(int argc, char** argv) {
    struct options opt;
    if (parse_args(argc, argv, &opt) != 0) {
        fprintf(stderr,
                "usage: %s [-d DEV]... [-s WxH] [-f YUYV|NV12] [-r FPS] [-n FRAMES] "
                "[-w WARMUP] [-b BUFFERS] [-t POLL_MS] [-m copy|none|alloc|handoff]\n",
                argv[0]);
        return 2;
    }
    pthread_barrier_t barrier;
    if (pthread_barrier_init(&barrier, NULL, (unsigned)opt.ndev) != 0) return 1;
    struct worker workers[MAX_DEVICES];
    pthread_t threads[MAX_DEVICES];
    for (int i = 0; i < opt.ndev; i++) {
        workers[i] = (struct worker){.opt = &opt, .path = opt.devices[i], .barrier = &barrier};
        if (pthread_create(&threads[i], NULL, worker_main, &workers[i]) != 0) {
            /* The barrier counts every device: without its thread the rest would wait forever. */
            fprintf(stderr, "v4l2_memcpy: cannot start a thread\n");
            _exit(1);
        }
    }
    for (int i = 0; i < opt.ndev; i++) pthread_join(threads[i], NULL);
    pthread_barrier_destroy(&barrier);

    char fcc[5] = {(char)(opt.fourcc & 0xff), (char)((opt.fourcc >> 8) & 0xff),
                   (char)((opt.fourcc >> 16) & 0xff), (char)((opt.fourcc >> 24) & 0xff), 0};
    int status = 0;
    for (int i = 0; i < opt.ndev; i++) {
        const struct result* r = &workers[i].res;
        if (!r->ok) {
            printf("{\"dev\": \"%s\", \"ok\": false, \"error\": \"%s\"}\n", workers[i].path,
                   r->error);
            status = 1;
            continue;
        }
        printf(
            "{\"dev\": \"%s\", \"ok\": true, \"mode\": \"%s\", \"poll_ms\": %d, "
            "\"width\": %u, \"height\": %u, \"fourcc\": \"%s\", \"image_bytes\": %zu, "
            "\"frames\": %ld, \"cpu_ns\": %" PRIu64 ", \"wall_ns\": %" PRIu64
            ", \"t0_ns\": %" PRIu64 ", \"t1_ns\": %" PRIu64
            ", \"minflt\": %ld, "
            "\"wakeups\": %ld, \"dropped\": %ld, \"taken\": %ld, \"tid\": %d}\n",
            workers[i].path, mode_name(opt.mode), opt.poll_ms, r->width, r->height, fcc,
            r->image_bytes, r->frames, r->cpu_ns, r->wall_ns, r->t0_ns, r->t1_ns, r->minflt,
            r->wakeups, r->dropped, r->taken, (int)r->tid);
    }
    fflush(stdout);
    return status;
}
