/*
 * uvc-responder: the device side of the UVC gadget that feeds the real uvcvideo driver in the test VM.
 *
 * f_uvc (usb_f_uvc) turns the USB side of a UVC camera into a V4L2 *output* node plus events: every
 * class request on ep0 arrives as UVC_EVENT_SETUP (and, for SET_CUR, its payload as UVC_EVENT_DATA),
 * the host selecting the streaming alternate setting arrives as UVC_EVENT_STREAMON. Nothing answers
 * those in the kernel, so without this program uvcvideo's probing waits out its time-outs and no frame
 * ever flows. This program:
 *   - reads the formats, frames and intervals from the gadget's configfs function folder (-g), so it
 *     negotiates exactly what the host sees in the descriptors, and the camera terminal's and
 *     processing unit's bmControls, so it answers exactly the controls the host was told of;
 *   - answers VS probe/commit, the camera controls (the table `controls` below: GET_CUR/MIN/MAX/RES/
 *     DEF/LEN/INFO and SET_CUR, values clamped and kept to the step; manual exposure refused while
 *     exposure is automatic) and the request-error-code control, and stalls everything else with an
 *     error code set; every value the host sets is written to a file (-C) for tests to read;
 *   - on STREAMON sets the committed format on the gadget node, maps buffers, streams on, and queues
 *     one frame per committed frame interval (f_uvc sends whatever is queued as fast as it can);
 *     MJPEG frames are JPEGs encoded beforehand by uvc-jpegs (-j), sent in its schedule's order
 *     with the counter in a comment segment, some without Huffman tables, now and then cut short;
 *   - on STREAMOFF/DISCONNECT streams off and frees the buffers, and waits for the next host.
 *
 * The picture (tests check it pixel by pixel; vm/uvc/README.md says the same):
 *   eight vertical bars, bar = x * 8 / width (integer division), left to right, BT.601 limited range:
 *     bar      Y    U    V
 *     0 white  235  128  128
 *     1 yellow 210   16  146
 *     2 cyan   170  166   16
 *     3 green  145   54   34
 *     4 magenta106  202  222
 *     5 red     81   90  240
 *     6 blue    41  240  110
 *     7 black   16  128  128
 *   YUYV: each pixel pair (x even, x + 1) is Y U Y V with the bar of x.
 *   NV12: width*height luma bytes, then height/2 rows of width bytes of U V pairs; the pair at byte
 *   2*cx of a chroma row takes the bar of pixel x = 2*cx.
 *   GREY (UVC's Y800): width*height bytes, each the Y of its pixel's bar.
 *   Y16: width*height uint16 little-endian, each the Y of its pixel's bar times 256 (the bar's
 *   luma in the top 8 of 16 significant bits).
 *   The first 8 bytes of every frame are overwritten by the frame counter: uint32 little-endian n,
 *   then uint32 little-endian ~n (n = 0 for the first frame queued after each stream start, then +1
 *   per frame queued). In YUYV these are the bytes of pixels 0..3 of row 0, in NV12 and GREY luma
 *   bytes 0..7, in Y16 pixels 0..3.
 *
 * Build: make -C vm/uvc/responder (gcc -Wall -Wextra -Werror), run as root in the guest by gadget-up.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <linux/usb/ch9.h>
#include <linux/usb/g_uvc.h>
#include <linux/usb/video.h>
#include <linux/videodev2.h>

#define MAX_FORMATS 8
#define MAX_FRAMES 16
#define MAX_INTERVALS 32
/* f_uvc never grants more (UVC_MAX_VIDEO_BUFFERS); a larger count from the kernel is a fault. */
#define MAX_BUFFERS 32
/* Biggest frame we agree to fill: 4096x4096 YUYV. Bounds a kernel-reported size before mmap. */
#define MAX_FRAME_BYTES (4096u * 4096u * 2u)
/* UVC 1.5's probe/commit block is 48 bytes, the largest any bcdUVC uses. */
#define STREAM_CTRL_MAX 48
#define CLOCK_HZ 48000000u

/* Request error codes (VC_REQUEST_ERROR_CODE_CONTROL values). */
enum {
    ERR_NONE = 0,
    ERR_WRONG_STATE = 2,
    ERR_OUT_OF_RANGE = 4,
    ERR_INVALID_UNIT = 5,
    ERR_INVALID_CONTROL = 6,
    ERR_INVALID_REQUEST = 7,
};

/* An MJPEG frame's cycle of pictures, from uvc-jpegs' schedule (see uvc-jpegs.c). */
#define MAX_SCHEDULE 64
#define MAX_JPEG_FILES 16
/* FF FE, length, "korvex frame NNNNNNNNNN" */
#define COMMENT_TEXT_BYTES 23
#define COMMENT_BYTES (4 + COMMENT_TEXT_BYTES)

struct jpeg_file {
    char name[64];
    uint8_t* data;
    size_t length;
};

struct jpeg_set {
    struct jpeg_file files[MAX_JPEG_FILES];
    unsigned n_files;
    struct {
        const struct jpeg_file* file;
        size_t keep; /* bytes of the frame sent; 0: all */
    } schedule[MAX_SCHEDULE];
    unsigned n_schedule;
};

struct frame_desc {
    unsigned index; /* bFrameIndex */
    unsigned width, height;
    uint32_t max_buffer; /* dwMaxVideoFrameBufferSize */
    uint32_t default_interval;
    uint32_t intervals[MAX_INTERVALS]; /* 100 ns units */
    unsigned n_intervals;
    struct jpeg_set* jpegs; /* MJPEG only */
};

struct format_desc {
    unsigned index; /* bFormatIndex */
    uint32_t fourcc;
    unsigned bpp; /* 0 for MJPEG */
    unsigned default_frame;
    struct frame_desc frames[MAX_FRAMES];
    unsigned n_frames;
};

/* What the host negotiated: indexes into the descriptor tables plus the interval. */
struct stream_params {
    const struct format_desc* format;
    const struct frame_desc* frame;
    uint32_t interval;
    uint16_t hint;
};

struct buffer {
    void* mem;
    size_t length;
    bool queued;
};

/*
 * The camera's controls: which unit, selector and bmControls bit, the wire size, and the range the
 * camera reports. A control is answered only when its bit is set in the configured bmControls, so
 * the host is never told of one that stalls. Names are the ones uvcvideo gives the V4L2 controls
 * (and the controls file uses).
 */
enum control_kind { CTRL_RANGE, CTRL_BITMAP };

struct control_desc {
    const char* name;
    bool camera; /* camera terminal, else processing unit */
    uint8_t selector;
    uint8_t bit; /* in bmControls */
    uint8_t size;
    bool is_signed;
    enum control_kind kind;
    int32_t min, max, res, def;
};

/* bmAutoExposureMode bits: 1 manual, 2 auto. GET_RES is the mask of supported modes. */
#define AE_MANUAL 0x01
#define AE_MODES 0x03

static const struct control_desc controls[] = {
    {"brightness", false, UVC_PU_BRIGHTNESS_CONTROL, 0, 2, true, CTRL_RANGE, 0, 255, 1, 128},
    {"contrast", false, UVC_PU_CONTRAST_CONTROL, 1, 2, false, CTRL_RANGE, 0, 100, 1, 50},
    {"saturation", false, UVC_PU_SATURATION_CONTROL, 3, 2, false, CTRL_RANGE, 0, 200, 1, 100},
    {"white_balance_temperature", false, UVC_PU_WHITE_BALANCE_TEMPERATURE_CONTROL, 6, 2, false,
     CTRL_RANGE, 2800, 6500, 10, 4600},
    {"gain", false, UVC_PU_GAIN_CONTROL, 9, 2, false, CTRL_RANGE, 0, 255, 1, 64},
    {"power_line_frequency", false, UVC_PU_POWER_LINE_FREQUENCY_CONTROL, 10, 1, false, CTRL_RANGE,
     0, 2, 1, 1},
    {"white_balance_automatic", false, UVC_PU_WHITE_BALANCE_TEMPERATURE_AUTO_CONTROL, 12, 1, false,
     CTRL_RANGE, 0, 1, 1, 1},
    {"auto_exposure", true, UVC_CT_AE_MODE_CONTROL, 1, 1, false, CTRL_BITMAP, 0, 0, AE_MODES, 0x02},
    {"exposure_time_absolute", true, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, 3, 4, false, CTRL_RANGE,
     3, 2047, 1, 166},
    {"focus_absolute", true, UVC_CT_FOCUS_ABSOLUTE_CONTROL, 5, 2, false, CTRL_RANGE, 0, 250, 5,
     100},
    {"zoom_absolute", true, UVC_CT_ZOOM_ABSOLUTE_CONTROL, 9, 2, false, CTRL_RANGE, 100, 500, 1,
     100},
    {"focus_automatic_continuous", true, UVC_CT_FOCUS_AUTO_CONTROL, 17, 1, false, CTRL_RANGE, 0, 1,
     1, 1},
};
#define N_CONTROLS (sizeof(controls) / sizeof(controls[0]))

struct pending_set {
    bool valid;
    uint8_t intf, entity, selector;
    uint16_t length;
};

struct responder {
    const char* gadget_dir;
    const char* device;
    const char* pid_file;
    unsigned n_buffers_wanted;
    bool verbose;

    struct format_desc formats[MAX_FORMATS];
    unsigned n_formats;
    unsigned maxpacket; /* streaming_maxpacket as configured */
    unsigned ctrl_size; /* probe/commit length for the configured bcdUVC */
    unsigned vc_intf, vs_intf;
    unsigned ct_id, pu_id;

    int fd;
    int timer_fd;
    int speed; /* enum usb_device_speed from UVC_EVENT_CONNECT */

    struct stream_params probe, commit;
    struct pending_set pending;
    uint8_t last_error;
    /* bmControls of the camera terminal and processing unit, as configured: what the host sees */
    uint32_t ct_controls, pu_controls;
    int32_t control_cur[N_CONTROLS];
    unsigned long control_sets;
    const char* controls_file;
    /* -t: one line per frame queued, "COUNTER SEC.USEC", the frame's true start (its PTS) */
    const char* truth_file;
    FILE* truth;
    const char* jpeg_dir;

    bool streaming;
    bool have_buffers; /* a REQBUFS grant is outstanding and needs REQBUFS 0 */
    struct buffer buffers[MAX_BUFFERS];
    unsigned n_buffers;
    unsigned long qbuf_failures;
    size_t frame_bytes;
    const struct jpeg_set* jpegs; /* the MJPEG stream's pictures, else NULL */
    uint32_t frame_counter;
    unsigned long stat_queued, stat_done, stat_error, stat_skipped;
};

static volatile sig_atomic_t stop_requested;

static void logmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void logmsg(const char* fmt, ...) {
    va_list ap;
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    fprintf(stderr, "uvc-responder [%5ld.%03ld]: ", (long)ts.tv_sec, ts.tv_nsec / 1000000);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

static int xioctl(int fd, unsigned long req, void* arg) {
    int r;

    do r = ioctl(fd, req, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

static void put_le16(uint8_t* p, uint16_t v) {
    p[0] = v & 0xff;
    p[1] = v >> 8;
}

static void put_le32(uint8_t* p, uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
    p[2] = (v >> 16) & 0xff;
    p[3] = v >> 24;
}

static uint16_t get_le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

static uint32_t get_le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* ---------------------------------------------------------------- configfs ---------------------- */

/* Reads a small attribute; returns its length, or -1. The text is NUL-terminated. */
static ssize_t read_attr(const char* dir, const char* name, char* buf, size_t size) {
    char path[PATH_MAX];
    ssize_t n, total = 0;
    int fd;

    if (snprintf(path, sizeof(path), "%s/%s", dir, name) >= (int)sizeof(path)) return -1;
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    while ((size_t)total < size - 1) {
        n = read(fd, buf + total, size - 1 - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    close(fd);
    buf[total] = '\0';
    return total;
}

static bool read_uint_attr(const char* dir, const char* name, unsigned long max,
                           unsigned long* out) {
    char buf[64], *end;
    unsigned long v;

    if (read_attr(dir, name, buf, sizeof(buf)) <= 0) return false;
    errno = 0;
    v = strtoul(buf, &end, 0);
    if (errno || end == buf || v > max) return false;
    *out = v;
    return true;
}

/* The numbers of a configfs list attribute (one per line), the first max of them: how many, or
 * -1 when one is not a number of at most limit. */
static int parse_uint_list(const char* buf, unsigned long* out, int max, unsigned long limit) {
    const char* p = buf;
    char* end;
    int n = 0;

    while (*p && n < max) {
        unsigned long v;

        while (*p == '\n' || *p == ' ') p++;
        if (!*p) break;
        errno = 0;
        v = strtoul(p, &end, 0);
        if (errno || end == p || v > limit) return -1;
        out[n++] = v;
        p = end;
    }
    return n;
}

/* bmControls as f_uvc shows it: one byte value per line, least significant byte first. */
static uint32_t read_bm_controls(const char* dir, uint32_t fallback) {
    unsigned long bytes[4];
    uint32_t bits = 0;
    char buf[64];
    int i, n;

    if (read_attr(dir, "bmControls", buf, sizeof(buf)) <= 0) return fallback;
    n = parse_uint_list(buf, bytes, 4, 255);
    if (n < 0) return fallback;
    for (i = 0; i < n; i++) bits |= (uint32_t)bytes[i] << (8 * i);
    return bits;
}

static const struct {
    uint8_t guid[16];
    uint32_t fourcc;
    unsigned bpp;
} known_formats[] = {
    {{'Y', 'U', 'Y', '2', 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71},
     V4L2_PIX_FMT_YUYV,
     16},
    {{'N', 'V', '1', '2', 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71},
     V4L2_PIX_FMT_NV12,
     12},
    {{'Y', '8', '0', '0', 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71},
     V4L2_PIX_FMT_GREY,
     8},
    {{'Y', '1', '6', ' ', 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71},
     V4L2_PIX_FMT_Y16,
     16},
};

static bool load_frame(const char* dir, struct frame_desc* f) {
    unsigned long v, intervals[MAX_INTERVALS];
    char buf[1024];
    int i, n;

    memset(f, 0, sizeof(*f));
    if (!read_uint_attr(dir, "bFrameIndex", 255, &v) || v == 0) return false;
    f->index = v;
    if (!read_uint_attr(dir, "wWidth", 65535, &v) || v == 0) return false;
    f->width = v;
    if (!read_uint_attr(dir, "wHeight", 65535, &v) || v == 0) return false;
    f->height = v;
    if (!read_uint_attr(dir, "dwMaxVideoFrameBufferSize", UINT32_MAX, &v)) return false;
    f->max_buffer = v;
    if (!read_uint_attr(dir, "dwDefaultFrameInterval", UINT32_MAX, &v)) return false;
    f->default_interval = v;
    if (read_attr(dir, "dwFrameInterval", buf, sizeof(buf)) <= 0) return false;
    n = parse_uint_list(buf, intervals, MAX_INTERVALS, UINT32_MAX);
    if (n <= 0) return false;
    for (i = 0; i < n; i++) {
        if (intervals[i] == 0) return false;
        f->intervals[i] = intervals[i];
    }
    f->n_intervals = n;
    if (f->default_interval == 0) f->default_interval = f->intervals[0];
    return true;
}

/* The next subfolder in the listing d of dir (dot entries skipped), its path written to sub;
 * NULL at the end of the listing. */
static const char* next_subdir(DIR* d, const char* dir, char* sub, size_t size) {
    struct dirent* de;
    struct stat st;

    while ((de = readdir(d))) {
        if (de->d_name[0] == '.') continue;
        if (snprintf(sub, size, "%s/%s", dir, de->d_name) >= (int)size) continue;
        if (stat(sub, &st) || !S_ISDIR(st.st_mode)) continue;
        return de->d_name;
    }
    return NULL;
}

static int load_format(struct responder* r, const char* dir, const char* name, bool mjpeg) {
    struct format_desc* fmt;
    char sub[PATH_MAX];
    uint8_t guid[17];
    unsigned long v;
    DIR* d;
    size_t i;
    ssize_t n;

    if (!read_uint_attr(dir, "bFormatIndex", 255, &v)) return -1;
    if (v == 0) /* not linked into the streaming header: the host never sees it */
        return 0;
    if (r->n_formats == MAX_FORMATS) {
        logmsg("more than %d formats configured; %s ignored", MAX_FORMATS, name);
        return 0;
    }
    fmt = &r->formats[r->n_formats];
    memset(fmt, 0, sizeof(*fmt));
    fmt->index = v;
    if (mjpeg) {
        fmt->fourcc = V4L2_PIX_FMT_MJPEG;
        fmt->bpp = 0;
        goto frames;
    }
    n = read_attr(dir, "guidFormat", (char*)guid, sizeof(guid));
    if (n != 16) {
        logmsg("%s/guidFormat: %zd bytes, expected 16", dir, n);
        return -1;
    }
    for (i = 0; i < sizeof(known_formats) / sizeof(known_formats[0]); i++)
        if (!memcmp(known_formats[i].guid, guid, 16)) break;
    if (i == sizeof(known_formats) / sizeof(known_formats[0])) {
        logmsg("%s: a format this responder cannot draw (only YUY2, NV12, Y800 and Y16)", dir);
        return -1;
    }
    fmt->fourcc = known_formats[i].fourcc;
    fmt->bpp = known_formats[i].bpp;
    if (!read_uint_attr(dir, "bBitsPerPixel", 255, &v) || v != fmt->bpp) {
        logmsg("%s/bBitsPerPixel: not %u", dir, fmt->bpp);
        return -1;
    }
frames:
    if (!read_uint_attr(dir, "bDefaultFrameIndex", 255, &v)) v = 1;
    fmt->default_frame = v;

    d = opendir(dir);
    if (!d) return -1;
    while (next_subdir(d, dir, sub, sizeof(sub))) {
        if (fmt->n_frames == MAX_FRAMES) {
            logmsg("%s: more than %d frames; the rest ignored", dir, MAX_FRAMES);
            break;
        }
        if (!load_frame(sub, &fmt->frames[fmt->n_frames])) {
            logmsg("%s: unreadable frame description", sub);
            closedir(d);
            return -1;
        }
        if (mjpeg && fmt->frames[fmt->n_frames].max_buffer < 4096) {
            logmsg("%s: dwMaxVideoFrameBufferSize too small for a JPEG", sub);
            closedir(d);
            return -1;
        }
        fmt->n_frames++;
    }
    closedir(d);
    if (fmt->n_frames == 0) {
        logmsg("%s: no frames", dir);
        return -1;
    }
    r->n_formats++;
    return 0;
}

/* Every format folder under streaming/KIND (uncompressed, mjpeg); a missing folder has none. */
static int load_formats(struct responder* r, const char* kind, bool mjpeg) {
    char dir[PATH_MAX], sub[PATH_MAX];
    const char* name;
    DIR* d;
    int ret = 0;

    if (snprintf(dir, sizeof(dir), "%s/streaming/%s", r->gadget_dir, kind) >= (int)sizeof(dir))
        return -1;
    d = opendir(dir);
    if (!d) {
        if (errno == ENOENT && mjpeg) return 0;
        logmsg("%s: %s", dir, strerror(errno));
        return -1;
    }
    while (ret == 0 && (name = next_subdir(d, dir, sub, sizeof(sub))))
        ret = load_format(r, sub, name, mjpeg);
    closedir(d);
    return ret;
}

static int load_config(struct responder* r) {
    char dir[PATH_MAX];
    unsigned long v;
    int ret;

    if (!read_uint_attr(r->gadget_dir, "streaming_maxpacket", 3072, &v) || v == 0) {
        logmsg("%s/streaming_maxpacket unreadable", r->gadget_dir);
        return -1;
    }
    r->maxpacket = v;

    /* The probe/commit length follows bcdUVC: 26 bytes for 1.0, 34 for 1.1, 48 for 1.5. */
    snprintf(dir, sizeof(dir), "%s/control/header/h", r->gadget_dir);
    if (!read_uint_attr(dir, "bcdUVC", 0xffff, &v)) v = 0x0110;
    r->ctrl_size = v >= 0x0150 ? 48 : v >= 0x0110 ? 34 : 26;

    snprintf(dir, sizeof(dir), "%s/control/terminal/camera/default", r->gadget_dir);
    r->ct_id = read_uint_attr(dir, "bTerminalID", 255, &v) ? v : 1;
    /* f_uvc's defaults: auto-exposure mode alone, brightness alone */
    r->ct_controls = read_bm_controls(dir, 0x02);
    snprintf(dir, sizeof(dir), "%s/control/processing/default", r->gadget_dir);
    r->pu_id = read_uint_attr(dir, "bUnitID", 255, &v) ? v : 2;
    r->pu_controls = read_bm_controls(dir, 0x01);

    ret = load_formats(r, "uncompressed", false);
    if (ret == 0) ret = load_formats(r, "mjpeg", true);
    if (ret) return ret;
    if (r->n_formats == 0) {
        logmsg("%s/streaming: no format is linked into the streaming header", r->gadget_dir);
        return -1;
    }
    return 0;
}

/* Reads a whole file of at most `max` bytes into memory; returns its length, or 0. */
static size_t read_file(const char* path, size_t max, uint8_t** out) {
    struct stat st;
    uint8_t* buf;
    size_t total = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);

    *out = NULL;
    if (fd < 0) return 0;
    if (fstat(fd, &st) || !S_ISREG(st.st_mode) || st.st_size <= 0 || (uint64_t)st.st_size > max ||
        !(buf = malloc(st.st_size))) {
        close(fd);
        return 0;
    }
    while (total < (size_t)st.st_size) {
        ssize_t n = read(fd, buf + total, st.st_size - total);

        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    close(fd);
    if (total != (size_t)st.st_size) {
        free(buf);
        return 0;
    }
    *out = buf;
    return total;
}

/* Loads DIR/WxH/schedule and its files for one MJPEG frame size; every length is checked against
 * the frame's buffer, so queueing never writes past it. */
static int load_jpeg_set(const struct responder* r, struct frame_desc* f) {
    char dir[PATH_MAX], path[PATH_MAX + 80], line[256];
    struct jpeg_set* set;
    FILE* sched;
    int ret = -1;

    if (snprintf(dir, sizeof(dir), "%s/%ux%u", r->jpeg_dir, f->width, f->height) >=
        (int)sizeof(dir))
        return -1;
    set = calloc(1, sizeof(*set));
    if (!set) return -1;
    snprintf(path, sizeof(path), "%s/schedule", dir);
    sched = fopen(path, "r");
    if (!sched) {
        logmsg("%s: %s", path, strerror(errno));
        free(set);
        return -1;
    }
    while (fgets(line, sizeof(line), sched)) {
        char name[64], kind[16];
        unsigned long keep;
        unsigned i;

        if (line[0] == '#' || line[0] == '\n') continue;
        if (sscanf(line, "%63s %lu %15s", name, &keep, kind) != 3 || strchr(name, '/') ||
            set->n_schedule == MAX_SCHEDULE) {
            logmsg("%s: bad line or too many: %s", path, line);
            goto out;
        }
        for (i = 0; i < set->n_files; i++)
            if (!strcmp(set->files[i].name, name)) break;
        if (i == set->n_files) {
            struct jpeg_file* jf = &set->files[i];

            if (i == MAX_JPEG_FILES) {
                logmsg("%s: more than %d files", path, MAX_JPEG_FILES);
                goto out;
            }
            snprintf(jf->name, sizeof(jf->name), "%s", name);
            snprintf(path, sizeof(path), "%s/%s", dir, name);
            jf->length = read_file(path, f->max_buffer - COMMENT_BYTES, &jf->data);
            if (jf->length < 4 || jf->data[0] != 0xff || jf->data[1] != 0xd8) {
                logmsg("%s: not a JPEG of at most %u bytes", path, f->max_buffer - COMMENT_BYTES);
                free(jf->data);
                goto out;
            }
            set->n_files++;
        }
        if (keep > set->files[i].length + COMMENT_BYTES) {
            logmsg("%s: keeps %lu bytes of a %zu-byte frame", dir, keep,
                   set->files[i].length + COMMENT_BYTES);
            goto out;
        }
        set->schedule[set->n_schedule].file = &set->files[i];
        set->schedule[set->n_schedule].keep = keep;
        set->n_schedule++;
    }
    if (set->n_schedule == 0) {
        logmsg("%s/schedule: empty", dir);
        goto out;
    }
    f->jpegs = set;
    set = NULL;
    ret = 0;
out:
    fclose(sched);
    if (set) {
        for (unsigned i = 0; i < set->n_files; i++) free(set->files[i].data);
        free(set);
    }
    return ret;
}

static int load_jpegs(struct responder* r) {
    for (unsigned i = 0; i < r->n_formats; i++) {
        struct format_desc* fmt = &r->formats[i];

        if (fmt->fourcc != V4L2_PIX_FMT_MJPEG) continue;
        if (!r->jpeg_dir) {
            logmsg("MJPEG is configured but no JPEG folder given (-j)");
            return -1;
        }
        for (unsigned j = 0; j < fmt->n_frames; j++)
            if (load_jpeg_set(r, &fmt->frames[j])) return -1;
    }
    return 0;
}

static void free_jpegs(struct responder* r) {
    for (unsigned i = 0; i < r->n_formats; i++)
        for (unsigned j = 0; j < r->formats[i].n_frames; j++) {
            struct jpeg_set* set = r->formats[i].frames[j].jpegs;

            if (!set) continue;
            for (unsigned k = 0; k < set->n_files; k++) free(set->files[k].data);
            free(set);
            r->formats[i].frames[j].jpegs = NULL;
        }
}

static const struct format_desc* format_by_index(const struct responder* r, unsigned index) {
    for (unsigned i = 0; i < r->n_formats; i++)
        if (r->formats[i].index == index) return &r->formats[i];
    return NULL;
}

static const struct frame_desc* frame_by_index(const struct format_desc* fmt, unsigned index) {
    for (unsigned i = 0; i < fmt->n_frames; i++)
        if (fmt->frames[i].index == index) return &fmt->frames[i];
    return NULL;
}

/* ---------------------------------------------------------------- negotiation ------------------- */

static uint32_t nearest_interval(const struct frame_desc* f, uint32_t want) {
    uint32_t best = f->intervals[0];

    for (unsigned i = 1; i < f->n_intervals; i++) {
        uint32_t a = f->intervals[i] > want ? f->intervals[i] - want : want - f->intervals[i];
        uint32_t b = best > want ? best - want : want - best;
        if (a < b) best = f->intervals[i];
    }
    return best;
}

static void default_params(const struct responder* r, struct stream_params* p) {
    const struct format_desc* fmt = format_by_index(r, 1);

    if (!fmt) fmt = &r->formats[0];
    p->format = fmt;
    p->frame = frame_by_index(fmt, fmt->default_frame);
    if (!p->frame) p->frame = &fmt->frames[0];
    p->interval = nearest_interval(p->frame, p->frame->default_interval);
    p->hint = 0;
}

/*
 * The host picks format, frame and interval; an index we do not have falls back to the first one and
 * an interval is rounded to the nearest listed one, so GET_CUR after SET_CUR always names a real mode.
 */
static void negotiate(const struct responder* r, const uint8_t* data, size_t len,
                      struct stream_params* p) {
    const struct format_desc* fmt;
    const struct frame_desc* frame;
    uint32_t interval = 0;

    default_params(r, p);
    if (len >= 2) p->hint = get_le16(data);
    if (len < 4) return;
    fmt = format_by_index(r, data[2]);
    if (!fmt) return;
    frame = frame_by_index(fmt, data[3]);
    if (!frame) frame = &fmt->frames[0];
    if (len >= 8) interval = get_le32(data + 4);
    p->format = fmt;
    p->frame = frame;
    p->interval = nearest_interval(frame, interval ? interval : frame->default_interval);
}

/* The largest payload one service interval carries at the connected speed (see f_uvc's bind). */
static uint32_t payload_limit(const struct responder* r) {
    unsigned mp = r->maxpacket;

    if (r->speed == USB_SPEED_FULL || r->speed == USB_SPEED_LOW) return mp > 1023 ? 1023 : mp;
    if (mp <= 1024) return mp;
    if (mp <= 2048) return mp / 2 * 2;
    return mp / 3 * 3;
}

static uint32_t frame_bytes(const struct format_desc* fmt, const struct frame_desc* f) {
    if (fmt->fourcc == V4L2_PIX_FMT_MJPEG) return f->max_buffer;
    return (uint32_t)((uint64_t)f->width * f->height * fmt->bpp / 8);
}

static size_t encode_params(const struct responder* r, const struct stream_params* p,
                            uint8_t* out) {
    uint32_t max_frame =
        p->frame->max_buffer ? p->frame->max_buffer : frame_bytes(p->format, p->frame);

    memset(out, 0, STREAM_CTRL_MAX);
    put_le16(out + 0, p->hint);
    out[2] = p->format->index;
    out[3] = p->frame->index;
    put_le32(out + 4, p->interval);
    /* wKeyFrameRate, wPFrameRate, wCompQuality, wCompWindowSize, wDelay: 0 for raw video */
    put_le32(out + 18, max_frame);
    put_le32(out + 22, payload_limit(r));
    if (r->ctrl_size >= 34) {
        put_le32(out + 26, CLOCK_HZ);
        out[30] = 0x03; /* bmFramingInfo: f_uvc sets FID and EOF in every header */
    }
    return r->ctrl_size;
}

/* ---------------------------------------------------------------- requests ---------------------- */

static const char* request_name(uint8_t req) {
    switch (req) {
        case UVC_SET_CUR: return "SET_CUR";
        case UVC_GET_CUR: return "GET_CUR";
        case UVC_GET_MIN: return "GET_MIN";
        case UVC_GET_MAX: return "GET_MAX";
        case UVC_GET_RES: return "GET_RES";
        case UVC_GET_LEN: return "GET_LEN";
        case UVC_GET_INFO: return "GET_INFO";
        case UVC_GET_DEF: return "GET_DEF";
        default: return "?";
    }
}

/*
 * Each handler answers one request: for a GET it fills `out` and returns the length, for SET_CUR it
 * returns 0 to accept the data stage (applied on UVC_EVENT_DATA); a negative value is -error code
 * and the request is stalled.
 */
static int vs_request(struct responder* r, uint8_t req, uint8_t selector, uint8_t* out) {
    struct stream_params p;
    bool probe = selector == UVC_VS_PROBE_CONTROL;

    if (selector != UVC_VS_PROBE_CONTROL && selector != UVC_VS_COMMIT_CONTROL)
        return -ERR_INVALID_CONTROL;
    switch (req) {
        case UVC_SET_CUR: return 0;
        case UVC_GET_CUR: return encode_params(r, probe ? &r->probe : &r->commit, out);
        case UVC_GET_LEN: put_le16(out, r->ctrl_size); return 2;
        case UVC_GET_INFO: out[0] = UVC_CONTROL_CAP_GET | UVC_CONTROL_CAP_SET; return 1;
    }
    /* The commit control has no range: only probe answers MIN/MAX/DEF/RES. */
    if (!probe) return -ERR_INVALID_REQUEST;
    switch (req) {
        case UVC_GET_DEF: default_params(r, &p); return encode_params(r, &p, out);
        case UVC_GET_MIN:
        case UVC_GET_MAX:
            p = r->probe;
            p.interval = p.frame->intervals[0];
            for (unsigned i = 1; i < p.frame->n_intervals; i++) {
                uint32_t v = p.frame->intervals[i];
                if (req == UVC_GET_MIN ? v < p.interval : v > p.interval) p.interval = v;
            }
            return encode_params(r, &p, out);
        case UVC_GET_RES: memset(out, 0, STREAM_CTRL_MAX); return r->ctrl_size;
    }
    return -ERR_INVALID_REQUEST;
}

/* The control for a unit and selector, if the configured descriptors offer it. */
static int find_control(const struct responder* r, uint8_t entity, uint8_t selector) {
    for (unsigned i = 0; i < N_CONTROLS; i++) {
        const struct control_desc* c = &controls[i];
        bool here = c->camera ? entity == r->ct_id : entity == r->pu_id;
        uint32_t bits = c->camera ? r->ct_controls : r->pu_controls;

        if (here && c->selector == selector && (bits >> c->bit & 1)) return i;
    }
    return -1;
}

static void put_value(uint8_t* out, unsigned size, int32_t v) {
    if (size == 1)
        out[0] = (uint8_t)v;
    else if (size == 2)
        put_le16(out, (uint16_t)v);
    else
        put_le32(out, (uint32_t)v);
}

static int32_t get_value(const struct control_desc* c, const uint8_t* in) {
    if (c->size == 1) return c->is_signed ? (int8_t)in[0] : in[0];
    if (c->size == 2) return c->is_signed ? (int16_t)get_le16(in) : get_le16(in);
    return (int32_t)get_le32(in);
}

/*
 * The values the host set, for tests to read: the host driver answers reads from its own cache, so
 * only the camera can tell whether a set reached it. One `name=value` line per control (in UVC's
 * units; auto_exposure is UVC's mode bit: 1 manual, 2 auto), then `sets=N` (SET_CURs applied) and
 * `last=NAME`. Replaced whole (rename), so a reader never sees half a file.
 */
static void write_controls(const struct responder* r, const char* last) {
    char tmp[PATH_MAX];
    FILE* f;

    if (!r->controls_file) return;
    if (snprintf(tmp, sizeof(tmp), "%s.tmp", r->controls_file) >= (int)sizeof(tmp)) return;
    f = fopen(tmp, "w");
    if (!f) {
        logmsg("%s: %s", tmp, strerror(errno));
        return;
    }
    for (unsigned i = 0; i < N_CONTROLS; i++)
        if (find_control(r, controls[i].camera ? r->ct_id : r->pu_id, controls[i].selector) ==
            (int)i)
            fprintf(f, "%s=%ld\n", controls[i].name, (long)r->control_cur[i]);
    fprintf(f, "sets=%lu\nlast=%s\n", r->control_sets, last);
    if (fclose(f) != 0 || rename(tmp, r->controls_file) != 0)
        logmsg("%s: %s", r->controls_file, strerror(errno));
}

static int vc_request(struct responder* r, uint8_t req, uint8_t entity, uint8_t selector,
                      uint8_t* out) {
    const struct control_desc* c;
    int i;

    if (entity == 0) {
        if (selector != UVC_VC_REQUEST_ERROR_CODE_CONTROL) return -ERR_INVALID_CONTROL;
        switch (req) {
            case UVC_GET_CUR: out[0] = r->last_error; return 1;
            case UVC_GET_INFO: out[0] = UVC_CONTROL_CAP_GET; return 1;
            case UVC_GET_LEN: put_le16(out, 1); return 2;
        }
        return -ERR_INVALID_REQUEST;
    }
    if (entity != r->pu_id && entity != r->ct_id) return -ERR_INVALID_UNIT;
    i = find_control(r, entity, selector);
    if (i < 0) return -ERR_INVALID_CONTROL;
    c = &controls[i];
    switch (req) {
        case UVC_SET_CUR:
            /* A camera refuses manual exposure while it exposes by itself. */
            if (c->selector == UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL && c->camera) {
                int ae = find_control(r, r->ct_id, UVC_CT_AE_MODE_CONTROL);

                if (ae >= 0 && r->control_cur[ae] != AE_MANUAL) return -ERR_WRONG_STATE;
            }
            return 0;
        case UVC_GET_CUR: put_value(out, c->size, r->control_cur[i]); return c->size;
        case UVC_GET_RES: put_value(out, c->size, c->res); return c->size;
        case UVC_GET_DEF: put_value(out, c->size, c->def); return c->size;
        case UVC_GET_LEN: put_le16(out, c->size); return 2;
        case UVC_GET_INFO: out[0] = UVC_CONTROL_CAP_GET | UVC_CONTROL_CAP_SET; return 1;
    }
    if (c->kind == CTRL_BITMAP) /* a bitmap control has no MIN/MAX */
        return -ERR_INVALID_REQUEST;
    switch (req) {
        case UVC_GET_MIN: put_value(out, c->size, c->min); return c->size;
        case UVC_GET_MAX: put_value(out, c->size, c->max); return c->size;
    }
    return -ERR_INVALID_REQUEST;
}

/* The size the SET_CUR payload must have, so a short one is stalled before its data stage. */
static unsigned set_size(const struct responder* r, uint8_t intf, uint8_t entity,
                         uint8_t selector) {
    if (intf == r->vs_intf) return 26; /* up to dwMaxPayloadTransferSize; longer blocks are fine */
    int i = find_control(r, entity, selector);

    return i >= 0 ? controls[i].size : 1;
}

static void send_response(struct responder* r, struct uvc_request_data* resp) {
    if (xioctl(r->fd, UVCIOC_SEND_RESPONSE, resp) < 0)
        logmsg("UVCIOC_SEND_RESPONSE (length %d): %s", resp->length, strerror(errno));
}

static void handle_setup(struct responder* r, const struct usb_ctrlrequest* ctrl) {
    struct uvc_request_data resp;
    uint16_t value = __le16_to_cpu(ctrl->wValue);
    uint16_t index = __le16_to_cpu(ctrl->wIndex);
    uint16_t length = __le16_to_cpu(ctrl->wLength);
    uint8_t intf = index & 0xff, entity = index >> 8, selector = value >> 8;
    uint8_t req = ctrl->bRequest;
    bool in = ctrl->bRequestType & USB_DIR_IN;
    uint8_t out[STREAM_CTRL_MAX];
    int ret;

    memset(&resp, 0, sizeof(resp));
    memset(out, 0, sizeof(out));
    r->pending.valid = false;

    if ((ctrl->bRequestType & USB_TYPE_MASK) != USB_TYPE_CLASS ||
        (ctrl->bRequestType & USB_RECIP_MASK) != USB_RECIP_INTERFACE ||
        in != (req != UVC_SET_CUR) || (value & 0xff) != 0)
        ret = -ERR_INVALID_REQUEST;
    else if (intf == r->vs_intf)
        ret = entity ? -ERR_INVALID_UNIT : vs_request(r, req, selector, out);
    else if (intf == r->vc_intf)
        ret = vc_request(r, req, entity, selector, out);
    else
        ret = -ERR_INVALID_UNIT;

    if (ret == 0 && req == UVC_SET_CUR) {
        if (length < set_size(r, intf, entity, selector) || length > sizeof(resp.data))
            ret = -ERR_INVALID_REQUEST;
    }
    if (r->verbose)
        logmsg("setup %02x %s intf %u entity %u cs %u len %u -> %d", ctrl->bRequestType,
               request_name(req), intf, entity, selector, length, ret);

    if (ret < 0) {
        if (!(intf == r->vc_intf && entity == 0 && selector == UVC_VC_REQUEST_ERROR_CODE_CONTROL))
            r->last_error = -ret;
        resp.length = -EL2HLT; /* negative: f_uvc halts ep0, the host sees a STALL */
        send_response(r, &resp);
        return;
    }
    if (!(intf == r->vc_intf && entity == 0)) r->last_error = ERR_NONE;
    if (req == UVC_SET_CUR) {
        r->pending = (struct pending_set){true, intf, entity, selector, length};
        resp.length = length;
    } else {
        if ((size_t)ret > sizeof(out)) ret = sizeof(out);
        memcpy(resp.data, out, ret);
        resp.length = ret < length ? ret : length;
    }
    send_response(r, &resp);
}

static void handle_data(struct responder* r, const struct uvc_request_data* data) {
    struct pending_set ps = r->pending;
    size_t len;

    r->pending.valid = false;
    if (!ps.valid) {
        logmsg("data stage without a SET_CUR: ignored");
        return;
    }
    if (data->length < 0 || (size_t)data->length > sizeof(data->data)) {
        logmsg("data stage of impossible length %d: ignored", data->length);
        return;
    }
    len = data->length;
    if (ps.intf == r->vs_intf) {
        struct stream_params* p = ps.selector == UVC_VS_PROBE_CONTROL ? &r->probe : &r->commit;

        if (len < 4) {
            logmsg("probe/commit of %zu bytes: ignored", len);
            return;
        }
        negotiate(r, data->data, len, p);
        if (ps.selector == UVC_VS_COMMIT_CONTROL) r->probe = *p;
        if (r->verbose || ps.selector == UVC_VS_COMMIT_CONTROL)
            logmsg("%s: format %u (%.4s) frame %u (%ux%u) interval %u",
                   ps.selector == UVC_VS_PROBE_CONTROL ? "probe" : "commit", p->format->index,
                   (const char*)&p->format->fourcc, p->frame->index, p->frame->width,
                   p->frame->height, p->interval);
        return;
    }
    if (ps.intf == r->vc_intf && ps.entity != 0) {
        int i = find_control(r, ps.entity, ps.selector);
        const struct control_desc* c;
        int32_t v;

        if (i < 0 || len < controls[i].size) {
            logmsg("SET_CUR data for entity %u selector %u: ignored", ps.entity, ps.selector);
            return;
        }
        c = &controls[i];
        v = get_value(c, data->data);
        /* The data stage is already acknowledged, so a bad value is dropped or clamped here
		 * rather than stalled. */
        if (c->kind == CTRL_BITMAP) {
            if (!v || (v & (v - 1)) || !(v & c->res)) {
                logmsg("%s 0x%02x refused", c->name, (unsigned)v);
                return;
            }
        } else {
            v = v < c->min ? c->min : v > c->max ? c->max : v;
            v = c->min + (v - c->min) / c->res * c->res;
        }
        r->control_cur[i] = v;
        r->control_sets++;
        if (r->verbose) logmsg("%s = %ld", c->name, (long)v);
        write_controls(r, c->name);
    }
}

/* ---------------------------------------------------------------- streaming --------------------- */

static const uint8_t bar_yuv[8][3] = {
    {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
    {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128},
};

static void draw_bars(uint32_t fourcc, unsigned w, unsigned h, uint8_t* p) {
    if (fourcc == V4L2_PIX_FMT_YUYV) {
        size_t stride = (size_t)w * 2;

        for (unsigned x = 0; x + 1 < w; x += 2) {
            const uint8_t* c = bar_yuv[(size_t)x * 8 / w];
            uint8_t* q = p + (size_t)x * 2;
            q[0] = c[0];
            q[1] = c[1];
            q[2] = c[0];
            q[3] = c[2];
        }
        for (unsigned y = 1; y < h; y++) memcpy(p + y * stride, p, stride);
    } else if (fourcc == V4L2_PIX_FMT_GREY) {
        for (unsigned x = 0; x < w; x++) p[x] = bar_yuv[(size_t)x * 8 / w][0];
        for (unsigned y = 1; y < h; y++) memcpy(p + (size_t)y * w, p, w);
    } else if (fourcc == V4L2_PIX_FMT_Y16) {
        size_t stride = (size_t)w * 2;

        for (unsigned x = 0; x < w; x++) {
            p[2 * x] = 0;
            p[2 * x + 1] = bar_yuv[(size_t)x * 8 / w][0];
        }
        for (unsigned y = 1; y < h; y++) memcpy(p + y * stride, p, stride);
    } else {
        uint8_t* uv = p + (size_t)w * h;

        for (unsigned x = 0; x < w; x++) p[x] = bar_yuv[(size_t)x * 8 / w][0];
        for (unsigned y = 1; y < h; y++) memcpy(p + (size_t)y * w, p, w);
        for (unsigned x = 0; x + 1 < w; x += 2) {
            const uint8_t* c = bar_yuv[(size_t)x * 8 / w];
            uv[x] = c[1];
            uv[x + 1] = c[2];
        }
        for (unsigned y = 1; y < h / 2; y++) memcpy(uv + (size_t)y * w, uv, w);
    }
}

static void stop_stream(struct responder* r, const char* why) {
    struct itimerspec off;
    struct v4l2_requestbuffers rb;
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;

    memset(&off, 0, sizeof(off));
    timerfd_settime(r->timer_fd, 0, &off, NULL);
    if (r->streaming && xioctl(r->fd, VIDIOC_STREAMOFF, &type) < 0)
        logmsg("VIDIOC_STREAMOFF: %s", strerror(errno));
    for (unsigned i = 0; i < r->n_buffers; i++) {
        if (r->buffers[i].mem && r->buffers[i].mem != MAP_FAILED)
            munmap(r->buffers[i].mem, r->buffers[i].length);
        r->buffers[i].mem = NULL;
    }
    if (r->have_buffers) {
        memset(&rb, 0, sizeof(rb));
        rb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        rb.memory = V4L2_MEMORY_MMAP;
        if (xioctl(r->fd, VIDIOC_REQBUFS, &rb) < 0) logmsg("VIDIOC_REQBUFS 0: %s", strerror(errno));
    }
    if (r->streaming)
        logmsg(
            "stream stopped (%s): %lu frames queued, %lu sent, %lu flagged error, %lu ticks "
            "without a free buffer",
            why, r->stat_queued, r->stat_done, r->stat_error, r->stat_skipped);
    r->n_buffers = 0;
    r->have_buffers = false;
    r->streaming = false;
}

static void reclaim_buffers(struct responder* r) {
    struct v4l2_buffer b;

    for (;;) {
        memset(&b, 0, sizeof(b));
        b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(r->fd, VIDIOC_DQBUF, &b) < 0) {
            if (errno != EAGAIN) logmsg("VIDIOC_DQBUF: %s", strerror(errno));
            return;
        }
        if (b.index >= r->n_buffers || !r->buffers[b.index].queued) {
            logmsg("VIDIOC_DQBUF returned buffer %u, not one of ours in flight", b.index);
            continue;
        }
        r->buffers[b.index].queued = false;
        if (b.flags & V4L2_BUF_FLAG_ERROR)
            r->stat_error++;
        else
            r->stat_done++;
    }
}

static void queue_frame(struct responder* r) {
    struct v4l2_buffer b;
    struct timespec now;
    unsigned i;
    uint8_t* p;

    for (i = 0; i < r->n_buffers; i++)
        if (!r->buffers[i].queued) break;
    if (i == r->n_buffers) {
        r->stat_skipped++;
        return;
    }
    p = r->buffers[i].mem;
    if (r->jpegs) {
        const struct jpeg_set* set = r->jpegs;
        const struct jpeg_file* jf = set->schedule[r->frame_counter % set->n_schedule].file;
        size_t keep = set->schedule[r->frame_counter % set->n_schedule].keep;
        char text[COMMENT_TEXT_BYTES + 1];

        /* SOI, the counter's comment, then the file after its own SOI (lengths checked at
		 * load against the buffer, which is at least the frame's maximum). */
        snprintf(text, sizeof(text), "korvex frame %010u", r->frame_counter);
        p[0] = 0xff;
        p[1] = 0xd8;
        p[2] = 0xff;
        p[3] = 0xfe;
        p[4] = 0;
        p[5] = 2 + COMMENT_TEXT_BYTES;
        memcpy(p + 6, text, COMMENT_TEXT_BYTES);
        memcpy(p + 2 + COMMENT_BYTES, jf->data + 2, jf->length - 2);
        r->frame_bytes = keep ? keep : jf->length + COMMENT_BYTES;
    } else {
        put_le32(p, r->frame_counter);
        put_le32(p + 4, ~r->frame_counter);
    }

    memset(&b, 0, sizeof(b));
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    b.bytesused = r->frame_bytes;
    b.field = V4L2_FIELD_NONE;
    /* f_uvc turns the timestamp into the payload header's PTS, as a camera's clock would. */
    clock_gettime(CLOCK_MONOTONIC, &now);
    b.timestamp.tv_sec = now.tv_sec;
    b.timestamp.tv_usec = now.tv_nsec / 1000;
    if (xioctl(r->fd, VIDIOC_QBUF, &b) < 0) {
        /* After a disconnect every tick fails until the event arrives: say it once. */
        if (r->qbuf_failures++ == 0) logmsg("VIDIOC_QBUF %u: %s", i, strerror(errno));
        return;
    }
    r->buffers[i].queued = true;
    if (r->truth)
        fprintf(r->truth, "%u %ld.%06ld\n", r->frame_counter, (long)b.timestamp.tv_sec,
                (long)b.timestamp.tv_usec);
    r->frame_counter++;
    r->stat_queued++;
}

static void start_stream(struct responder* r) {
    const struct stream_params* p = &r->commit;
    struct v4l2_format f;
    struct v4l2_requestbuffers rb;
    struct itimerspec its;
    uint64_t ns;
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    uint32_t want = frame_bytes(p->format, p->frame);

    if (r->streaming || r->n_buffers) stop_stream(r, "restart");
    r->stat_queued = r->stat_done = r->stat_error = r->stat_skipped = 0;
    r->qbuf_failures = 0;
    r->frame_counter = 0;
    r->jpegs = p->format->fourcc == V4L2_PIX_FMT_MJPEG ? p->frame->jpegs : NULL;
    if (p->format->fourcc == V4L2_PIX_FMT_MJPEG && !r->jpegs) {
        logmsg("no JPEGs for %ux%u", p->frame->width, p->frame->height);
        return;
    }

    if (want == 0 || want > MAX_FRAME_BYTES || (p->frame->width & 1) ||
        (p->format->fourcc == V4L2_PIX_FMT_NV12 && (p->frame->height & 1))) {
        logmsg("cannot draw %ux%u", p->frame->width, p->frame->height);
        return;
    }
    memset(&f, 0, sizeof(f));
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    f.fmt.pix.pixelformat = p->format->fourcc;
    f.fmt.pix.width = p->frame->width;
    f.fmt.pix.height = p->frame->height;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    f.fmt.pix.sizeimage = want;
    if (xioctl(r->fd, VIDIOC_S_FMT, &f) < 0) {
        logmsg("VIDIOC_S_FMT %.4s %ux%u: %s", (const char*)&p->format->fourcc, p->frame->width,
               p->frame->height, strerror(errno));
        return;
    }
    if (f.fmt.pix.pixelformat != p->format->fourcc || f.fmt.pix.width != p->frame->width ||
        f.fmt.pix.height != p->frame->height || f.fmt.pix.sizeimage < want ||
        f.fmt.pix.sizeimage > MAX_FRAME_BYTES) {
        logmsg("VIDIOC_S_FMT gave %.4s %ux%u sizeimage %u, not the committed mode",
               (const char*)&f.fmt.pix.pixelformat, f.fmt.pix.width, f.fmt.pix.height,
               f.fmt.pix.sizeimage);
        return;
    }
    r->frame_bytes = want;

    memset(&rb, 0, sizeof(rb));
    rb.count = r->n_buffers_wanted;
    rb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    rb.memory = V4L2_MEMORY_MMAP;
    if (xioctl(r->fd, VIDIOC_REQBUFS, &rb) < 0) {
        logmsg("VIDIOC_REQBUFS %u: %s", r->n_buffers_wanted, strerror(errno));
        return;
    }
    r->have_buffers = true;
    if (rb.count == 0 || rb.count > MAX_BUFFERS) {
        logmsg("VIDIOC_REQBUFS granted %u buffers", rb.count);
        stop_stream(r, "bad grant");
        return;
    }
    r->n_buffers = rb.count;
    memset(r->buffers, 0, sizeof(r->buffers));
    for (unsigned i = 0; i < r->n_buffers; i++) {
        struct v4l2_buffer b;
        void* m;

        memset(&b, 0, sizeof(b));
        b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(r->fd, VIDIOC_QUERYBUF, &b) < 0) {
            logmsg("VIDIOC_QUERYBUF %u: %s", i, strerror(errno));
            stop_stream(r, "querybuf");
            return;
        }
        if (b.index != i || b.length < want || b.length > MAX_FRAME_BYTES + 4096) {
            logmsg("VIDIOC_QUERYBUF %u: index %u length %u for a %u-byte frame", i, b.index,
                   b.length, want);
            stop_stream(r, "querybuf");
            return;
        }
        m = mmap(NULL, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, b.m.offset);
        if (m == MAP_FAILED) {
            logmsg("mmap buffer %u: %s", i, strerror(errno));
            stop_stream(r, "mmap");
            return;
        }
        r->buffers[i].mem = m;
        r->buffers[i].length = b.length;
    }
    /* STREAMON also completes the host's SET_INTERFACE (f_uvc delays its status stage until
	 * now), so it comes before the drawing: the host's request has a 5 s time-out. */
    if (xioctl(r->fd, VIDIOC_STREAMON, &type) < 0) {
        logmsg("VIDIOC_STREAMON: %s", strerror(errno));
        stop_stream(r, "streamon");
        return;
    }
    r->streaming = true;
    if (!r->jpegs)
        for (unsigned i = 0; i < r->n_buffers; i++)
            draw_bars(p->format->fourcc, p->frame->width, p->frame->height, r->buffers[i].mem);

    ns = (uint64_t)p->interval * 100;
    memset(&its, 0, sizeof(its));
    its.it_interval.tv_sec = ns / 1000000000;
    its.it_interval.tv_nsec = ns % 1000000000;
    its.it_value.tv_nsec = 1; /* first frame at once */
    if (timerfd_settime(r->timer_fd, 0, &its, NULL) < 0) {
        logmsg("timerfd_settime: %s", strerror(errno));
        stop_stream(r, "timer");
        return;
    }
    logmsg("streaming %.4s %ux%u, %u buffers, one frame every %u.%04u ms%s",
           (const char*)&p->format->fourcc, p->frame->width, p->frame->height, r->n_buffers,
           p->interval / 10000, p->interval % 10000, r->jpegs ? ", JPEGs from the schedule" : "");
}

/* ---------------------------------------------------------------- events ------------------------ */

static void handle_event(struct responder* r, const struct v4l2_event* ev) {
    struct uvc_event uev;

    memcpy(&uev, ev->u.data, sizeof(uev));
    switch (ev->type) {
        case UVC_EVENT_CONNECT:
            r->speed = uev.speed;
            logmsg("host connected (speed %d)", uev.speed);
            break;
        case UVC_EVENT_DISCONNECT:
            logmsg("host disconnected");
            stop_stream(r, "disconnect");
            r->pending.valid = false;
            break;
        case UVC_EVENT_STREAMON: start_stream(r); break;
        case UVC_EVENT_STREAMOFF: stop_stream(r, "host stream off"); break;
        case UVC_EVENT_SETUP: handle_setup(r, &uev.req); break;
        case UVC_EVENT_DATA: handle_data(r, &uev.data); break;
        default: logmsg("unexpected event 0x%x", ev->type);
    }
}

/* f_uvc keeps at most two events of each of the six kinds we subscribe to. */
#define EVENT_BATCH 16

/* Everything pending is read before anything is answered: a SETUP with another one behind it is a
 * control transfer the host has already given up on (it sends the next only after the last one
 * ended, or after its 5 s time-out when this process was starved that long). Its answer would be
 * taken as the newer transfer's, and a second answer queued before the first went out would queue
 * f_uvc's one ep0 request twice, which wedges the UDC. A real camera never answers late; the
 * nearest it can be done here is to answer only the newest. */
static void drain_events(struct responder* r) {
    static struct v4l2_event batch[EVENT_BATCH];

    for (;;) {
        unsigned n = 0, last_setup = EVENT_BATCH;

        while (n < EVENT_BATCH) {
            memset(&batch[n], 0, sizeof(batch[n]));
            if (xioctl(r->fd, VIDIOC_DQEVENT, &batch[n]) < 0) {
                if (errno != ENOENT && errno != EAGAIN)
                    logmsg("VIDIOC_DQEVENT: %s", strerror(errno));
                break;
            }
            if (batch[n].type == UVC_EVENT_SETUP) last_setup = n;
            n++;
        }
        for (unsigned i = 0; i < n; i++) {
            if (batch[i].type == UVC_EVENT_SETUP && i != last_setup) {
                logmsg("a class request the host no longer waits for: not answered");
                r->pending.valid = false;
                continue;
            }
            handle_event(r, &batch[i]);
        }
        if (n < EVENT_BATCH) return;
    }
}

/* The gadget's own node is the output node whose driver is f_uvc's "g_uvc"; with several, the one
 * whose function_name is our configfs folder's. */
static int open_gadget_node(struct responder* r) {
    const char* fname = strrchr(r->gadget_dir, '/');
    char path[64];

    fname = fname ? fname + 1 : r->gadget_dir;
    for (int n = 0; n < 64; n++) {
        struct v4l2_capability cap;
        char sysdir[96], fn[128];
        const char* dev = r->device;
        int fd;

        if (!dev) {
            snprintf(path, sizeof(path), "/dev/video%d", n);
            dev = path;
        }
        fd = open(dev, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            memset(&cap, 0, sizeof(cap));
            if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                !strncmp((const char*)cap.driver, "g_uvc", sizeof(cap.driver)) &&
                ((cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities) &
                 V4L2_CAP_VIDEO_OUTPUT)) {
                bool match = true;

                if (!r->device) {
                    snprintf(sysdir, sizeof(sysdir), "/sys/class/video4linux/video%d", n);
                    if (read_attr(sysdir, "function_name", fn, sizeof(fn)) > 0) {
                        fn[strcspn(fn, "\n")] = '\0';
                        match = !strcmp(fn, fname);
                    }
                }
                if (match) {
                    logmsg("gadget node %s (card %.32s, bus %.32s)", dev, cap.card, cap.bus_info);
                    return fd;
                }
            }
            close(fd);
        }
        if (r->device) {
            logmsg("%s is not a UVC gadget output node", r->device);
            return -1;
        }
    }
    logmsg("no UVC gadget node (driver g_uvc) under /dev/video*");
    return -1;
}

static void on_signal(int sig) {
    (void)sig;
    stop_requested = 1;
}

static void usage(void) {
    fprintf(stderr,
            "usage: uvc-responder -g CONFIGFS_FUNCTION_DIR [-d /dev/videoN] [-b BUFFERS]\n"
            "                     [-p PIDFILE] [-c VC_INTF] [-s VS_INTF] [-j JPEG_DIR]\n"
            "                     [-C CONTROLS_FILE] [-t TRUTH_FILE] [-v]\n");
}

int main(int argc, char** argv) {
    static struct responder r;
    static const int events[] = {UVC_EVENT_CONNECT,   UVC_EVENT_DISCONNECT, UVC_EVENT_STREAMON,
                                 UVC_EVENT_STREAMOFF, UVC_EVENT_DATA,       UVC_EVENT_SETUP};
    struct sigaction sa;
    unsigned long v;
    char* end;
    int opt, status = 1;

    r.n_buffers_wanted = 4;
    r.vc_intf = 0; /* gadget-up's configuration holds this one function: interfaces 0 and 1 */
    r.vs_intf = 1;
    r.fd = r.timer_fd = -1;
    r.speed = USB_SPEED_HIGH;
    while ((opt = getopt(argc, argv, "g:d:b:p:c:s:j:C:t:vh")) != -1) {
        switch (opt) {
            case 'g': r.gadget_dir = optarg; break;
            case 'j': r.jpeg_dir = optarg; break;
            case 'C': r.controls_file = optarg; break;
            case 't': r.truth_file = optarg; break;
            case 'd': r.device = optarg; break;
            case 'p': r.pid_file = optarg; break;
            case 'v': r.verbose = true; break;
            case 'b':
            case 'c':
            case 's':
                errno = 0;
                v = strtoul(optarg, &end, 0);
                if (errno || *end || end == optarg || v > (opt == 'b' ? MAX_BUFFERS : 255u) ||
                    (opt == 'b' && v == 0)) {
                    usage();
                    return 2;
                }
                if (opt == 'b')
                    r.n_buffers_wanted = v;
                else if (opt == 'c')
                    r.vc_intf = v;
                else
                    r.vs_intf = v;
                break;
            default: usage(); return opt == 'h' ? 0 : 2;
        }
    }
    if (!r.gadget_dir || optind != argc) {
        usage();
        return 2;
    }
    setvbuf(stderr, NULL, _IOLBF, 0);
    if (load_config(&r) || load_jpegs(&r)) {
        free_jpegs(&r);
        return 1;
    }
    for (unsigned i = 0; i < r.n_formats; i++)
        for (unsigned j = 0; j < r.formats[i].n_frames; j++) {
            const struct frame_desc* f = &r.formats[i].frames[j];
            logmsg("format %u %.4s frame %u %ux%u, %u intervals, default %u", r.formats[i].index,
                   (const char*)&r.formats[i].fourcc, f->index, f->width, f->height, f->n_intervals,
                   f->default_interval);
        }
    default_params(&r, &r.probe);
    r.commit = r.probe;
    for (unsigned i = 0; i < N_CONTROLS; i++) r.control_cur[i] = controls[i].def;
    write_controls(&r, "");

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal; /* no SA_RESTART: poll() must return to see the flag */
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);

    r.timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (r.timer_fd < 0) {
        logmsg("timerfd_create: %s", strerror(errno));
        return 1;
    }
    r.fd = open_gadget_node(&r);
    if (r.fd < 0) goto out;
    /* SETUP last: subscribing to it is what lets f_uvc connect to the bus, and from then on every
	 * other event must already be delivered. */
    for (size_t i = 0; i < sizeof(events) / sizeof(events[0]); i++) {
        struct v4l2_event_subscription sub;

        memset(&sub, 0, sizeof(sub));
        sub.type = events[i];
        if (xioctl(r.fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
            logmsg("VIDIOC_SUBSCRIBE_EVENT 0x%x: %s%s", events[i], strerror(errno),
                   errno == EBUSY ? " (another responder holds this gadget)" : "");
            goto out;
        }
    }
    if (r.truth_file) {
        /* Line-buffered: a test reads it while the responder runs. */
        r.truth = fopen(r.truth_file, "we");
        if (!r.truth || setvbuf(r.truth, NULL, _IOLBF, 0) != 0) {
            logmsg("%s: cannot write", r.truth_file);
            goto out;
        }
    }
    if (r.pid_file) {
        FILE* pf = fopen(r.pid_file, "w");

        if (!pf || fprintf(pf, "%ld\n", (long)getpid()) < 0 || fclose(pf) != 0) {
            logmsg("%s: cannot write", r.pid_file);
            goto out;
        }
    }
    logmsg("ready");

    while (!stop_requested) {
        struct pollfd pfd[2] = {{r.fd, POLLPRI, 0}, {r.timer_fd, POLLIN, 0}};
        int n = poll(pfd, 2, -1);

        if (n < 0) {
            if (errno == EINTR) continue;
            logmsg("poll: %s", strerror(errno));
            goto out;
        }
        if (pfd[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            logmsg("gadget node gone (revents 0x%x)", pfd[0].revents);
            goto out;
        }
        if (pfd[0].revents & POLLPRI) drain_events(&r);
        if (pfd[1].revents & POLLIN) {
            uint64_t ticks;

            /* Late ticks are not made up: one frame per wake keeps the rate at or below the
			 * committed one instead of bursting. */
            if (read(r.timer_fd, &ticks, sizeof(ticks)) == sizeof(ticks) && r.streaming) {
                reclaim_buffers(&r);
                queue_frame(&r);
                if (ticks > 1) r.stat_skipped += ticks - 1;
            }
        }
    }
    logmsg("stopping on a signal");
    status = 0;
out:
    if (r.fd >= 0) {
        stop_stream(&r, "exit");
        close(r.fd); /* releases the SETUP subscription: f_uvc disconnects from the bus */
    }
    if (r.timer_fd >= 0) close(r.timer_fd);
    if (r.truth) fclose(r.truth);
    if (r.pid_file && status == 0) unlink(r.pid_file);
    free_jpegs(&r);
    return status;
}
