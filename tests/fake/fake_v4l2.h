/* A fake V4L2 kernel for tests: a preloaded library (LD_PRELOAD=libfake_v4l2.so) that answers the
 * C library's calls for its own "/dev" entries and descriptors, and passes every other call on.
 *
 * Conventions of this API:
 *  - Every function may be called from any thread; one mutex guards the whole fake, the same one
 *    its interposed libc calls take, so a test may drive the fake while a capture thread streams.
 *  - Functions returning int answer 0 on success or a negative errno: -ENOENT for a node name
 *    that is not configured, -EINVAL for an argument out of range, -EEXIST for a duplicate name.
 *  - Node names are bare ("video0"); the fake answers for "/dev/<name>".
 *  - Configuration and counters live until fake_v4l2_reset(). A reset closes nothing the caller
 *    owns: descriptors and mappings still open become orphans (every ioctl answers ENODEV) and
 *    are counted under FAKE_V4L2_ORPHAN_FDS / FAKE_V4L2_ORPHAN_MAPPINGS until released.
 *
 * README.md beside this file describes the behaviour and the pixel pattern in full.
 */
#ifndef FAKE_V4L2_H
#define FAKE_V4L2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls the fake counts, logs and can make fail (fake_v4l2_fail). */
enum fake_v4l2_call {
    FAKE_V4L2_CALL_OPEN = 0,
    FAKE_V4L2_CALL_QUERYCAP,
    FAKE_V4L2_CALL_ENUM_FMT,
    FAKE_V4L2_CALL_G_FMT,
    FAKE_V4L2_CALL_S_FMT,
    FAKE_V4L2_CALL_TRY_FMT,
    FAKE_V4L2_CALL_G_PARM,
    FAKE_V4L2_CALL_S_PARM,
    FAKE_V4L2_CALL_REQBUFS,
    FAKE_V4L2_CALL_QUERYBUF,
    FAKE_V4L2_CALL_QBUF,
    FAKE_V4L2_CALL_DQBUF,
    FAKE_V4L2_CALL_STREAMON,
    FAKE_V4L2_CALL_STREAMOFF,
    FAKE_V4L2_CALL_ENUM_FRAMESIZES,
    FAKE_V4L2_CALL_ENUM_FRAMEINTERVALS,
    FAKE_V4L2_CALL_MMAP,
    FAKE_V4L2_CALL_MUNMAP, /* counted only; never fails */
    FAKE_V4L2_CALL_CLOSE,  /* counted only; never fails */
    FAKE_V4L2_CALL_QUERY_EXT_CTRL,
    FAKE_V4L2_CALL_QUERYMENU,
    FAKE_V4L2_CALL_G_EXT_CTRLS,
    FAKE_V4L2_CALL_S_EXT_CTRLS,
    FAKE_V4L2_CALL_OTHER_IOCTL, /* any other request: answered ENOTTY */
    FAKE_V4L2_CALL_COUNT
};

/* What fake_v4l2_state() reports. Per node unless marked global; with node == NULL the per-node
 * quantities are summed over the configured nodes. */
enum fake_v4l2_state {
    FAKE_V4L2_OPEN_FDS = 0,      /* descriptors open now, dead ones included */
    FAKE_V4L2_MAPPINGS,          /* user mappings of buffers not yet unmapped */
    FAKE_V4L2_BUFFERS,           /* buffers allocated by REQBUFS and not yet freed */
    FAKE_V4L2_QUEUED,            /* buffers owned by the driver, waiting to be filled */
    FAKE_V4L2_DONE,              /* filled buffers waiting for DQBUF */
    FAKE_V4L2_STREAMING,         /* 1 while streaming (summed: streams on) */
    FAKE_V4L2_PLUGGED,           /* 1 while the node is present in "/dev" */
    FAKE_V4L2_FRAMES_FILLED,     /* buffers completed by fills (driver thread or on demand) */
    FAKE_V4L2_FRAMES_DROPPED,    /* driver-thread frames lost for want of a queued buffer */
    FAKE_V4L2_FAILURES_INJECTED, /* calls that failed through fake_v4l2_fail rules */
    FAKE_V4L2_LAST_PARM_NUM,     /* timeperframe the caller asked in its last S_PARM */
    FAKE_V4L2_LAST_PARM_DEN,
    FAKE_V4L2_PARM_NUM, /* timeperframe in force (as answered) */
    FAKE_V4L2_PARM_DEN,
    FAKE_V4L2_WIDTH, /* format in force */
    FAKE_V4L2_HEIGHT,
    FAKE_V4L2_PIXELFORMAT,
    FAKE_V4L2_SIZEIMAGE,
    FAKE_V4L2_BUFFER_LENGTH,      /* length of each allocated buffer (0 without buffers) */
    FAKE_V4L2_LAST_REQBUFS_COUNT, /* count the caller asked in its last REQBUFS */
    FAKE_V4L2_SEQUENCE,           /* sequence number the next filled frame gets */
    FAKE_V4L2_WATCHES,            /* global: live inotify watches on the fake's two folders */
    FAKE_V4L2_ORPHAN_FDS,         /* global: descriptors left open across a reset */
    FAKE_V4L2_ORPHAN_MAPPINGS,    /* global: mappings left across a reset */
    FAKE_V4L2_STATE_COUNT
};

/* S_FMT / TRY_FMT behaviour (failing is a fake_v4l2_fail rule on FAKE_V4L2_CALL_S_FMT). */
enum fake_v4l2_fmt_mode {
    FAKE_V4L2_FMT_NEAREST = 0, /* default, as drivers do: nearest size of the node's size table */
    FAKE_V4L2_FMT_ACCEPT = 1   /* any width and height taken as asked (0 becomes 1) */
};

/* S_PARM behaviour (failing is a fake_v4l2_fail rule on FAKE_V4L2_CALL_S_PARM). */
enum fake_v4l2_parm_mode {
    FAKE_V4L2_PARM_NEAREST = 0, /* default, vivid's rule over the interval table, see README */
    FAKE_V4L2_PARM_ACCEPT = 1   /* the asked timeperframe is taken as is; x/0 keeps the current */
};

/* Flags of fake_v4l2_unplug(); 0 is vivid's unbind: every descriptor is dead at once. */
enum fake_v4l2_unplug_flags {
    /* uvcvideo's second order: buffers already filled can still be dequeued by the streaming
     * descriptor; every other call answers ENODEV; once drained, the descriptor is dead. */
    FAKE_V4L2_UNPLUG_DRAIN = 1,
    /* uvcvideo's third order: every queued buffer completes with V4L2_BUF_FLAG_ERROR and
     * bytesused 0, then as FAKE_V4L2_UNPLUG_DRAIN. */
    FAKE_V4L2_UNPLUG_ERROR_QUEUED = 2,
    /* vivid's "Disconnect" control: descriptors die as above but the node stays listed and its
     * file stays (no inotify event); opening it fails with ENODEV until fake_v4l2_replug(), or
     * until the last descriptor of the node is closed: then vivid reconnects it (fresh device
     * state, no event), as vivid_fop_release does. */
    FAKE_V4L2_UNPLUG_KEEP_NODE = 4
};

/* How the next filled frame looks. Initialise with fake_v4l2_frame_init(). */
typedef struct fake_v4l2_frame {
    int64_t bytesused;     /* < 0: the image size (sizeimage, at most the buffer's length)
                              less short_by; >= 0: reported as given, even beyond the length */
    uint32_t short_by;     /* bytes taken off the image size when bytesused < 0 */
    uint32_t flags;        /* added to the dequeued buffer's flags, e.g. V4L2_BUF_FLAG_ERROR;
                              timestamp-type bits replace TIMESTAMP_MONOTONIC */
    int32_t has_timestamp; /* 0: stamp CLOCK_MONOTONIC at fill time, as the kernel does */
    int32_t reserved;
    int64_t tv_sec; /* the timestamp when has_timestamp != 0 */
    int64_t tv_usec;
    int64_t report_index; /* < 0: DQBUF reports the buffer's own index; else this value */
    const void* data;     /* NULL: the pattern (README); else these bytes, the rest zeroed */
    size_t data_len;
} fake_v4l2_frame;

/* ---- lifetime, folders -------------------------------------------------------------------- */

/* Forgets every node, entry, rule, counter and the log; removes the temporary folders and makes
 * new ones. Descriptors and mappings still open stay valid objects but become orphans. */
void fake_v4l2_reset(void);

/* 1 when this library's opendir/open/ioctl are the ones the process resolves (loaded by
 * LD_PRELOAD, or linked ahead of libc), else 0: without it nothing is faked. */
int fake_v4l2_preloaded(void);

/* The real folder standing for "/dev": it holds one file per entry listed, created and removed
 * as nodes are plugged and unplugged, so inotify watches on "/dev" (redirected here) see
 * IN_CREATE/IN_ATTRIB and IN_ATTRIB/IN_DELETE with the node's name. Valid until the next reset. */
const char* fake_v4l2_dev_dir(void);
/* The real folder standing for "/sys/class/video4linux" (opening paths below it reaches this
 * folder): empty, as the fake writes to it only for fake_v4l2_set_usb; a test may create files
 * there itself. Beside it ("<this>/../..") the folder standing for "/sys". */
const char* fake_v4l2_sysfs_dir(void);

/* ---- what "/dev" holds ---------------------------------------------------------------------- */

/* Appends a video node, plugged, with the defaults: card "Fake Camera", device_caps 0x05230005
 * (vivid's capture node), capabilities = device_caps | V4L2_CAP_DEVICE_CAPS, formats YUYV and
 * NV12 with vivid's webcam sizes and intervals, format 640x480 YUYV at 1/5 s, REQBUFS grants as
 * vb2 (2..32), no driver thread. opendir("/dev") lists ".", "..", then every entry in the order
 * added. */
int fake_v4l2_add_node(const char* name);
/* Appends a listed name that is not a fake node (e.g. "null", "videodev-notes"). d_type is the
 * dirent type readdir reports (DT_CHR is 2, DT_REG is 8). Opening "/dev/<name>" is not faked. */
int fake_v4l2_add_entry(const char* name, unsigned char d_type);

/* ---- QUERYCAP ------------------------------------------------------------------------------- */

/* card: len <= 32 bytes taken verbatim (32 leaves no NUL; any bytes, UTF-8 or not). */
int fake_v4l2_set_card(const char* node, const void* card, size_t len);
int fake_v4l2_set_caps(const char* node, uint32_t capabilities, uint32_t device_caps);
/* What VIDIOC_QUERYCAP reports as driver and bus_info (each NULL: unchanged; at most 31 bytes).
 * The default is driver "fake_v4l2", bus_info "platform:fake-<node>". */
int fake_v4l2_set_bus_info(const char* node, const char* driver, const char* bus_info);
/* Makes the node a USB camera as uvcvideo and udev show one: driver "uvcvideo", bus_info
 * "usb-0000:00:14.0-<port>" (port as "2" or "1.4"), and in the fake's folders sysfs's
 * class/video4linux/<node> link to its device folders (idVendor, idProduct, serial unless NULL,
 * the interface's bInterfaceNumber, the node's index 0) and udev's /dev/v4l links
 * by-id/usb-<card>[_<serial>]-video-index0 and by-path/pci-0000:00:14.0-usb-0:<port>:1.<interface>
 * -video-index0. A later call replaces the links of an earlier one (a camera moved to another
 * port). Opening "/sys/class/video4linux/..." or "/dev/v4l/..." reaches the fake's folders. */
int fake_v4l2_set_usb(const char* node, uint16_t vendor_id, uint16_t product_id, const char* serial,
                      const char* port, uint32_t interface_number);

/* ---- controls ------------------------------------------------------------------------------ */

/* One control of a node. Initialise with fake_v4l2_control_init() (all 0, step 1, elems 1). */
typedef struct fake_v4l2_control {
    uint32_t id;      /* V4L2_CID_* (no NEXT flags) */
    uint32_t type;    /* V4L2_CTRL_TYPE_* */
    const char* name; /* the driver's name, at most 31 bytes (copied) */
    int64_t minimum;  /* for a string: its shortest and longest length */
    int64_t maximum;
    uint64_t step;
    int64_t default_value; /* a string's default is `minimum` spaces, as the control core's */
    uint32_t flags;        /* V4L2_CTRL_FLAG_*: READ_ONLY, VOLATILE, DISABLED, SLIDER, ... */
    uint32_t elems;        /* more than 1: an array (described, never read or set) */
    uint32_t master_id;    /* not 0: INACTIVE while that control's value is not master_manual */
    uint32_t reserved;
    int64_t master_manual;
    int32_t inactive_error;     /* errno of a set while inactive (uvcvideo: EACCES); 0: taken */
    int32_t busy_error;         /* errno of a set while the node streams (EBUSY), GRABBED then */
    int32_t out_of_range_error; /* 0: clamped and rounded to the step (the control core); else
                                   the errno of a set outside the range (a strict driver) */
    int32_t reserved2;
} fake_v4l2_control;

void fake_v4l2_control_init(fake_v4l2_control* control);
/* -EINVAL for a duplicate id, a name too long, a range upside down. */
int fake_v4l2_add_control(const char* node, const fake_v4l2_control* control);
/* An entry of a menu (name) or integer menu (value); indexes never added are skipped. */
int fake_v4l2_add_menu_entry(const char* node, uint32_t id, uint32_t index, const char* name,
                             int64_t value);
/* The preset of README ("Controls"): vivid's user controls and test controls of every type,
 * uvcvideo's camera controls with their automatic modes, a strict, a busy, a disabled and an
 * array control. */
int fake_v4l2_add_camera_controls(const char* node);
/* What the camera holds now: the value (a button: how often it was pressed); -EINVAL for a
 * string control or an unknown id. */
int fake_v4l2_control_value(const char* node, uint32_t id, int64_t* value);
/* A string control's value, NUL-terminated into buf; -ENOSPC when it does not fit. */
int fake_v4l2_control_string(const char* node, uint32_t id, char* buf, size_t size);
/* The camera changes a number control itself (a volatile control, say), unchecked. */
int fake_v4l2_set_control_value(const char* node, uint32_t id, int64_t value);

/* ---- failure injection ---------------------------------------------------------------------- */

/* The nth call of that kind on the node, counted from now (1 = the next one), fails with
 * error (a positive errno) and changes nothing; nth == 0 makes every call of that kind fail
 * until fake_v4l2_clear_failures(). Several rules may be set. A dead node answers ENODEV before
 * any rule is consulted. Not for MUNMAP and CLOSE. */
int fake_v4l2_fail(const char* node, int call, uint32_t nth, int error);
int fake_v4l2_clear_failures(const char* node);
/* A slow driver: the next ioctl of that kind on the node (not MMAP, MUNMAP, CLOSE or OPEN)
 * waits in the fake for timeout_ms, or until fake_v4l2_let_go() or a reset, then goes on as
 * usual. fake_v4l2_wait_held waits up to timeout_ms for a caller to be held: 1 when one is, 0 when
 * none came; fake_v4l2_held is 1 while a caller is held; fake_v4l2_let_go answers 1 when it
 * released a caller, 0 when none was held. */
int fake_v4l2_hold(const char* node, int call, uint32_t timeout_ms);
int fake_v4l2_wait_held(const char* node, int timeout_ms);
int fake_v4l2_held(const char* node);
int fake_v4l2_let_go(const char* node);
/* ENUM_FRAMESIZES (call FAKE_V4L2_CALL_ENUM_FRAMESIZES; width/height ignored) or
 * ENUM_FRAMEINTERVALS at this index fails with error, for pixelformat (0: any) and
 * width x height (0 x 0: any), every time until reset. */
int fake_v4l2_enum_fail(const char* node, int call, uint32_t pixelformat, uint32_t width,
                        uint32_t height, uint32_t index, int error);

/* ---- formats -------------------------------------------------------------------------------- */

int fake_v4l2_set_fmt_mode(const char* node, int mode);
/* zero_rate_error: a positive errno for S_PARM with a denominator of 0, or 0 to answer it. */
int fake_v4l2_set_parm_mode(const char* node, int mode, int zero_rate_error);
/* Pixel formats ENUM_FMT lists and S_FMT accepts (others become the first), n <= 64. */
int fake_v4l2_set_formats(const char* node, const uint32_t* fourccs, size_t n);
/* Empties every size and interval table of the node. */
int fake_v4l2_clear_tables(const char* node);
/* Appends to ENUM_FRAMESIZES' table for the format. type is V4L2_FRMSIZE_TYPE_DISCRETE (1),
 * _CONTINUOUS (2) or _STEPWISE (3); a/b are width/height for discrete, else the arguments are
 * min_width, max_width, step_width, min_height, max_height, step_height. The table is answered
 * entry by entry, index by index, whatever the mix of kinds; past its end EINVAL. */
int fake_v4l2_add_size(const char* node, uint32_t pixelformat, uint32_t type, uint32_t a,
                       uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f);
/* Appends to ENUM_FRAMEINTERVALS' table for the format and size (width = height = 0: every size
 * without a table of its own). type as for sizes; discrete uses num/den of the first fraction;
 * others give min, max and step fractions. A numerator of 0 is stored as given. */
int fake_v4l2_add_interval(const char* node, uint32_t pixelformat, uint32_t width, uint32_t height,
                           uint32_t type, uint32_t num0, uint32_t den0, uint32_t num1,
                           uint32_t den1, uint32_t num2, uint32_t den2);

/* ---- buffers -------------------------------------------------------------------------------- */

/* grant: 0 = vb2's rule (asked count clamped to 2..32); else every REQBUFS with count > 0 gets
 * exactly this many (1..256). */
int fake_v4l2_set_reqbufs_grant(const char* node, uint32_t grant);
/* Each buffer's length is sizeimage + delta (at least 1). A negative delta makes buffers
 * smaller than the image, as a hostile driver could. */
int fake_v4l2_set_buffer_extra(const char* node, int64_t delta);

/* From the next S_FMT (TRY_FMT too), every row of every plane is followed by `bytes` pad bytes,
 * as drivers with aligned lines do: bytesperline = packed row + bytes, sizeimage grows with it.
 * The pattern then lies in the rows as it would packed (pad bytes 0xEE), so a reader that honours
 * bytesperline sees exactly the pattern; one that does not, a shear. 0 (the default): packed.
 * bytes <= 4096. */
int fake_v4l2_set_row_padding(const char* node, uint32_t bytes);
/* ---- multi-planar queues --------------------------------------------------------------------
 * A node whose device_caps (fake_v4l2_set_caps) hold V4L2_CAP_VIDEO_CAPTURE_MPLANE and not
 * V4L2_CAP_VIDEO_CAPTURE is multi-planar, as vivid with multiplanar=2: every call naming a buffer
 * type takes V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE only (the single-planar type is EINVAL), formats
 * travel as v4l2_pix_format_mplane and buffers with their v4l2_plane records. NV12M has two
 * planes (luma, then chroma of (h + 1) / 2 rows), YUV420M three (Y, U, V, the chroma planes of
 * half the line length and (h + 1) / 2 rows), every other format one; each plane is a mapping of
 * its own (its own mem_offset) and row padding grows every plane's lines. The pattern lies in the
 * planes as it would in a packed image of the contiguous layout (luma, then chroma), pad bytes
 * 0xEE around it. */

/* From the next REQBUFS, each plane of each buffer starts with `bytes` bytes before its image
 * (0xEE), and DQBUF reports them as the plane's data_offset (bytesused counting them, as V4L2
 * defines it). Multi-planar nodes only; bytes <= 65536. */
int fake_v4l2_set_data_offset(const char* node, uint32_t bytes);
/* A hostile driver's plane records: DQBUF reports plane `plane` (< 3) with this bytesused and
 * data_offset (each < 0: as filled) for every frame from now on. */
int fake_v4l2_set_plane_answer(const char* node, uint32_t plane, int64_t bytesused,
                               int64_t data_offset);
/* A hostile driver's plane counts: S_FMT/G_FMT/TRY_FMT answer num_planes = fmt_planes, and DQBUF
 * records say length = dqbuf_planes (writing at most as many plane records as the caller's array
 * holds); 0 keeps the format's own count. Buffers keep the format's planes. */
int fake_v4l2_set_plane_counts(const char* node, uint32_t fmt_planes, uint32_t dqbuf_planes);

/* From the next S_FMT (TRY_FMT too), the format's field order is `field` (a V4L2_FIELD_*, e.g.
 * V4L2_FIELD_ALTERNATE as vivid's HDMI input at 1080i answers), and DQBUF reports it; sizes are
 * unchanged. V4L2_FIELD_NONE (1) is the default. */
int fake_v4l2_set_field(const char* node, uint32_t field);

/* ---- streaming ------------------------------------------------------------------------------ */

/* Metadata capture nodes, as uvcvideo's second node of a camera. fake_v4l2_add_meta_node adds the
 * node `name` beside `video`, which must have a USB identity (fake_v4l2_set_usb): its sysfs
 * device folder is the video node's interface, its driver, bus_info and card the video node's,
 * device_caps META_CAPTURE | STREAMING, its one format V4L2_META_FMT_UVC with buffers of 10 KiB,
 * and its queue takes V4L2_BUF_TYPE_META_CAPTURE; S_FMT answers EBUSY while `video` has buffers
 * (uvcvideo's rule). While it streams, each buffer filled on
 * `video` first completes one of its queued buffers with the same sequence number and
 * timestamp, holding one record of V4L2_META_FMT_UVC: the buffer's stamp in ns and its frame
 * number, header length 12, flags EOH|SCR|PTS|EOF|FID, PTS = the 48 MHz camera clock
 * (host nanoseconds * 48 / 1000, 32 bits) at the start of the frame period (stamp - 1/fps),
 * SCR = that clock 1 ms before the stamp and its frame number (ms, 11 bits). With none of its
 * buffers queued, a frame gets no metadata (frames_dropped counts it).
 * fake_v4l2_set_meta_payloads: the next `count` metadata buffers take these bytes instead, one
 * each, bytesused the payload's length (even beyond the buffer's). fake_v4l2_set_meta_rule: the
 * next `skip` frames get no metadata buffer, and every metadata buffer's sequence number is the
 * frame's plus `skew`. -EINVAL for a node that is not a metadata node. */
int fake_v4l2_add_meta_node(const char* name, const char* video);
int fake_v4l2_set_meta_payloads(const char* node, const void* const* data, const size_t* lens,
                                size_t count);
int fake_v4l2_set_meta_rule(const char* node, uint32_t skip, int32_t skew);

void fake_v4l2_frame_init(fake_v4l2_frame* frame);
/* How frames look from now on (the driver thread and fake_v4l2_fill(node, NULL)); NULL restores
 * the defaults. The data bytes, if any, are copied. */
int fake_v4l2_set_frame(const char* node, const fake_v4l2_frame* frame);
/* Payloads (a compressed stream's frames, say) that frames filled with the node's setting take in
 * turn from now on, starting with the first: payload i's bytes, the rest of the buffer zeroed,
 * with bytesused its own length; the other fields of the node's frame still apply. count 0
 * returns to the node's frame alone. The bytes are copied. */
int fake_v4l2_set_payloads(const char* node, const void* const* data, const size_t* lens,
                           size_t count);
/* The driver thread fills the oldest queued buffer every 1/fps s while streaming; a frame due
 * with nothing queued is dropped (its sequence number is used up). fps == 0: no thread (the
 * default); fps < 0: the rate of the timeperframe in force. */
int fake_v4l2_set_rate(const char* node, double fps);
/* The next frame filled on the streaming node gets this sequence number, and those after it count
 * on from there (32 bits: 0xffffffff is followed by 0): a jump forward is frames the driver never
 * delivered, a number near the top makes the counter wrap. STREAMON starts the count at 0 again.
 * -EINVAL when not streaming. */
int fake_v4l2_set_sequence(const char* node, uint32_t sequence);
/* vb2's queue error (vivid's "inject_fatal_streaming_error"): the stream stays on but every
 * DQBUF and QBUF answers EIO, and the streaming descriptor polls ready at once, until STREAMOFF
 * (or the queue is freed). -EINVAL when not streaming. */
int fake_v4l2_stream_error(const char* node);
/* Fills the oldest queued buffer now, as the driver would; frame NULL uses the node's setting.
 * Returns 0, -EAGAIN when no buffer is queued, -EINVAL when not streaming, -ENODEV unplugged. */
int fake_v4l2_fill(const char* node, const fake_v4l2_frame* frame);

/* ---- hot-plug ------------------------------------------------------------------------------- */

/* The node leaves "/dev" (its file in the dev folder is chmod-ed then removed) and its
 * descriptors die: poll reports POLLIN|POLLERR|POLLHUP (and POLLPRI if asked), select readable
 * and exceptional, every ioctl and mmap ENODEV; opening the path ENOENT (ENODEV with
 * FAKE_V4L2_UNPLUG_KEEP_NODE). Existing mappings stay readable. flags: fake_v4l2_unplug_flags.
 * -EALREADY if already unplugged. */
int fake_v4l2_unplug(const char* node, int flags);
/* The node comes back under the same name with its configuration and a fresh device state
 * (format, rate, no buffers); old descriptors stay dead. -EALREADY if plugged. */
int fake_v4l2_replug(const char* node);

/* ---- threads -------------------------------------------------------------------------------- */

/* The nth pthread_create of the process from now (1 = the next one) fails with error (a positive
 * errno, e.g. EAGAIN as when threads run out) and creates nothing; error 0 clears. One rule at a
 * time; reset clears it. Not per node: a thread belongs to no device. */
int fake_v4l2_fail_thread_start(uint32_t nth, int error);

/* ---- observation ---------------------------------------------------------------------------- */

/* A fake_v4l2_state value; node NULL sums over the configured nodes. Negative errno on error. */
int64_t fake_v4l2_state(const char* node, int what);
/* How many calls of that kind the node received since reset (failed ones included); node NULL
 * sums over nodes. */
int64_t fake_v4l2_calls(const char* node, int call);
/* Copies the call log (one line per call, newest last, at most the last 4096 calls) as a NUL
 * terminated string into buf and returns the length of the whole log. */
size_t fake_v4l2_log(char* buf, size_t size);

/* ---- the pattern ---------------------------------------------------------------------------- */

/* Writes the pattern of frame `sequence` into buf (see README). */
void fake_v4l2_pattern_fill(void* buf, size_t len, uint32_t sequence, uint32_t pixelformat);
/* Checks buf against the pattern of the sequence number its header carries: returns -1 when all
 * len bytes match, else the offset of the first byte that does not (0 for a bad header, or
 * len < 16). *sequence (if not NULL) receives the header's sequence when the header is valid. */
int64_t fake_v4l2_pattern_check(const void* buf, size_t len, uint32_t* sequence);

#ifdef __cplusplus
}
#endif

#endif /* FAKE_V4L2_H */
