// The ioctls a node answers: one handler per request (S_FMT/TRY_FMT, G_PARM/S_PARM and
// STREAMON/STREAMOFF share theirs), found through one table that also says what each request
// records before it can fail and how it is logged.
#include "ioctl_handlers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backing.h"
#include "controls.h"
#include "formats.h"
#include "queue.h"

namespace fv {
namespace {

// What a handler works on: the descriptor, its node, and the device instance it was opened on.
struct Ioctl {
    State& s;
    std::unique_lock<std::mutex>& lk;  // a blocking DQBUF waits on s.cv with it
    // Good only while the lock is held: after a wait the descriptor may have been closed, so it
    // has to be looked up again by number and serial.
    Desc* d;
    Node& n;
    // Taken when the call starts; handle_dqbuf goes through d->dev once it has waited.
    Device& dev;
    int call;  // FAKE_V4L2_CALL_*
};

// ---- handlers: 0 or -errno -------------------------------------------------------------------

int handle_querycap(Ioctl& c, void* arg) {
    Node& n = c.n;
    auto* cap = static_cast<v4l2_capability*>(arg);
    memset(cap, 0, sizeof *cap);
    snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "%s", n.driver.c_str());
    // The record was cleared first, so a card shorter than the field ends in a NUL. card_len must
    // not exceed the field's 32 bytes.
    memcpy(cap->card, n.card, n.card_len);
    if (n.bus_info.empty())
        snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "platform:fake-%s",
                 n.name.c_str());
    else
        snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "%s",
                 n.bus_info.c_str());
    // The kernel's packed version number, here 6.1.0 or 0x060100.
    cap->version = (6u << 16) | (1u << 8);
    cap->capabilities = n.capabilities;
    cap->device_caps = n.device_caps;
    return 0;
}

int handle_enum_fmt(Ioctl& c, void* arg) {
    Node& n = c.n;
    auto* f = static_cast<v4l2_fmtdesc*>(arg);
    // An index past the list answers -EINVAL, which is how a caller enumerating from 0 learns that
    // it has seen the last format.
    if (f->type != buffer_type(n) || f->index >= n.formats.size()) return -EINVAL;
    // Saved because the memset below wipes the caller's index along with the rest.
    uint32_t index = f->index;
    memset(f, 0, sizeof *f);
    f->index = index;
    f->type = buffer_type(n);
    f->pixelformat = n.formats[index];
    snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "%s",
             fourcc_str(f->pixelformat).c_str());
    return 0;
}

int handle_g_fmt(Ioctl& c, void* arg) {
    Device& dev = c.dev;
    auto* f = static_cast<v4l2_format*>(arg);
    if (f->type != buffer_type(c.n)) return -EINVAL;
    // A metadata node answers through the meta member of the fmt union, so the union is cleared
    // whole and fill_format is not used.
    if (c.n.meta) {
        memset(&f->fmt, 0, sizeof f->fmt);
        f->fmt.meta.dataformat = V4L2_META_FMT_UVC;
        f->fmt.meta.buffersize = dev.sizeimage;
        return 0;
    }
    fill_format(c.n, dev, f);
    return 0;
}

// S_FMT and TRY_FMT.
int handle_s_fmt(Ioctl& c, void* arg) {
    State& s = c.s;
    Node& n = c.n;
    Device& dev = c.dev;
    const int call = c.call;
    auto* f = static_cast<v4l2_format*>(arg);
    if (n.meta) {
        // uvcvideo's metadata node offers one format and keeps its buffer size.
        if (f->type != kMetaCapture) return -EINVAL;
        // uvcvideo refuses a new format while the video node's queue has buffers (measured).
        const Node* video = find_node(s, n.meta_for.c_str());
        // TRY_FMT is exempt because it changes nothing here. A video node that is not found or has
        // no device instance counts as one without buffers.
        if (call == FAKE_V4L2_CALL_S_FMT &&
            (!dev.bufs.empty() || (video && video->dev && !video->dev->bufs.empty())))
            return -EBUSY;
        memset(&f->fmt, 0, sizeof f->fmt);
        f->fmt.meta.dataformat = V4L2_META_FMT_UVC;
        f->fmt.meta.buffersize = dev.sizeimage;
        logf(s, "%s %s META -> 0", n.name.c_str(), kCallNames[call]);
        return 0;
    }
    // Kept before negotiate_fmt gets the record, so the log line can show what was asked beside
    // what the record holds afterwards.
    uint32_t w = f->fmt.pix.width, h = f->fmt.pix.height, pf = f->fmt.pix.pixelformat;
    int r = negotiate_fmt(n, dev, f, call == FAKE_V4L2_CALL_S_FMT);
    logf(s, "%s %s %ux%u %s -> %s %ux%u %s", n.name.c_str(), kCallNames[call], w, h,
         fourcc_str(pf).c_str(), err_name(-r), f->fmt.pix.width, f->fmt.pix.height,
         fourcc_str(f->fmt.pix.pixelformat).c_str());
    return r;
}

// G_PARM and S_PARM.
int handle_parm(Ioctl& c, void* arg) {
    State& s = c.s;
    Node& n = c.n;
    Device& dev = c.dev;
    const int call = c.call;
    auto* p = static_cast<v4l2_streamparm*>(arg);
    if (p->type != buffer_type(n)) return -EINVAL;
    // G_PARM skips this block and only reports the interval in force.
    if (call == FAKE_V4L2_CALL_S_PARM) {
        v4l2_fract want = p->parm.capture.timeperframe;
        // A zero denominator fails here when the node has an error set for it, before dev.tpf is
        // touched.
        if (want.denominator == 0 && n.zero_rate_error) return -n.zero_rate_error;
        // In nearest mode every request goes through nearest_interval, a zero denominator
        // included. In other modes the asked fraction is stored as it is, and a zero denominator
        // leaves the interval alone: with 1/30 in force, asking 0/0 still reports 1/30.
        if (n.parm_mode == FAKE_V4L2_PARM_NEAREST)
            dev.tpf = nearest_interval(n, dev, want);
        else if (want.denominator != 0)
            dev.tpf = want;
        // Wakes whoever waits on driver_cv, so a wait based on the old interval can be worked out
        // again.
        s.driver_cv.notify_all();
    }
    // The request was copied into want above, so the record can be cleared and filled with the
    // interval now in force, which may differ from the one asked.
    memset(&p->parm, 0, sizeof p->parm);
    p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    p->parm.capture.timeperframe = dev.tpf;
    p->parm.capture.readbuffers = 1;
    return 0;
}

int handle_reqbufs(Ioctl& c, void* arg) {
    State& s = c.s;
    Node& n = c.n;
    Device& dev = c.dev;
    Desc* d = c.d;
    auto* r = static_cast<v4l2_requestbuffers*>(arg);
    if (r->type != buffer_type(n) || r->memory != V4L2_MEMORY_MMAP) return -EINVAL;
    // Even a count of 0 is refused while the device streams, so the caller must send STREAMOFF
    // before it can free its buffers.
    if (busy_for(dev, d) || dev.streaming) return -EBUSY;
    uint32_t asked = r->count;
    // The old buffers go whatever the new count is; a count of 0 stops there and is how a caller
    // frees them. If the allocation below fails, the old ones are gone as well.
    release_queue(s, dev);
    uint32_t grant = 0;
    if (asked > 0) {
        // A count fixed by the node wins over the one asked. Otherwise the request is held between
        // 2 and kVb2MaxFrame, so asking for 1 grants 2.
        grant = n.grant ? n.grant : std::clamp<uint32_t>(asked, 2, kVb2MaxFrame);
        if (int e = allocate(n, dev, grant, s)) return e;
        // Ownership is taken only once the buffers exist, so a failed allocation does not make
        // this descriptor the owner.
        dev.owner = d;
    }
    // Overwrites the count asked for, which is why record_reqbufs has to store it before the
    // handler runs.
    r->count = grant;
    r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    r->flags = 0;
    memset(r->reserved, 0, sizeof r->reserved);
    logf(s, "%s REQBUFS %u -> 0 count=%u", n.name.c_str(), asked, grant);
    return 0;
}

int handle_querybuf(Ioctl& c, void* arg) {
    Device& dev = c.dev;
    auto* vb = static_cast<v4l2_buffer*>(arg);
    if (vb->type != buffer_type(c.n) || vb->index >= dev.bufs.size()) return -EINVAL;
    // The multi-planar form also needs the node and can fail, so its result is returned directly.
    if (vb->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE)
        return fill_v4l2_planes(c.n, dev, vb->index, vb, false);
    fill_v4l2_buffer(dev, vb->index, vb);
    // fill_v4l2_buffer is not given the node, so the type is written here after it.
    vb->type = buffer_type(c.n);
    return 0;
}

int handle_qbuf(Ioctl& c, void* arg) {
    Device& dev = c.dev;
    Desc* d = c.d;
    auto* vb = static_cast<v4l2_buffer*>(arg);
    if (busy_for(dev, d)) return -EBUSY;
    const bool mplane = buffer_type(c.n) == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    if (vb->type != buffer_type(c.n) || vb->memory != V4L2_MEMORY_MMAP ||
        vb->index >= dev.bufs.size())
        return -EINVAL;
    // The caller supplies the plane array, and it must have room for every plane. This is checked
    // before any state changes, so a refused call leaves the buffer with the caller.
    if (mplane && (vb->length < dev.num_planes || !vb->m.planes)) return -EINVAL;
    if (dev.queue_error) return -EIO;  // vb2_core_qbuf: "fatal error occurred on queue"
    Buffer& b = dev.bufs[vb->index];
    // Only a buffer the caller holds may be queued. This keeps an index from standing in
    // dev.queued twice.
    if (b.st != Buffer::St::Dequeued) return -EINVAL;
    // The state and the queued list change together under the lock; a buffer marked Queued but
    // missing from the list could not be found there to be filled.
    b.st = Buffer::St::Queued;
    dev.queued.push_back(vb->index);
    if (mplane) return fill_v4l2_planes(c.n, dev, vb->index, vb, false);
    fill_v4l2_buffer(dev, vb->index, vb);
    vb->type = buffer_type(c.n);
    return 0;
}

// Waits for a fill unless the descriptor is non-blocking; the lock is released meanwhile.
int handle_dqbuf(Ioctl& c, void* arg) {
    State& s = c.s;
    std::unique_lock<std::mutex>& lk = c.lk;
    Device& dev = c.dev;
    Desc* d = c.d;
    auto* vb = static_cast<v4l2_buffer*>(arg);
    if (busy_for(dev, d)) return -EBUSY;
    const bool mplane = buffer_type(c.n) == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    if (vb->type != buffer_type(c.n)) return -EINVAL;
    if (mplane && (vb->length < dev.num_planes || !vb->m.planes)) return -EINVAL;
    // Copied out because d may point to a destroyed descriptor after the wait below releases the
    // lock.
    const int fd = d->fd;
    const uint64_t serial = d->serial;
    for (;;) {
        // The order decides the answer when several conditions hold: a dead descriptor comes
        // first, then a stopped stream, then a queue error, and only then a finished buffer. With
        // both a queue error and a finished buffer, the caller gets -EIO.
        if (d->dead) return -ENODEV;
        if (!d->dev->streaming) return -EINVAL;
        if (d->dev->queue_error) return -EIO;
        if (!d->dev->done.empty()) break;
        // The flag is read again on each round, so a change made with fcntl counts after the next
        // wake-up. A descriptor whose flags can't be read is treated as non-blocking.
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || (fl & O_NONBLOCK)) return -EAGAIN;
        s.cv.wait(lk);
        // Another thread may have closed the descriptor meanwhile.
        auto it = s.descs.find(fd);
        // The number alone is not enough: it may have been closed and given to a new opening
        // during the wait. The serial tells the two apart.
        if (it == s.descs.end() || it->second->serial != serial) return -EBADF;
        d = it->second.get();
    }
    // Taken from the descriptor just looked up, not from c.dev, which dates from before any wait.
    Device& dv = *d->dev;
    uint32_t idx = dv.done.front();
    dv.done.pop_front();
    // Readiness is withdrawn with the last finished buffer, so that poll does not report a frame
    // that is no longer there.
    if (dv.done.empty()) set_readable(*d, false);
    if (mplane)
        (void)fill_v4l2_planes(c.n, dv, idx, vb, true);
    else
        fill_v4l2_buffer(dv, idx, vb);
    vb->type = buffer_type(c.n);
    // vb2 fills the record once the buffer is the caller's again: DONE is not set.
    vb->flags &= ~V4L2_BUF_FLAG_DONE;
    Buffer& b = dv.bufs[idx];
    // Only the reported number changes. With idx 1 and a report_index of 9 the caller sees 9,
    // while buffer 1 is the one marked Dequeued below.
    if (b.report_index >= 0) vb->index = static_cast<uint32_t>(b.report_index);
    b.st = Buffer::St::Dequeued;
    if (d->draining && dv.done.empty()) {
        // The last buffer completed before the unplug is out: now the node is gone.
        to_dead(*d);
        // Comes last because b refers into dv.bufs and vb was filled from it.
        release_queue(s, dv);
    }
    return 0;
}

// STREAMON and STREAMOFF.
int handle_stream(Ioctl& c, void* arg) {
    State& s = c.s;
    Device& dev = c.dev;
    Desc* d = c.d;
    const int call = c.call;
    if (*static_cast<int*>(arg) != static_cast<int>(buffer_type(c.n))) return -EINVAL;
    if (busy_for(dev, d)) return -EBUSY;
    if (call == FAKE_V4L2_CALL_STREAMOFF) {
        // STREAMOFF needs neither buffers nor a running stream. The notify makes threads blocked
        // in DQBUF look at the device again rather than sleep on.
        cancel(dev);
        s.cv.notify_all();
        return 0;
    }
    if (dev.bufs.empty()) return -EINVAL;
    // A second STREAMON succeeds without restarting anything, so the sequence number goes on.
    if (dev.streaming) return 0;
    // May fail, so it comes before the device is marked as streaming.
    if (int e = to_stream(*d)) return e;
    dev.streaming = true;
    // Each new stream numbers its frames from 0 and drops the due time of the last one, before
    // driver_cv wakes its waiters.
    dev.sequence = 0;
    dev.due_set = false;
    s.driver_cv.notify_all();
    return 0;
}

// The error a fake_v4l2_enum_fail rule sets for this enumeration index, or 0. A size of 0x0 (in
// the rule, or asked for by ENUM_FRAMESIZES, which has none) matches any.
int enum_failure(const Node& n, int call, uint32_t fourcc, uint32_t width, uint32_t height,
                 uint32_t index) {
    // The first matching rule wins, and a fourcc of 0 in a rule matches every format. Errors are
    // stored positive and callers negate them.
    for (const EnumFail& f : n.enum_fails)
        if (f.call == call && f.index == index && (f.fourcc == 0 || f.fourcc == fourcc) &&
            ((f.width == 0 && f.height == 0) || (width == 0 && height == 0) ||
             (f.width == width && f.height == height)))
            return f.error;
    return 0;
}

int handle_enum_framesizes(Ioctl& c, void* arg) {
    Node& n = c.n;
    auto* e = static_cast<v4l2_frmsizeenum*>(arg);
    // Asked before the lists are consulted, so a rule can also fail an index past the end, where
    // -EINVAL would otherwise be the answer.
    if (int err = enum_failure(n, FAKE_V4L2_CALL_ENUM_FRAMESIZES, e->pixel_format, 0, 0, e->index))
        return -err;
    auto it = n.sizes.find(e->pixel_format);
    if (it == n.sizes.end() || e->index >= it->second.size()) return -EINVAL;
    const SizeEntry& se = it->second[e->index];
    e->type = se.type;
    // Clears only the union and the reserved words, so the caller's index and pixel format stay in
    // the reply.
    memset(&e->stepwise, 0, sizeof e->stepwise);
    memset(e->reserved, 0, sizeof e->reserved);
    if (se.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        e->discrete.width = se.v[0];
        e->discrete.height = se.v[1];
    } else {
        // The six values are minimum, maximum and step of the width, then the same for the height.
        // A discrete entry uses just the first two, as width and height.
        e->stepwise = {se.v[0], se.v[1], se.v[2], se.v[3], se.v[4], se.v[5]};
    }
    return 0;
}

int handle_enum_frameintervals(Ioctl& c, void* arg) {
    Node& n = c.n;
    auto* e = static_cast<v4l2_frmivalenum*>(arg);
    if (int err = enum_failure(n, FAKE_V4L2_CALL_ENUM_FRAMEINTERVALS, e->pixel_format, e->width,
                               e->height, e->index))
        return -err;
    // An entry for the exact size comes first. Failing that, an entry stored under 0x0 serves
    // every size the format offers, which the block below establishes.
    auto it = n.intervals.find(IvalKey{e->pixel_format, e->width, e->height});
    if (it == n.intervals.end()) {
        // A size the format does not offer has no intervals, as in vivid.
        bool offered = false;
        auto sz = n.sizes.find(e->pixel_format);
        if (sz != n.sizes.end()) {
            for (const SizeEntry& se : sz->second) {
                // Both bounds count as inside. With widths 320 to 1920 in v[0] and v[1] and
                // heights 240 to 1080 in v[3] and v[4], 640x480 is offered and 160x120 is not.
                if (se.type == V4L2_FRMSIZE_TYPE_DISCRETE
                        ? (se.v[0] == e->width && se.v[1] == e->height)
                        : (e->width >= se.v[0] && e->width <= se.v[1] && e->height >= se.v[3] &&
                           e->height <= se.v[4]))
                    offered = true;
            }
        }
        if (offered) it = n.intervals.find(IvalKey{e->pixel_format, 0, 0});
    }
    if (it == n.intervals.end() || e->index >= it->second.size()) return -EINVAL;
    const IvalEntry& ie = it->second[e->index];
    e->type = ie.type;
    memset(&e->stepwise, 0, sizeof e->stepwise);
    memset(e->reserved, 0, sizeof e->reserved);
    // A discrete entry has its interval in f[0]; the others use all three as minimum, maximum and
    // step.
    if (ie.type == V4L2_FRMIVAL_TYPE_DISCRETE)
        e->discrete = ie.f[0];
    else
        e->stepwise = {ie.f[0], ie.f[1], ie.f[2]};
    return 0;
}

// VIDIOC_QUERY_EXT_CTRL: the control asked, or with NEXT flags the next one (plain controls with
// NEXT_CTRL, arrays and compound ones with NEXT_COMPOUND), as the control core enumerates.
int handle_query_ext_ctrl(Ioctl& c, void* arg) {
    auto* q = static_cast<v4l2_query_ext_ctrl*>(arg);
    // The NEXT flags share one word with the control id, so they are split off before the lookup.
    // Both may be set, and next_ctrl receives them as they came.
    const uint32_t next = q->id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const uint32_t id = q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const CtrlDef* ctrl = next ? next_ctrl(c.n, id, next) : find_ctrl(c.n, id);
    if (!ctrl) return -EINVAL;
    fill_query(c.n, c.dev, *ctrl, q);
    return 0;
}

int handle_querymenu(Ioctl& c, void* arg) {
    auto* m = static_cast<v4l2_querymenu*>(arg);
    const CtrlDef* ctrl = find_ctrl(c.n, m->id);
    if (!ctrl) return -EINVAL;
    // Saved across the memset, since the reply must carry both back.
    const uint32_t id = m->id, index = m->index;
    memset(m, 0, sizeof *m);
    m->id = id;
    m->index = index;
    if (ctrl->cfg.type == V4L2_CTRL_TYPE_MENU) {
        auto it = ctrl->menu_names.find(index);
        // A gap in the menu answers the same as an index past its end, so a caller has to go
        // through the whole range rather than stop at the first -EINVAL.
        if (it == ctrl->menu_names.end()) return -EINVAL;
        snprintf(reinterpret_cast<char*>(m->name), sizeof m->name, "%s", it->second.c_str());
        return 0;
    }
    if (ctrl->cfg.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
        auto it = ctrl->menu_values.find(index);
        if (it == ctrl->menu_values.end()) return -EINVAL;
        // value shares a union with name, so an integer menu fills only the number.
        m->value = it->second;
        return 0;
    }
    return -EINVAL;
}

// The controls of a G/S_EXT_CTRLS record, each found and checked: 0 or -errno with error_idx
// set, as the control core answers before it touches a value.
constexpr uint32_t kMaxExtCtrls = 1024;  // V4L2_CID_MAX_CTRLS

int ext_ctrls_of(Ioctl& c, v4l2_ext_controls* cs, std::vector<const CtrlDef*>& found) {
    if (cs->count > kMaxExtCtrls) return -E2BIG;
    // A count of 0 with a null array passes and leaves found empty, so the callers' loops do
    // nothing.
    if (cs->count && !cs->controls) return -EFAULT;
    if (cs->which != V4L2_CTRL_WHICH_CUR_VAL && cs->which != V4L2_CTRL_WHICH_DEF_VAL)
        return -EINVAL;
    for (uint32_t i = 0; i < cs->count; ++i) {
        const CtrlDef* ctrl = find_ctrl(c.n, cs->controls[i].id);
        // Besides unknown ids, this turns away disabled controls, class headings and arrays, none
        // of which the get and set loops handle.
        if (!ctrl || (ctrl->cfg.flags & V4L2_CTRL_FLAG_DISABLED) ||
            ctrl->cfg.type == V4L2_CTRL_TYPE_CTRL_CLASS || ctrl->cfg.elems > 1) {
            cs->error_idx = i;
            return -EINVAL;
        }
        // Pushed in order, so found[i] belongs to controls[i]; both callers rely on that pairing.
        found.push_back(ctrl);
    }
    return 0;
}

int handle_g_ext_ctrls(Ioctl& c, void* arg) {
    auto* cs = static_cast<v4l2_ext_controls*>(arg);
    std::vector<const CtrlDef*> found;
    if (int e = ext_ctrls_of(c, cs, found)) return e;
    const bool defaults = cs->which == V4L2_CTRL_WHICH_DEF_VAL;
    for (uint32_t i = 0; i < cs->count; ++i) {
        const CtrlDef& ctrl = *found[i];
        v4l2_ext_control& x = cs->controls[i];
        // Checked one control at a time, so those before the refused one already have their values
        // in the caller's record.
        if (ctrl.cfg.flags & V4L2_CTRL_FLAG_WRITE_ONLY) {
            cs->error_idx = i;
            return -EACCES;
        }
        if (ctrl.cfg.type == V4L2_CTRL_TYPE_STRING) {
            const std::string v = defaults ? ctrl.default_string : ctrl_string(c.dev, ctrl);
            // Room for the longest text and its NUL: a maximum of 8 needs 9 bytes. A smaller
            // buffer gets the needed size written back with -ENOSPC, so the caller can allocate
            // and ask again.
            const uint32_t need = static_cast<uint32_t>(ctrl.cfg.maximum + 1);
            if (x.size < need) {
                x.size = need;
                cs->error_idx = i;
                return -ENOSPC;
            }
            if (!x.string) return -EFAULT;
            // Clearing all of need first ends the text with a NUL; the stored text must not be
            // longer than the maximum.
            memset(x.string, 0, need);
            memcpy(x.string, v.data(), v.size());
            continue;
        }
        const int64_t v = defaults ? ctrl.cfg.default_value : ctrl_value(c.dev, ctrl);
        if (ctrl.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
            x.value64 = v;
        else
            x.value = static_cast<int32_t>(v);
    }
    return 0;
}

// All or nothing: every control is checked and its value ruled on before any is stored.
int handle_s_ext_ctrls(Ioctl& c, void* arg) {
    auto* cs = static_cast<v4l2_ext_controls*>(arg);
    std::vector<const CtrlDef*> found;
    if (int e = ext_ctrls_of(c, cs, found)) return e;
    // The lookup also accepts the defaults, which can be read but not set.
    if (cs->which != V4L2_CTRL_WHICH_CUR_VAL) return -EINVAL;
    // Results wait here, one slot per control, until the whole list has passed; the second loop
    // has no failure return.
    std::vector<int64_t> kept(cs->count);
    std::vector<std::string> texts(cs->count);
    for (uint32_t i = 0; i < cs->count; ++i) {
        const CtrlDef& ctrl = *found[i];
        v4l2_ext_control& x = cs->controls[i];
        int e = may_set(c.n, c.dev, ctrl);
        if (!e && ctrl.cfg.type == V4L2_CTRL_TYPE_STRING) {
            if (x.size == 0 || !x.string) {
                e = x.size == 0 ? -ERANGE : -EFAULT;
            } else {
                // The text need not end in a NUL, so the search stops at the caller's size. With
                // minimum 2 and step 3, lengths 2, 5 and 8 pass while 4 fails, as 2 % 3 is not 0.
                // The minimum is tested before the subtraction, which therefore can't wrap.
                const size_t len = strnlen(x.string, x.size);
                // Longer than the maximum, or shorter than the minimum, or off the step.
                if (len > static_cast<size_t>(ctrl.cfg.maximum) ||
                    static_cast<int64_t>(len) < ctrl.cfg.minimum ||
                    (len - static_cast<size_t>(ctrl.cfg.minimum)) % ctrl.cfg.step != 0)
                    e = -ERANGE;
                else
                    texts[i].assign(x.string, len);
            }
        } else if (!e) {
            const int64_t asked = ctrl.cfg.type == V4L2_CTRL_TYPE_INTEGER64
                                      ? x.value64
                                      : static_cast<int64_t>(x.value);
            // The value to store lands in kept[i] and may differ from the one asked; the second
            // loop writes it back to the caller.
            e = validate_number(ctrl, asked, &kept[i]);
        }
        if (e) {
            cs->error_idx = i;
            return e;
        }
    }
    for (uint32_t i = 0; i < cs->count; ++i) {
        const CtrlDef& ctrl = *found[i];
        v4l2_ext_control& x = cs->controls[i];
        if (ctrl.cfg.type == V4L2_CTRL_TYPE_STRING) {
            c.dev.ctrl_strings[ctrl.cfg.id] = texts[i];
        } else if (ctrl.cfg.type == V4L2_CTRL_TYPE_BUTTON) {
            // A button carries no value, so its entry counts the presses instead.
            ++c.dev.ctrl_values[ctrl.cfg.id];
        } else {
            c.dev.ctrl_values[ctrl.cfg.id] = kept[i];
            if (ctrl.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
                x.value64 = kept[i];
            else
                x.value = static_cast<int32_t>(kept[i]);
        }
    }
    return 0;
}

// ---- what is recorded before a failure rule can fire, and what is logged ---------------------

// What the caller asked is kept even when the call is made to fail.
void record_s_parm(Node& n, const void* arg) {
    // do_ioctl calls this before the failure rules and before handle_parm replaces the interval in
    // the record with its answer.
    n.last_parm = static_cast<const v4l2_streamparm*>(arg)->parm.capture.timeperframe;
}

void record_reqbufs(Node& n, const void* arg) {
    n.last_reqbufs = static_cast<const v4l2_requestbuffers*>(arg)->count;
}

// Each logger returns false to have the plain "<node> <CALL> -> <error>" line logged instead.

// The handler logs a success with its answer.
bool log_failure_only(State&, const Node&, int, const void*, int r) { return r == 0; }

bool log_s_parm(State& s, const Node& n, int, const void* arg, int r) {
    // A null record was already answered with -EFAULT; returning false leaves it to the plain
    // line.
    if (!arg) return false;
    auto* p = static_cast<const v4l2_streamparm*>(arg);
    // Printed after the call, so a success shows the interval in force and a refusal the one the
    // caller sent.
    logf(s, "%s S_PARM -> %s %u/%u", n.name.c_str(), err_name(-r),
         p->parm.capture.timeperframe.numerator, p->parm.capture.timeperframe.denominator);
    return true;
}

bool log_buffer_index(State& s, const Node& n, int call, const void* arg, int r) {
    if (!arg) return false;
    auto* vb = static_cast<const v4l2_buffer*>(arg);
    // After a successful DQBUF this is the index reported to the caller, which report_index may
    // have replaced.
    logf(s, "%s %s index=%u -> %s", n.name.c_str(), kCallNames[call], vb->index, err_name(-r));
    return true;
}

// Both enumerations' records start with their index.
bool log_enum_index(State& s, const Node& n, int call, const void* arg, int r) {
    if (!arg) return false;
    logf(s, "%s %s index=%u -> %s", n.name.c_str(), kCallNames[call],
         *static_cast<const uint32_t*>(arg), err_name(-r));
    return true;
}

bool log_ext_ctrls(State& s, const Node& n, int call, const void* arg, int r) {
    if (!arg) return false;
    auto* cs = static_cast<const v4l2_ext_controls*>(arg);
    std::string ids;
    // The log runs after failures too, so the array may be null or the count huge; at most eight
    // controls are printed.
    for (uint32_t i = 0; cs->controls && i < cs->count && i < 8; ++i) {
        // The longest entry is 32 characters: 11 up to the id's last digit, the equals sign and 20
        // for the smallest 64-bit number.
        char buf[48];
        snprintf(buf, sizeof buf, " 0x%08x=%lld", cs->controls[i].id,
                 static_cast<long long>(cs->controls[i].value64));
        ids += buf;
    }
    logf(s, "%s %s%s -> %s", n.name.c_str(), kCallNames[call], ids.c_str(), err_name(-r));
    return true;
}

bool log_ctrl_id(State& s, const Node& n, int call, const void* arg, int r) {
    if (!arg) return false;
    // The records of both control queries start with the id, so one read serves either.
    logf(s, "%s %s 0x%08x -> %s", n.name.c_str(), kCallNames[call],
         *static_cast<const uint32_t*>(arg), err_name(-r));
    return true;
}

// ---- the table -------------------------------------------------------------------------------

struct IoctlRow {
    uint32_t request;
    // Also the index into a node's calls and into kCallNames, so each value needs an entry in
    // both.
    int call;
    // Null only in kOtherIoctl, where do_ioctl answers ENOTTY instead of calling it.
    int (*handle)(Ioctl& c, void* arg);
    void (*record)(Node& n, const void* arg);                                // or null
    bool (*log)(State& s, const Node& n, int call, const void* arg, int r);  // or null
};

// Requests are compared as 32 bits, because one passed through a signed int can arrive in an
// unsigned long with its upper half filled with ones.
constexpr uint32_t req(unsigned long request) { return static_cast<uint32_t>(request); }

// Searched from the top by row_of. do_ioctl and log_ioctl both work from these rows, so a new
// request needs a handler and one row here.
const IoctlRow kIoctls[] = {
    {req(VIDIOC_QUERYCAP), FAKE_V4L2_CALL_QUERYCAP, handle_querycap, nullptr, nullptr},
    {req(VIDIOC_ENUM_FMT), FAKE_V4L2_CALL_ENUM_FMT, handle_enum_fmt, nullptr, nullptr},
    {req(VIDIOC_G_FMT), FAKE_V4L2_CALL_G_FMT, handle_g_fmt, nullptr, nullptr},
    {req(VIDIOC_S_FMT), FAKE_V4L2_CALL_S_FMT, handle_s_fmt, nullptr, log_failure_only},
    {req(VIDIOC_TRY_FMT), FAKE_V4L2_CALL_TRY_FMT, handle_s_fmt, nullptr, log_failure_only},
    {req(VIDIOC_G_PARM), FAKE_V4L2_CALL_G_PARM, handle_parm, nullptr, nullptr},
    {req(VIDIOC_S_PARM), FAKE_V4L2_CALL_S_PARM, handle_parm, record_s_parm, log_s_parm},
    {req(VIDIOC_REQBUFS), FAKE_V4L2_CALL_REQBUFS, handle_reqbufs, record_reqbufs, log_failure_only},
    {req(VIDIOC_QUERYBUF), FAKE_V4L2_CALL_QUERYBUF, handle_querybuf, nullptr, log_buffer_index},
    {req(VIDIOC_QBUF), FAKE_V4L2_CALL_QBUF, handle_qbuf, nullptr, log_buffer_index},
    {req(VIDIOC_DQBUF), FAKE_V4L2_CALL_DQBUF, handle_dqbuf, nullptr, log_buffer_index},
    {req(VIDIOC_STREAMON), FAKE_V4L2_CALL_STREAMON, handle_stream, nullptr, nullptr},
    {req(VIDIOC_STREAMOFF), FAKE_V4L2_CALL_STREAMOFF, handle_stream, nullptr, nullptr},
    {req(VIDIOC_ENUM_FRAMESIZES), FAKE_V4L2_CALL_ENUM_FRAMESIZES, handle_enum_framesizes, nullptr,
     log_enum_index},
    {req(VIDIOC_ENUM_FRAMEINTERVALS), FAKE_V4L2_CALL_ENUM_FRAMEINTERVALS,
     handle_enum_frameintervals, nullptr, log_enum_index},
    {req(VIDIOC_QUERY_EXT_CTRL), FAKE_V4L2_CALL_QUERY_EXT_CTRL, handle_query_ext_ctrl, nullptr,
     log_ctrl_id},
    {req(VIDIOC_QUERYMENU), FAKE_V4L2_CALL_QUERYMENU, handle_querymenu, nullptr, log_ctrl_id},
    {req(VIDIOC_G_EXT_CTRLS), FAKE_V4L2_CALL_G_EXT_CTRLS, handle_g_ext_ctrls, nullptr,
     log_ext_ctrls},
    {req(VIDIOC_S_EXT_CTRLS), FAKE_V4L2_CALL_S_EXT_CTRLS, handle_s_ext_ctrls, nullptr,
     log_ext_ctrls},
};

// Any other request: counted, logged and answered ENOTTY.
constexpr IoctlRow kOtherIoctl{0, FAKE_V4L2_CALL_OTHER_IOCTL, nullptr, nullptr, nullptr};

const IoctlRow& row_of(uint32_t request) {
    for (const IoctlRow& row : kIoctls)
        if (row.request == request) return row;
    // The fallback row means that callers get a row for every request and need no null check.
    return kOtherIoctl;
}

}  // namespace

int do_ioctl(State& s, std::unique_lock<std::mutex>& lk, Desc* d, uint32_t request, void* arg) {
    const IoctlRow& row = row_of(request);
    Node& n = *d->node;
    // Counted before the first check, so calls that are refused or made to fail are in the count
    // too.
    ++n.calls[row.call];
    if (d->dead || n.orphan) return -ENODEV;
    // While draining, only DQBUF gets through, so the caller can still collect finished buffers;
    // handle_dqbuf marks the descriptor dead after the last one.
    if (d->draining && row.call != FAKE_V4L2_CALL_DQBUF) return -ENODEV;
    if (row.call == n.hold_call) {
        // A slow driver: the caller sits in the kernel until the test lets it go.
        const int fd = d->fd;
        const uint64_t serial = d->serial;
        // Cleared before the wait, so one setting holds one call and others of the same kind pass
        // meanwhile.
        n.hold_call = -1;
        n.holding = true;
        s.hold_cv.notify_all();
        // Releases the lock while it waits, so other threads can use the fake. It ends when
        // holding is cleared or after hold_ms, whichever comes first.
        s.hold_cv.wait_for(lk, std::chrono::milliseconds(n.hold_ms), [&] { return !n.holding; });
        // Needed after a time-out, when nobody else has cleared it; the notify then tells threads
        // waiting for the hold to end.
        n.holding = false;
        s.hold_cv.notify_all();
        auto it = s.descs.find(fd);
        // The descriptor may have been closed, and its number reused, during the hold. The old d
        // must not be read before this lookup.
        if (it == s.descs.end() || it->second->serial != serial) return -EBADF;
        d = it->second.get();
        // The node may have gone away during the hold, so the check made on entry is repeated.
        if (d->dead || n.orphan) return -ENODEV;
    }
    // Comes before the argument check, so an unknown request answers -ENOTTY even with a null
    // argument.
    if (!row.handle) return -ENOTTY;
    if (!arg) return -EFAULT;
    if (row.record) row.record(n, arg);
    // An injected error comes after the recording and before the handler, so a call made to fail
    // leaves its request on record but does not reach the device.
    if (int e = injected(n, row.call)) return -e;
    // Built only now, because a hold may have replaced d.
    Ioctl c{s, lk, d, n, *d->dev, row.call};
    return row.handle(c, arg);
}

void log_ioctl(State& s, const Node& n, uint32_t request, const void* arg, int r) {
    const IoctlRow& row = row_of(request);
    // A logger that returns true has dealt with the call, even if it wrote nothing itself, as
    // log_failure_only does for a success. Otherwise the plain line follows; r is 0 or -errno,
    // hence the sign change.
    if (row.log && row.log(s, n, row.call, arg, r)) return;
    logf(s, "%s %s -> %s", n.name.c_str(), kCallNames[row.call], err_name(-r));
}

}  // namespace fv
