// Formats, sizes and intervals, with vivid's rules for choosing among them.
#include "formats.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>

namespace fv {
namespace {

uint32_t snap(uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
    if (hi < lo) std::swap(lo, hi);
    v = std::clamp(v, lo, hi);
    if (step == 0) step = 1;
    uint64_t k = (uint64_t(v - lo) + step / 2) / step;
    uint64_t r = lo + k * step;
    if (r > hi) r = lo + (uint64_t(hi - lo) / step) * step;
    return static_cast<uint32_t>(r);
}

const std::vector<IvalEntry>* interval_table(const Node& n, uint32_t fourcc, uint32_t w,
                                             uint32_t h) {
    auto it = n.intervals.find(IvalKey{fourcc, w, h});
    if (it == n.intervals.end()) it = n.intervals.find(IvalKey{fourcc, 0, 0});
    return it == n.intervals.end() ? nullptr : &it->second;
}

// a/b <= c/d for fractions with non-zero denominators.
bool fract_le(v4l2_fract a, v4l2_fract b) {
    return uint64_t(a.numerator) * b.denominator <= uint64_t(b.numerator) * a.denominator;
}

// vivid's rule: the longest interval not longer than the one asked; failing that (asked faster
}  // namespace

void set_geometry(Device& d, uint32_t fourcc, uint32_t w, uint32_t h, uint32_t row_padding) {
    d.pixelformat = fourcc;
    d.width = w;
    d.height = h;
    d.row_padding = row_padding;
    d.num_planes = format_planes(fourcc);
    if (d.num_planes > 1) {
        // A plane per memory block: NV12M's luma and chroma lines, both width + padding bytes;
        // YUV420M's luma line and chroma lines of half of it, as vivid lays them out.
        const uint64_t luma = uint64_t(w) + row_padding, chroma_rows = (uint64_t(h) + 1) / 2;
        for (uint32_t p = 0; p < d.num_planes; ++p) {
            const uint64_t bpl = p == 0 || d.num_planes == 2 ? luma : luma / 2;
            const uint64_t size = bpl * (p == 0 ? h : chroma_rows);
            d.plane_bpl[p] = static_cast<uint32_t>(std::min<uint64_t>(bpl, UINT32_MAX));
            d.plane_size[p] = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
        }
        d.bytesperline = d.plane_bpl[0];
        d.sizeimage = d.plane_size[0];
        return;
    }
    uint64_t bpl, size;
    switch (fourcc) {
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_NV21:
            bpl = w;
            size = uint64_t(w) * h + 2 * ((uint64_t(w) + 1) / 2) * ((uint64_t(h) + 1) / 2);
            break;
        case V4L2_PIX_FMT_GREY:
            bpl = w;
            size = uint64_t(w) * h;
            break;
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420:
            // As vivid: chroma planes of half the line length, (h + 1) / 2 rows each.
            bpl = w + row_padding;
            size = bpl * h + 2 * (bpl / 2) * ((uint64_t(h) + 1) / 2);
            row_padding = 0;  // in bpl already; every chroma line carries half of it
            break;
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
            bpl = uint64_t(w) * 3;
            size = bpl * h;
            break;
        default:  // YUYV and the other packed 16-bit formats; MJPEG's worst case as well
            bpl = uint64_t(w) * 2;
            size = bpl * h;
            break;
    }
    if (row_padding && fourcc != V4L2_PIX_FMT_YUV420 && fourcc != V4L2_PIX_FMT_YVU420) {
        // Every row, the chroma rows of NV12 (half as many, rounded up) included, grows alike.
        const uint64_t rows = size / bpl;
        bpl += row_padding;
        size = bpl * rows;
    }
    d.bytesperline = static_cast<uint32_t>(std::min<uint64_t>(bpl, UINT32_MAX));
    d.sizeimage = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    d.plane_bpl[0] = d.bytesperline;
    d.plane_size[0] = d.sizeimage;
}

// vivid's webcam input, as measured: six discrete sizes, each offering the first 2 * (6 - i)
// of twelve intervals listed slowest first (so 640x480 goes up to 25 fps).
void default_tables(Node& n) {
    static const uint32_t sizes[6][2] = {{320, 180},  {640, 360},   {640, 480},
                                         {1280, 720}, {1920, 1080}, {3840, 2160}};
    static const v4l2_fract ivals[12] = {{1, 1},  {1, 2},  {1, 4},  {1, 5},  {1, 10}, {2, 25},
                                         {1, 15}, {1, 25}, {1, 30}, {1, 40}, {1, 50}, {1, 60}};
    n.sizes.clear();
    n.intervals.clear();
    for (uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12}) {
        for (int i = 0; i < 6; ++i) {
            n.sizes[fourcc].push_back(
                SizeEntry{V4L2_FRMSIZE_TYPE_DISCRETE, {sizes[i][0], sizes[i][1], 0, 0, 0, 0}});
            auto& list = n.intervals[IvalKey{fourcc, sizes[i][0], sizes[i][1]}];
            for (int k = 0; k < 2 * (6 - i); ++k)
                list.push_back(IvalEntry{V4L2_FRMIVAL_TYPE_DISCRETE, {ivals[k], {}, {}}});
        }
    }
}

// The nearest size on offer, by |dw| + |dh| as v4l2_find_nearest_size does; ties keep the
// earlier entry. An empty table accepts the size as asked.
void nearest_size(const Node& n, uint32_t fourcc, uint32_t* w, uint32_t* h) {
    auto it = n.sizes.find(fourcc);
    if (it == n.sizes.end() || it->second.empty()) return;
    uint64_t best = UINT64_MAX;
    uint32_t bw = *w, bh = *h;
    for (const SizeEntry& e : it->second) {
        uint32_t cw, ch;
        if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            cw = e.v[0];
            ch = e.v[1];
        } else {
            uint32_t step_w = e.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : e.v[2];
            uint32_t step_h = e.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : e.v[5];
            cw = snap(*w, e.v[0], e.v[1], step_w);
            ch = snap(*h, e.v[3], e.v[4], step_h);
        }
        uint64_t d = uint64_t(std::abs(int64_t(cw) - int64_t(*w))) +
                     uint64_t(std::abs(int64_t(ch) - int64_t(*h)));
        if (d < best) {
            best = d;
            bw = cw;
            bh = ch;
        }
    }
    *w = bw;
    *h = bh;
}
// than offered) the shortest; a denominator of 0 asks for the shortest.
v4l2_fract nearest_interval(const Node& n, const Device& d, v4l2_fract want) {
    const auto* table = interval_table(n, d.pixelformat, d.width, d.height);
    if (!table || table->empty()) return want.denominator ? want : d.tpf;
    const IvalEntry& first = table->front();
    if (first.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
        v4l2_fract lo = first.f[0], hi = first.f[1];
        if (lo.denominator == 0 || hi.denominator == 0) return d.tpf;
        if (want.denominator == 0) return lo;
        if (!fract_le(lo, want)) return lo;
        if (!fract_le(want, hi)) return hi;
        return want;
    }
    bool have_best = false, have_min = false;
    v4l2_fract best{}, shortest{};
    for (const IvalEntry& e : *table) {
        if (e.type != V4L2_FRMIVAL_TYPE_DISCRETE || e.f[0].denominator == 0) continue;
        v4l2_fract f = e.f[0];
        if (!have_min || fract_le(f, shortest)) {
            shortest = f;
            have_min = true;
        }
        if (want.denominator != 0 && fract_le(f, want) && (!have_best || fract_le(best, f))) {
            best = f;
            have_best = true;
        }
    }
    if (have_best) return best;
    return have_min ? shortest : d.tpf;
}

// vivid keeps the interval as an index into one list and caps it at the last one the new size
// offers: a rate faster than the size allows becomes its fastest, and stays so at a faster size.
void clamp_interval(const Node& n, Device& d) {
    const auto* table = interval_table(n, d.pixelformat, d.width, d.height);
    if (!table) return;
    bool have_min = false;
    v4l2_fract shortest{};
    for (const IvalEntry& e : *table) {
        if (e.type != V4L2_FRMIVAL_TYPE_DISCRETE || e.f[0].denominator == 0) continue;
        if (!have_min || fract_le(e.f[0], shortest)) shortest = e.f[0];
        have_min = true;
    }
    if (have_min && d.tpf.denominator != 0 && !fract_le(shortest, d.tpf)) d.tpf = shortest;
}

void fill_pix(const Device& d, v4l2_pix_format* pix) {
    memset(pix, 0, sizeof *pix);
    pix->width = d.width;
    pix->height = d.height;
    pix->pixelformat = d.pixelformat;
    pix->field = d.field;
    pix->bytesperline = d.bytesperline;
    pix->sizeimage = d.sizeimage;
    pix->colorspace = V4L2_COLORSPACE_SRGB;
}

void fill_pix_mp(const Node& n, const Device& d, v4l2_pix_format_mplane* mp) {
    memset(mp, 0, sizeof *mp);
    mp->width = d.width;
    mp->height = d.height;
    mp->pixelformat = d.pixelformat;
    mp->field = d.field;
    mp->colorspace = V4L2_COLORSPACE_SRGB;
    mp->num_planes = static_cast<uint8_t>(n.fmt_planes ? n.fmt_planes : d.num_planes);
    for (uint32_t p = 0; p < d.num_planes && p < VIDEO_MAX_PLANES; ++p) {
        mp->plane_fmt[p].bytesperline = d.plane_bpl[p];
        mp->plane_fmt[p].sizeimage = d.plane_size[p];
    }
}

void fill_format(const Node& n, const Device& d, v4l2_format* f) {
    if (f->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE)
        fill_pix_mp(n, d, &f->fmt.pix_mp);
    else
        fill_pix(d, &f->fmt.pix);
}

int negotiate_fmt(Node& n, Device& dev, v4l2_format* f, bool set) {
    if (f->type != buffer_type(n)) return -EINVAL;
    // Width, height and pixelformat lie at the same place in both records.
    static_assert(offsetof(v4l2_pix_format, pixelformat) ==
                  offsetof(v4l2_pix_format_mplane, pixelformat));
    uint32_t fourcc = f->fmt.pix.pixelformat;
    if (std::find(n.formats.begin(), n.formats.end(), fourcc) == n.formats.end())
        fourcc = n.formats.empty() ? V4L2_PIX_FMT_YUYV : n.formats.front();
    uint32_t w = std::clamp<uint32_t>(f->fmt.pix.width, 1, kMaxDimension);
    uint32_t h = std::clamp<uint32_t>(f->fmt.pix.height, 1, kMaxDimension);
    if (n.fmt_mode == FAKE_V4L2_FMT_NEAREST) nearest_size(n, fourcc, &w, &h);
    if (set && !dev.bufs.empty()) return -EBUSY;  // vb2_is_busy, as vivid checks
    Device probe = Device();
    set_geometry(probe, fourcc, w, h, n.row_padding);
    probe.field = n.field;
    if (set) {
        set_geometry(dev, fourcc, w, h, n.row_padding);
        dev.field = n.field;
        if (n.parm_mode == FAKE_V4L2_PARM_NEAREST) clamp_interval(n, dev);
    }
    fill_format(n, probe, f);
    return 0;
}

}  // namespace fv
