/*
 * v4l2_probe: asks a real V4L2 capture driver the questions our fake device has to answer the
 * same way, and prints what the kernel said, one fact per line.
 *
 *   v4l2_probe [-d DEV] [-n FRAMES] [-u DRIVER_DIR/DEVICE] [facts|stream|all]
 *
 * facts   format negotiation, REQBUFS grants, S_PARM edge cases, frame size/interval enumeration.
 * stream  YUYV 640x480 over 4 mmap buffers; with -u (e.g. /sys/bus/platform/drivers/vivid/vivid.0)
 *         the device is unbound from its driver while streaming and bound again, and each poll,
 *         DQBUF, QBUF and inotify event around that is printed.
 *
 * Every value the kernel hands back (buffer index, length, offset, bytesused) is checked before
 * it is used to touch memory: a driver bug must show up as a printed fact, not a crash here.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Runs the facts pass, the streaming pass or both against one device node, and each pass opens its
   own descriptor and releases it before returning. Ioctls go through xioctl, which turns a failure
   into a negative errno that ename prints by name, so a refused call becomes a fact in the output
   and seldom ends the run. The streaming pass keeps its descriptors, mappings and time origin in
   one struct stream: start_stream fills it, the frame loop and watch_after pass buffers back and
   forth with the driver, and stream_release frees whatever is still held. For an unplug, a forked
   child writes to sysfs while the parent polls, and the child must be reaped before the results
   are judged. */
#define MAX_BUFFERS 32
/* Larger than any frame vivid makes (4K RGB32 is 33 MB); a bigger length means a confused driver. */
#define MAX_BUFFER_BYTES (256u * 1024u * 1024u)

/* Takes a positive errno, so callers negate what xioctl returned. Zero prints as "0", and a number
   the C library has no name for prints as "E?" because strerrorname_np then returns NULL. */
static const char *ename(int e)
{
	const char *n = e ? strerrorname_np(e) : "0";
	return n ? n : "E?";
}

/* 0 on success, else -errno; EINTR is retried because a child's SIGCHLD may land mid-ioctl. */
static int xioctl(int fd, unsigned long req, void *arg)
{
	int r;
	do
		r = ioctl(fd, req, arg);
	while (r < 0 && errno == EINTR);
	/* The error is captured in the return value, so a later printf or ioctl that changes errno
	   cannot alter what gets reported. Positive ioctl results are folded into 0. */
	return r < 0 ? -errno : 0;
}

/* Monotonic time in milliseconds, unaffected by changes to the wall clock; 2 s and 500000000 ns
   give 2500.0. Only differences between two calls mean anything. */
static double now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Unpacks the code from its lowest byte up: 0x56595559 gives 0x59, 0x55, 0x59, 0x56, which is
   "YUYV". Bytes outside printable ASCII become '?', so a strange code cannot upset the output. The
   caller's array also has to hold the final NUL. */
static const char *fourcc(uint32_t f, char out[5])
{
	for (int i = 0; i < 4; i++) {
		char c = (char)((f >> (8 * i)) & 0xff);
		out[i] = (c >= 32 && c < 127) ? c : '?';
	}
	out[4] = 0;
	return out;
}

static const char *revents_str(short r, char *buf, size_t len)
{
	static const struct { short bit; const char *name; } bits[] = {
		{ POLLIN, "IN" }, { POLLPRI, "PRI" }, { POLLOUT, "OUT" }, { POLLERR, "ERR" },
		{ POLLHUP, "HUP" }, { POLLNVAL, "NVAL" }, { POLLRDNORM, "RDNORM" },
	};
	size_t used = 0;
	buf[0] = 0;
	for (size_t i = 0; i < sizeof bits / sizeof bits[0]; i++) {
		if (r & bits[i].bit) {
			int n = snprintf(buf + used, len - used, "%s%s", used ? "|" : "", bits[i].name);
			/* snprintf returns the length it wanted to write, so a value of len - used or more
			   means the name was cut. Stopping here keeps used below len; otherwise the next len -
			   used would wrap around to a huge size. */
			if (n < 0 || (size_t)n >= len - used)
				break;
			used += (size_t)n;
		}
	}
	if (!used)
		snprintf(buf, len, "0");
	return buf;
}

static const char *inotify_mask_str(uint32_t m, char *buf, size_t len)
{
	/* The raw mask comes first, so bits without a name here still show up in the hex value. */
	snprintf(buf, len, "0x%x%s%s%s%s", m, (m & IN_CREATE) ? " IN_CREATE" : "",
		 (m & IN_DELETE) ? " IN_DELETE" : "", (m & IN_ISDIR) ? " IN_ISDIR" : "",
		 (m & IN_IGNORED) ? " IN_IGNORED" : "");
	return buf;
}

/* ------------------------------------------------------------------ facts */

static void print_fmt(const char *what, int r, const struct v4l2_format *f)
{
	char cc[5];
	if (r < 0) {
		printf("%s: %s\n", what, ename(-r));
		return;
	}
	printf("%s: -> %ux%u %s bytesperline=%u sizeimage=%u field=%u colorspace=%u\n", what,
	       f->fmt.pix.width, f->fmt.pix.height, fourcc(f->fmt.pix.pixelformat, cc),
	       f->fmt.pix.bytesperline, f->fmt.pix.sizeimage, f->fmt.pix.field,
	       f->fmt.pix.colorspace);
}

static void print_parm(int fd, const char *what)
{
	struct v4l2_streamparm p = { .type = V4L2_BUF_TYPE_VIDEO_CAPTURE };
	int r = xioctl(fd, VIDIOC_G_PARM, &p);
	printf("%s: %s -> timeperframe %u/%u\n", what, ename(-r),
	       p.parm.capture.timeperframe.numerator, p.parm.capture.timeperframe.denominator);
}

/* The structure is both request and answer: the driver may change the size, format and line length
   and still report success. Callers must read the result from f and not assume they got what they
   asked for. */
static int set_fmt(int fd, uint32_t w, uint32_t h, uint32_t pixfmt, struct v4l2_format *f)
{
	memset(f, 0, sizeof *f);
	f->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	f->fmt.pix.width = w;
	f->fmt.pix.height = h;
	f->fmt.pix.pixelformat = pixfmt;
	f->fmt.pix.field = V4L2_FIELD_ANY;
	return xioctl(fd, VIDIOC_S_FMT, f);
}

/* The driver may grant a different count from the one asked for, so granted is what bounds later
   indexes. It is written on failure too, so check the return value first. A count of 0 frees the
   buffers. */
static int request_buffers(int fd, uint32_t count, uint32_t *granted)
{
	struct v4l2_requestbuffers rb = { .count = count, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE,
					  .memory = V4L2_MEMORY_MMAP };
	int r = xioctl(fd, VIDIOC_REQBUFS, &rb);
	*granted = rb.count;
	return r;
}

static const char *frmsize_type(uint32_t t)
{
	switch (t) {
	case V4L2_FRMSIZE_TYPE_DISCRETE: return "DISCRETE";
	case V4L2_FRMSIZE_TYPE_CONTINUOUS: return "CONTINUOUS";
	case V4L2_FRMSIZE_TYPE_STEPWISE: return "STEPWISE";
	default: return "UNKNOWN";
	}
}

static void enum_sizes(int fd, const char *input_name)
{
	/* The first answer only tells which kind of list this is. A stepwise or continuous driver
	   describes its whole range in that one record, while a discrete list is then read again from
	   index 0. */
	struct v4l2_frmsizeenum fs = { .index = 0, .pixel_format = V4L2_PIX_FMT_YUYV };
	int r = xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs);
	if (r < 0) {
		printf("framesizes YUYV on '%s': %s\n", input_name, ename(-r));
		return;
	}
	printf("framesizes YUYV on '%s': type=%s", input_name, frmsize_type(fs.type));
	if (fs.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
		printf(" %ux%u..%ux%u step %ux%u\n", fs.stepwise.min_width, fs.stepwise.min_height,
		       fs.stepwise.max_width, fs.stepwise.max_height, fs.stepwise.step_width,
		       fs.stepwise.step_height);
		return;
	}
	/* The index doubles as the count: if the query for index 3 fails, indexes 0 to 2 were printed
	   and the line says 3 sizes. The limit of 1000 ends the loop even if the driver never reports
	   an end. */
	for (fs.index = 0; fs.index < 1000; fs.index++) {
		if ((r = xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs)) < 0)
			break;
		printf(" %ux%u", fs.discrete.width, fs.discrete.height);
	}
	printf(" (%u sizes, then %s)\n", fs.index, ename(-r));
}

static void enum_intervals(int fd, uint32_t w, uint32_t h)
{
	struct v4l2_frmivalenum fi = { .pixel_format = V4L2_PIX_FMT_YUYV, .width = w, .height = h };
	int r = 0;
	printf("frameintervals YUYV %ux%u:", w, h);
	for (fi.index = 0; fi.index < 1000; fi.index++) {
		if ((r = xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &fi)) < 0)
			break;
		if (fi.type == V4L2_FRMIVAL_TYPE_DISCRETE)
			printf(" %u/%u", fi.discrete.numerator, fi.discrete.denominator);
		else
			printf(" type=%u", fi.type);
	}
	printf(" (%u intervals, then %s)\n", fi.index, ename(-r));
	/* One more query with a width one pixel off, such as 641 for 640, shows how the driver answers
	   for a size that was not asked about above. */
	fi.index = 0;
	fi.width = w + 1;
	r = xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &fi);
	printf("frameintervals YUYV %ux%u (not a listed size): %s\n", w + 1, h, ename(-r));
}

static void s_parm(int fd, uint32_t num, uint32_t den)
{
	struct v4l2_streamparm p = { .type = V4L2_BUF_TYPE_VIDEO_CAPTURE };
	/* From a known slow rate, so that "left as it was" and "made the fastest" look different. */
	p.parm.capture.timeperframe.numerator = 1;
	p.parm.capture.timeperframe.denominator = 5;
	xioctl(fd, VIDIOC_S_PARM, &p);
	/* Clears what the driver wrote back for the first request, so the second carries nothing but
	   the fraction under test. */
	memset(&p, 0, sizeof p);
	p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	p.parm.capture.timeperframe.numerator = num;
	p.parm.capture.timeperframe.denominator = den;
	int r = xioctl(fd, VIDIOC_S_PARM, &p);
	printf("S_PARM %u/%u: %s -> timeperframe %u/%u capability=0x%x\n", num, den, ename(-r),
	       p.parm.capture.timeperframe.numerator, p.parm.capture.timeperframe.denominator,
	       p.parm.capture.capability);
}

static int facts(const char *dev)
{
	int fd = open(dev, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		printf("open %s: %s\n", dev, ename(errno));
		return 1;
	}
	struct v4l2_capability cap;
	memset(&cap, 0, sizeof cap);
	int r = xioctl(fd, VIDIOC_QUERYCAP, &cap);
	/* The strings are fixed arrays the kernel fills; bound them ourselves. */
	cap.driver[sizeof cap.driver - 1] = cap.card[sizeof cap.card - 1] = 0;
	cap.bus_info[sizeof cap.bus_info - 1] = 0;
	printf("QUERYCAP: %s driver=%s card=%s bus=%s caps=0x%08x device_caps=0x%08x\n", ename(-r),
	       cap.driver, cap.card, cap.bus_info, cap.capabilities, cap.device_caps);

	/* Format, frame interval and input are read before anything is set, since the calls further
	   down change all three. */
	struct v4l2_format f;
	memset(&f, 0, sizeof f);
	f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	r = xioctl(fd, VIDIOC_G_FMT, &f);
	print_fmt("G_FMT at open", r, &f);
	print_parm(fd, "G_PARM at open");
	/* Stays at -1 if G_INPUT fails, and the step that restores the input is then skipped. */
	int cur = -1;
	r = xioctl(fd, VIDIOC_G_INPUT, &cur);
	printf("G_INPUT: %s -> %d\n", ename(-r), cur);
	/* ENUMINPUT fails past the last input, which ends the loop early; 16 is only an upper limit.
	   Each input is selected before its sizes are listed because the list can depend on the input. */
	for (uint32_t i = 0; i < 16; i++) {
		struct v4l2_input in = { .index = i };
		if (xioctl(fd, VIDIOC_ENUMINPUT, &in) < 0)
			break;
		in.name[sizeof in.name - 1] = 0;
		int ok = xioctl(fd, VIDIOC_S_INPUT, &i);
		if (ok < 0) {
			printf("S_INPUT %u: %s\n", i, ename(-ok));
			continue;
		}
		enum_sizes(fd, (const char *)in.name);
	}
	if (cur >= 0)
		xioctl(fd, VIDIOC_S_INPUT, &cur);

	enum_intervals(fd, 640, 480);

	/* Besides ordinary sizes, these ask for an odd width, which YUYV cannot fill with whole
	   two-pixel groups, for a size far beyond a normal frame, and for the code "ZZZZ". The lines
	   printed show whether the driver adjusts or refuses each one. */
	static const struct { uint32_t w, h, fmt; } fmts[] = {
		{ 641, 479, V4L2_PIX_FMT_YUYV }, { 640, 480, V4L2_PIX_FMT_YUYV },
		{ 640, 480, V4L2_PIX_FMT_NV12 }, { 1920, 1080, V4L2_PIX_FMT_YUYV },
		{ 1920, 1080, V4L2_PIX_FMT_NV12 }, { 100000, 100000, V4L2_PIX_FMT_YUYV },
		{ 640, 480, v4l2_fourcc('Z', 'Z', 'Z', 'Z') },
	};
	for (size_t i = 0; i < sizeof fmts / sizeof fmts[0]; i++) {
		char what[64], cc[5];
		snprintf(what, sizeof what, "S_FMT %ux%u %s", fmts[i].w, fmts[i].h,
			 fourcc(fmts[i].fmt, cc));
		r = set_fmt(fd, fmts[i].w, fmts[i].h, fmts[i].fmt, &f);
		print_fmt(what, r, &f);
		print_parm(fd, "  G_PARM after it");
	}

	/* Returns to one ordinary format, so that the REQBUFS answers below do not depend on the last
	   entry of the table. */
	set_fmt(fd, 640, 480, V4L2_PIX_FMT_YUYV, &f);
	static const uint32_t asks[] = { 0, 1, 2, 3, 4, 6, 33 };
	for (size_t i = 0; i < sizeof asks / sizeof asks[0]; i++) {
		uint32_t got = 0;
		r = request_buffers(fd, asks[i], &got);
		printf("REQBUFS %u: %s -> count %u\n", asks[i], ename(-r), got);
		/* Frees the grant before the next request, so each count is asked for with no buffers left
		   over, and the S_PARM calls below also run without any. */
		request_buffers(fd, 0, &got);
	}

	/* The fraction is seconds per frame, so 1/30 means 30 frames a second and 10/1 one frame every
	   ten seconds. The cases cover a zero in either place or both, a common rate, and one very
	   fast and one very slow rate. */
	s_parm(fd, 1, 0);
	s_parm(fd, 0, 0);
	s_parm(fd, 0, 25);
	s_parm(fd, 1, 30);
	s_parm(fd, 1, 1000);
	s_parm(fd, 10, 1);
	print_parm(fd, "G_PARM");
	close(fd);
	return 0;
}

/* ------------------------------------------------------------------ streaming and unplug */

struct stream {
	int fd;
	int ino;
	/* Watch descriptors that drain_inotify compares with each event to tell which directory it
	   came from; -1 if the watch could not be added. */
	int wd_dev, wd_sys;
	/* Number of buffers granted, never above MAX_BUFFERS once start_stream has checked it. It
	   bounds every index the driver hands back. */
	uint32_t count;
	/* A slot that is not mapped holds NULL, which is how stream_release knows to leave it alone. */
	void *addr[MAX_BUFFERS];
	size_t len[MAX_BUFFERS];
	int held; /* a buffer we keep dequeued, to see what re-queuing it gets after the unplug */
	/* Zero point of the printed "+ms" times. It is reset at the unbind and again at the bind, so
	   times from different phases cannot be compared. */
	double t0;
};

/* Works on a stream that was set up only in part, because unused slots are NULL and unopened
   descriptors are -1. Code that unmaps or closes something earlier must put those values back, or
   it would be released twice here. */
static void stream_release(struct stream *s)
{
	for (uint32_t i = 0; i < MAX_BUFFERS; i++)
		if (s->addr[i] && s->addr[i] != MAP_FAILED)
			munmap(s->addr[i], s->len[i]);
	if (s->fd >= 0)
		close(s->fd);
	if (s->ino >= 0)
		close(s->ino);
}

static int queue(struct stream *s, uint32_t index)
{
	struct v4l2_buffer b = { .index = index, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE,
				 .memory = V4L2_MEMORY_MMAP };
	return xioctl(s->fd, VIDIOC_QBUF, &b);
}

/* Dequeue one buffer and print it; returns its index, or -errno. */
static int dequeue(struct stream *s, const char *tag)
{
	struct v4l2_buffer b = { .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP };
	/* The descriptor is non-blocking, so with no frame ready this gives -EAGAIN at once instead of
	   waiting. */
	int r = xioctl(s->fd, VIDIOC_DQBUF, &b);
	if (r < 0)
		return r;
	if (b.index >= s->count) {
		printf("%s DQBUF: index %u out of range (count %u)\n", tag, b.index, s->count);
		return -ERANGE;
	}
	unsigned sum = 0;
	/* The sum is taken only if the record fits the mapping and at least 16 bytes are in use, so
	   the loop stays inside mapped memory. In all other cases sum16 prints as 0. */
	if (b.bytesused <= b.length && b.length <= s->len[b.index] && b.bytesused >= 16) {
		const unsigned char *p = s->addr[b.index];
		for (int i = 0; i < 16; i++)
			sum += p[i];
	}
	printf("%s DQBUF ok: index=%u bytesused=%u length=%u ts=%ld.%06ld flags=0x%x seq=%u "
	       "field=%u sum16=%u\n",
	       tag, b.index, b.bytesused, b.length, (long)b.timestamp.tv_sec,
	       (long)b.timestamp.tv_usec, b.flags, b.sequence, b.field, sum);
	return (int)b.index;
}

static void drain_inotify(struct stream *s)
{
	/* Aligned for struct inotify_event, as inotify(7) asks. */
	char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
	/* Reads until nothing is pending. This ends only because the inotify descriptor was opened
	   non-blocking; a blocking one would hang here. */
	for (;;) {
		ssize_t n = read(s->ino, buf, sizeof buf);
		if (n <= 0)
			return;
		for (ssize_t off = 0; off + (ssize_t)sizeof(struct inotify_event) <= n;) {
			const struct inotify_event *ev = (const void *)(buf + off);
			/* A record is the fixed header plus len bytes of padded name, so a 16-byte header with
			   len 16 puts the next record 32 bytes on. A record that would run past the bytes read
			   ends the parsing. */
			ssize_t step = (ssize_t)sizeof *ev + ev->len;
			if (step > n - off)
				break;
			char m[80];
			printf("  +%.1f ms inotify %s: '%s' %s\n", now_ms() - s->t0,
			       ev->wd == s->wd_dev ? "/dev" : ev->wd == s->wd_sys ? "/sys/class/video4linux" : "?",
			       ev->len ? ev->name : "", inotify_mask_str(ev->mask, m, sizeof m));
			off += step;
		}
	}
}

/* Returns -1 at the first step that fails and leaves what was already opened or mapped in s for
   stream_release. Format and rate are set before the buffers are requested, because the format
   decides how large the buffers are. */
static int start_stream(struct stream *s, const char *dev, uint32_t nbuf)
{
	s->fd = open(dev, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (s->fd < 0) {
		printf("open %s: %s\n", dev, ename(errno));
		return -1;
	}
	struct v4l2_format f;
	int r = set_fmt(s->fd, 640, 480, V4L2_PIX_FMT_YUYV, &f);
	print_fmt("S_FMT 640x480 YUYV", r, &f);
	if (r < 0)
		return -1;
	struct v4l2_streamparm p = { .type = V4L2_BUF_TYPE_VIDEO_CAPTURE };
	p.parm.capture.timeperframe.numerator = 1;
	p.parm.capture.timeperframe.denominator = 25;
	r = xioctl(s->fd, VIDIOC_S_PARM, &p);
	printf("S_PARM 1/25: %s -> %u/%u\n", ename(-r), p.parm.capture.timeperframe.numerator,
	       p.parm.capture.timeperframe.denominator);
	r = request_buffers(s->fd, nbuf, &s->count);
	printf("REQBUFS %u: %s -> count %u\n", nbuf, ename(-r), s->count);
	/* A grant above MAX_BUFFERS would overrun the addr and len arrays, so it counts as a failure
	   just like an empty one. */
	if (r < 0 || s->count == 0 || s->count > MAX_BUFFERS) {
		s->count = 0;
		return -1;
	}
	for (uint32_t i = 0; i < s->count; i++) {
		struct v4l2_buffer b = { .index = i, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE,
					 .memory = V4L2_MEMORY_MMAP };
		if ((r = xioctl(s->fd, VIDIOC_QUERYBUF, &b)) < 0) {
			printf("QUERYBUF %u: %s\n", i, ename(-r));
			return -1;
		}
		if (b.length == 0 || b.length > MAX_BUFFER_BYTES) {
			printf("QUERYBUF %u: implausible length %u\n", i, b.length);
			return -1;
		}
		s->addr[i] = mmap(NULL, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, b.m.offset);
		if (s->addr[i] == MAP_FAILED) {
			printf("mmap %u: %s\n", i, ename(errno));
			s->addr[i] = NULL;
			return -1;
		}
		s->len[i] = b.length;
		printf("QUERYBUF %u: length=%u offset=0x%x flags=0x%x\n", i, b.length, b.m.offset, b.flags);
		/* Every buffer is queued before STREAMON, so the driver has somewhere to put the first
		   frames. */
		if ((r = queue(s, i)) < 0) {
			printf("QBUF %u: %s\n", i, ename(-r));
			return -1;
		}
	}
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	double t = now_ms();
	r = xioctl(s->fd, VIDIOC_STREAMON, &type);
	printf("STREAMON: %s (%.1f ms)\n", ename(-r), now_ms() - t);
	return r < 0 ? -1 : 0;
}

/* Writes DEVICE into DRIVER_DIR/{unbind,bind} from a child, so that we keep polling meanwhile. */
static pid_t sysfs_write_async(const char *driver_dir, const char *file, const char *device)
{
	/* The parent returns at once with the child's pid, or -1 if fork failed, and must pass it to
	   report_child. The child never returns from this function; it leaves through _exit, which
	   does not flush stdio buffers copied from the parent. */
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	char path[PATH_MAX];
	snprintf(path, sizeof path, "%s/%s", driver_dir, file);
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	ssize_t n = fd < 0 ? -1 : write(fd, device, strlen(device));
	/* Saved before close, which could overwrite errno. */
	int e = n < 0 ? errno : 0;
	if (fd >= 0)
		close(fd);
	/* The exit status carries errno (offset by 100) back to report_child. */
	_exit(e == 0 ? 0 : e < 150 ? 100 + e : 99);
}

static void watch_after(struct stream *s, const char *what, int polls)
{
	for (int k = 0; k < polls; k++) {
		struct pollfd pfd = { .fd = s->fd, .events = POLLIN | POLLPRI };
		/* The wait is at most 200 ms. Together with the sleep at the end of each round, ten rounds
		   last at least 200 ms even if every poll returns at once: round k does not end before 20
		   * (k + 1) ms. */
		int pr = poll(&pfd, 1, 200);
		int pe = pr < 0 ? errno : 0;
		char rv[64];
		double t = now_ms() - s->t0;
		/* Tried whatever poll said, so that the error DQBUF gives on a removed device is recorded
		   as well. */
		int dq = dequeue(s, "   ");
		/* 1 means "not tried": queue returns only 0 or a negative errno, so the value cannot be
		   mistaken for a result. */
		int qb_dq = 1, qb_held = 1;
		if (dq >= 0)
			qb_dq = queue(s, (uint32_t)dq);
		if (s->held >= 0) {
			/* Retried every round until it succeeds. From then on the buffer belongs to the
			   driver, so held goes back to -1 and touch_held has nothing to examine. */
			qb_held = queue(s, (uint32_t)s->held);
			if (qb_held == 0)
				s->held = -1;
		}
		printf("%s poll %d at +%.1f ms: poll=%d%s%s revents=%s DQBUF=%s", what, k, t, pr,
		       pe ? " errno=" : "", pe ? ename(pe) : "", revents_str(pfd.revents, rv, sizeof rv),
		       dq >= 0 ? "ok" : ename(-dq));
		if (qb_dq != 1)
			printf(" QBUF(dequeued)=%s", ename(-qb_dq));
		if (qb_held != 1)
			printf(" QBUF(held)=%s", ename(-qb_held));
		printf("\n");
		drain_inotify(s);
		/* A dead descriptor polls ready at once; pace the loop so it spans the driver's work. */
		if (t < (k + 1) * 20.0)
			usleep(20000);
	}
}

/* Prints the video and media nodes; returns the first video4linux node name in `first`. */
static void list_nodes(const char *when, char *first, size_t first_len)
{
	/* With first_len 0 the pointer is never used, so callers that only want the listing may pass
	   NULL. */
	if (first_len)
		first[0] = 0;
	static const char *const dirs[] = { "/dev", "/sys/class/video4linux" };
	for (size_t d = 0; d < 2; d++) {
		DIR *dir = opendir(dirs[d]);
		printf("%s: %s:", when, dirs[d]);
		if (!dir) {
			printf(" %s\n", ename(errno));
			continue;
		}
		struct dirent *e;
		while ((e = readdir(dir)))
			if (!strncmp(e->d_name, "video", 5) || !strncmp(e->d_name, "media", 5)) {
				printf(" %s", e->d_name);
				/* Only the sysfs directory supplies the name, and it is the first one readdir
				   returns, which need not be the lowest number. */
				if (d == 1 && first_len && !first[0])
					snprintf(first, first_len, "/dev/%s", e->d_name);
			}
		closedir(dir);
		printf("\n");
	}
}

static void select_once(int fd, const char *when)
{
	fd_set r, w, x;
	FD_ZERO(&r);
	FD_ZERO(&w);
	FD_ZERO(&x);
	FD_SET(fd, &r);
	FD_SET(fd, &x);
	struct timeval tv = { .tv_sec = 0, .tv_usec = 200000 };
	int n = select(fd + 1, &r, &w, &x, &tv);
	printf("%s: select=%d readable=%d exceptional=%d\n", when, n, FD_ISSET(fd, &r) ? 1 : 0,
	       FD_ISSET(fd, &x) ? 1 : 0);
}

static int report_child(pid_t pid, const char *what, double t0)
{
	int st = 0;
	if (pid < 0) {
		printf("%s: fork failed: %s\n", what, ename(errno));
		return -1;
	}
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
	/* A child killed by a signal has no exit status and becomes -1, printed as "failed". A status
	   of 119 stands for errno 19 and prints as ENODEV. */
	int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	printf("%s: write %s (child reaped at +%.1f ms)\n", what,
	       code == 0 ? "ok" : code >= 100 ? ename(code - 100) : "failed", now_ms() - t0);
	return code == 0 ? 0 : -1;
}

static sigjmp_buf bus_jump;

static void on_sigbus(int sig)
{
	/* Returning normally would run the faulting read again. Jumping back makes sigsetjmp return
	   the signal number, which is never 0. */
	siglongjmp(bus_jump, sig);
}

/* Whether a mapping of a buffer still reads after its device went away (or raises SIGBUS). */
static void touch_held(struct stream *s, const char *when)
{
	if (s->held < 0 || !s->addr[s->held] || s->len[s->held] < 16)
		return;
	struct sigaction sa = { .sa_handler = on_sigbus }, old_bus, old_segv;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGBUS, &sa, &old_bus);
	sigaction(SIGSEGV, &sa, &old_segv);
	/* The second argument saves the signal mask. The signal is blocked while its handler runs, and
	   without restoring the mask it would stay blocked after the jump. */
	int sig = sigsetjmp(bus_jump, 1);
	if (sig == 0) {
		/* Volatile makes the compiler perform each read, since the reads themselves are the test. */
		volatile const unsigned char *p = s->addr[s->held];
		unsigned sum = 0;
		for (int i = 0; i < 16; i++)
			sum += p[i];
		/* The last byte is read too, so both ends of the mapping are tried. */
		p = (volatile const unsigned char *)s->addr[s->held] + s->len[s->held] - 1;
		sum += *p;
		printf("%s: held buffer %d mapping still reads (sum=%u)\n", when, s->held, sum);
	} else {
		printf("%s: held buffer %d mapping raised signal %d\n", when, s->held, sig);
	}
	sigaction(SIGBUS, &old_bus, NULL);
	sigaction(SIGSEGV, &old_segv, NULL);
}

static void reopen(const char *dev)
{
	int fd = open(dev, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		printf("open %s: %s\n", dev, ename(errno));
		return;
	}
	struct v4l2_capability cap;
	memset(&cap, 0, sizeof cap);
	int r = xioctl(fd, VIDIOC_QUERYCAP, &cap);
	cap.card[sizeof cap.card - 1] = 0;
	cap.bus_info[sizeof cap.bus_info - 1] = 0;
	printf("open %s: QUERYCAP %s card=%s bus=%s device_caps=0x%08x\n", dev, ename(-r), cap.card,
	       cap.bus_info, cap.device_caps);
	close(fd);
}

static int stream(const char *dev, int frames, const char *unplug)
{
	/* The -1 values let stream_release run after any early failure; members not named here start
	   as zero or NULL. */
	struct stream s = { .fd = -1, .ino = -1, .wd_dev = -1, .wd_sys = -1, .held = -1 };
	int rc = 1;
	s.ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (s.ino < 0) {
		printf("inotify_init1: %s\n", ename(errno));
		goto out;
	}
	s.wd_dev = inotify_add_watch(s.ino, "/dev", IN_CREATE | IN_DELETE);
	s.wd_sys = inotify_add_watch(s.ino, "/sys/class/video4linux", IN_CREATE | IN_DELETE);
	printf("inotify watches: /dev=%d /sys/class/video4linux=%d\n", s.wd_dev, s.wd_sys);
	if (start_stream(&s, dev, 4) < 0)
		goto out;
	s.t0 = now_ms();
	for (int i = 0; i < frames; i++) {
		struct pollfd pfd = { .fd = s.fd, .events = POLLIN | POLLPRI };
		int pr = poll(&pfd, 1, 2000);
		char rv[64];
		printf("frame %d: poll=%d revents=%s at +%.1f ms\n", i, pr,
		       revents_str(pfd.revents, rv, sizeof rv), now_ms() - s.t0);
		int idx = dequeue(&s, "   ");
		if (idx < 0) {
			printf("    DQBUF: %s\n", ename(-idx));
			/* A failed dequeue still uses up one of the frames. If it happens on the last one, no
			   buffer is held and the held-buffer checks are skipped. */
			continue;
		}
		if (i == frames - 1 && unplug) {
			s.held = idx;
			printf("    holding buffer %d dequeued\n", idx);
		} else if ((idx = queue(&s, (uint32_t)idx)) < 0) {
			printf("    QBUF: %s\n", ename(-idx));
		}
	}
	/* Prints events from before the unplug now, so they are not mixed with those it causes. */
	drain_inotify(&s);
	if (unplug) {
		char dir[PATH_MAX];
		/* Works on a copy because the split writes a NUL over the last slash:
		   "/sys/bus/platform/drivers/vivid/vivid.0" becomes that directory and "vivid.0". A path
		   with no slash, or with nothing after it, is refused. */
		snprintf(dir, sizeof dir, "%s", unplug);
		char *slash = strrchr(dir, '/');
		if (!slash || !slash[1]) {
			printf("-u wants DRIVER_DIR/DEVICE, got %s\n", unplug);
			goto out;
		}
		*slash = 0;
		const char *device = slash + 1;

		s.t0 = now_ms();
		printf("--- unbind %s from %s\n", device, dir);
		pid_t pid = sysfs_write_async(dir, "unbind", device);
		/* Polling runs while the child writes; only afterwards is the child waited for, so the log
		   covers the moment the device goes away. */
		watch_after(&s, "unbound", 10);
		if (report_child(pid, "unbind", s.t0) < 0)
			goto out;
		printf("after unbind: access(%s)=%s\n", dev, access(dev, F_OK) ? ename(errno) : "exists");
		select_once(s.fd, "after unbind");
		list_nodes("after unbind", NULL, 0);
		touch_held(&s, "after unbind");

		s.t0 = now_ms();
		printf("--- bind %s to %s\n", device, dir);
		pid = sysfs_write_async(dir, "bind", device);
		watch_after(&s, "bound", 10);
		if (report_child(pid, "bind", s.t0) < 0)
			goto out;
		char node[300];
		/* The old descriptor is still open here, and the device may come back under another node
		   name. The listing is repeated after the close to compare the two. */
		list_nodes("after bind, old fd open", node, sizeof node);
		int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		int r = xioctl(s.fd, VIDIOC_STREAMOFF, &type);
		printf("old fd STREAMOFF: %s\n", ename(-r));
		uint32_t got = 0;
		r = request_buffers(s.fd, 0, &got);
		printf("old fd REQBUFS 0: %s\n", ename(-r));
		reopen(dev);
		/* Mappings keep the open file alive just as the descriptor does, so both must go before
		   the kernel can let go of the old device. */
		for (uint32_t i = 0; i < s.count; i++) {
			munmap(s.addr[i], s.len[i]);
			s.addr[i] = NULL;
		}
		close(s.fd);
		/* Keeps stream_release from closing this number again. */
		s.fd = -1;
		usleep(100000);
		printf("old fd closed and unmapped\n");
		drain_inotify(&s);
		list_nodes("after closing the old fd", node, sizeof node);
		reopen(dev);
		if (node[0] && strcmp(node, dev))
			reopen(node);
	} else {
		int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		int r = xioctl(s.fd, VIDIOC_STREAMOFF, &type);
		printf("STREAMOFF: %s\n", ename(-r));
	}
	/* Reached even if single ioctls failed, as those are printed facts. The result stays 1 only if
	   setup, the -u path or a sysfs write failed. */
	rc = 0;
out:
	stream_release(&s);
	return rc;
}

int main(int argc, char **argv)
{
	const char *dev = "/dev/video0", *unplug = NULL;
	int frames = 5, opt;
	while ((opt = getopt(argc, argv, "d:n:u:")) != -1) {
		switch (opt) {
		case 'd': dev = optarg; break;
		case 'n': frames = atoi(optarg); break;
		case 'u': unplug = optarg; break;
		default:
			fprintf(stderr, "usage: %s [-d DEV] [-n FRAMES] [-u DRIVER_DIR/DEVICE] "
					"[facts|stream|all]\n", argv[0]);
			return 2;
		}
	}
	/* atoi gives 0 for text that is not a number, so that falls back to 5 as well. */
	if (frames < 1 || frames > 1000)
		frames = 5;
	const char *mode = optind < argc ? argv[optind] : "all";
	/* Line buffering also applies when the output is a pipe or a file, so finished lines are out
	   even if a later ioctl hangs. */
	setvbuf(stdout, NULL, _IOLBF, 0);
	int rc = 0;
	if (!strcmp(mode, "facts") || !strcmp(mode, "all"))
		rc |= facts(dev);
	if (!strcmp(mode, "stream") || !strcmp(mode, "all"))
		rc |= stream(dev, frames, unplug);
	return rc;
}
