// Everything read here is outside input: sysfs entries and the driver's answers are checked
// before use, and a metadata buffer is parsed only within the bytes the driver says it filled
// and the stream mapped.
#include "uvc/linux/metadata_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "uvc/linux/hotplug.h"
#include "uvc/linux/identity.h"

namespace uvc {

namespace {

// A sysfs folder with more entries than this is not sysfs's.
constexpr size_t kMaxEntries = 4096;

// Equal device and inode numbers mean one folder, however its path was spelled. Both descriptors
// stay open during the comparison, so neither inode can be freed and reused. A failed fstat counts
// as different, which makes the caller skip that candidate.
bool same_file(int a, int b) {
    struct stat sa {
    }, sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The name must be a single path component, because it is spliced into a sysfs path: a slash, "."
// or ".." would lead elsewhere. O_PATH is enough since the descriptor only serves fstat in
// same_file(). Callers test valid() for both a refused name and a failed open.
v4l2::UniqueFd device_dir(const std::string& node) {
    if (node.empty() || node.find('/') != std::string::npos || node == "." || node == "..")
        return v4l2::UniqueFd();
    const std::string path = std::string(identity::kSysfsVideoDir) + "/" + node + "/device";
    return v4l2::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::string bus_info_of(const v4l2_capability& cap) {
    return std::string(reinterpret_cast<const char*>(cap.bus_info),
                       v4l2::field_length(cap.bus_info));
}

// Takes a positive errno, so callers negate the -errno that the v4l2 helpers return.
[[noreturn]] void refuse(const std::string& step, int error) {
    throw std::runtime_error(step + ": " + std::strerror(error));
}

}  // namespace

std::optional<std::string> find_metadata_node(const std::string& video_path, int video_fd,
                                              std::string& why) {
    // Set first so that each early return below already carries a reason. Success clears it, and a
    // candidate that could not be opened replaces it at the end.
    why = "the camera has no metadata node";
    // The descriptor a caller holds may lack it (one made from the node's path alone).
    v4l2_capability own_cap;
    if (v4l2::query_capability(video_fd, own_cap) != 0) return std::nullopt;
    const std::string bus_info = bus_info_of(own_cap);
    const std::string own = node_name_of(video_path);
    v4l2::UniqueFd own_dir = device_dir(own);
    if (!own_dir.valid()) return std::nullopt;
    v4l2::UniqueFd listing(::open(identity::kSysfsVideoDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return std::nullopt;
    // Until fdopendir succeeds, `listing` still owns the descriptor and closes it on the early
    // return. Afterwards closedir does, so keeping both owners would close it twice.
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return std::nullopt;
    (void)listing.release();  // the DIR owns it now
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (names.size() == kMaxEntries) break;
        const std::string name = e->d_name;
        // rfind with position 0 is a prefix test: "video1" passes, "v4l-subdev0" does not.
        if (name != own && name.rfind("video", 0) == 0) names.push_back(name);
    }
    ::closedir(dir);

    std::optional<std::string> refused;
    for (const std::string& name : names) {
        v4l2::UniqueFd other = device_dir(name);
        // The folders are compared before anything under /dev is opened, so nodes of unrelated
        // devices are not touched.
        if (!other.valid() || !same_file(own_dir.get(), other.get())) continue;
        const std::string path = "/dev/" + name;
        v4l2::UniqueFd fd;
        if (const int r = v4l2::open_node(path, fd); r != 0) {
            // A refusal is only remembered, since a later candidate may still serve. Other open
            // errors leave the default reason standing.
            if (r == -EACCES || r == -EPERM)
                refused = "the metadata node may not be opened: " + path + ": " + std::strerror(-r);
            continue;
        }
        v4l2_capability cap;
        if (v4l2::query_capability(fd.get(), cap) != 0) continue;
        // `capabilities` covers the whole physical device, so a video node can show metadata
        // capture there because its sibling has it. `device_caps` describes this node alone, and
        // is valid only when the flag is set.
        const uint32_t caps =
            (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_META_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
        if (bus_info_of(cap) != bus_info) continue;
        v4l2_fmtdesc desc;
        bool uvc_format = false;
        // The bound ends the loop even if the driver never reports the end of its list.
        for (uint32_t i = 0; i < 64; ++i) {
            if (v4l2::enum_format(fd.get(), i, desc, v4l2::kMetaCaptureType) != 0) break;
            if (desc.pixelformat == V4L2_META_FMT_UVC) uvc_format = true;
        }
        if (!uvc_format) continue;
        why.clear();
        return path;
    }
    if (refused) why = *refused;
    return std::nullopt;
}

// When the constructor throws partway, some entries were never mapped or hold MAP_FAILED; neither
// may reach munmap.
MetadataStream::Mappings::~Mappings() {
    for (const V4L2Buffer& b : buffers)
        if (b.start != nullptr && b.start != MAP_FAILED) ::munmap(b.start, b.length);
}

// If a step throws, ~MetadataStream does not run, but the members already built are destroyed:
// mappings_ unmaps, then fd_ closes. That is why the mappings have a destructor of their own.
MetadataStream::MetadataStream(const std::string& path) : path_(path), owner_(::getpid()) {
    if (const int r = v4l2::open_node(path, fd_); r != 0) refuse("Failed to open " + path, -r);
    const int fd = fd_.get();
    // uvcvideo refuses a new metadata format (EBUSY) once the video node has buffers, which it
    // has by now; UVC headers are its default, so the format is only set where it is another.
    v4l2_format fmt;
    if (v4l2::get_meta_format(fd, fmt) != 0 || fmt.fmt.meta.dataformat != V4L2_META_FMT_UVC)
        if (const int r = v4l2::set_meta_format(fd, V4L2_META_FMT_UVC, fmt); r != 0)
            refuse("Failed to set the metadata format of " + path, -r);
    if (fmt.fmt.meta.dataformat != V4L2_META_FMT_UVC)
        throw std::runtime_error("The metadata node " + path + " offers no UVC headers");
    uint32_t granted = 0;
    if (const int r = v4l2::request_buffers(fd, kRequestedBuffers, granted, v4l2::kMetaCaptureType);
        r != 0)
        refuse("Failed to request metadata buffers of " + path, -r);
    // Zero buffers is a successful answer with no errno of its own, so ENOMEM supplies the text.
    if (granted == 0) refuse("Failed to request metadata buffers of " + path, ENOMEM);
    // The driver may grant a number other than the eight requested, so everything below follows
    // `granted`. Position i holds the driver's buffer i, which take() relies on when it looks up
    // buf.index.
    mappings_.buffers.resize(granted);
    for (uint32_t i = 0; i < granted; ++i) {
        v4l2_buffer buf;
        if (const int r = v4l2::query_buffer(fd, i, buf, v4l2::kMetaCaptureType); r != 0)
            refuse("Failed to query a metadata buffer of " + path, -r);
        V4L2Buffer& mapped = mappings_.buffers[i];
        mapped.length = buf.length;
        mapped.start = ::mmap(nullptr, buf.length, PROT_READ, MAP_SHARED, fd, buf.m.offset);
        if (mapped.start == MAP_FAILED) refuse("Failed to map a metadata buffer of " + path, errno);
    }
    for (uint32_t i = 0; i < granted; ++i)
        if (const int r = v4l2::queue_buffer(fd, i, v4l2::kMetaCaptureType); r != 0)
            refuse("Failed to queue a metadata buffer of " + path, -r);
    if (const int r = v4l2::stream_on(fd, v4l2::kMetaCaptureType); r != 0)
        refuse("Failed to start the metadata stream of " + path, -r);
    streaming_ = true;
}

// After a fork the child's copy shares the parent's open node, and stopping the stream there would
// stop it for the parent too. Only the process that built the object does so.
MetadataStream::~MetadataStream() {
    if (streaming_ && owner_ == ::getpid())
        (void)v4l2::stream_off(fd_.get(), v4l2::kMetaCaptureType);
}

// The mapping is read before the requeue, after which the driver may write to it again. A failed
// requeue returns its error with `entry` already filled.
int MetadataStream::take(Entry& entry) {
    v4l2_buffer buf;
    if (const int r = v4l2::dequeue_buffer(fd_.get(), buf, v4l2::kMetaCaptureType); r != 0)
        return r;
    // A record naming no buffer of ours cannot be handed back; it carries nothing usable.
    if (buf.index >= mappings_.buffers.size()) {
        entry = Entry{buf.sequence, MetadataFault::Short, {}};
        return 0;
    }
    const V4L2Buffer& mapped = mappings_.buffers[buf.index];
    entry = Entry{buf.sequence, MetadataFault::None, {}};
    // A buffer flagged as faulty is not parsed: its entry keeps its sequence number with no
    // headers, so the pairing can still release the matching frame without waiting.
    if ((buf.flags & V4L2_BUF_FLAG_ERROR) == 0) {
        const size_t used = buf.bytesused <= mapped.length ? buf.bytesused : mapped.length;
        entry.fault =
            buf.bytesused > mapped.length
                ? MetadataFault::LengthBeyondBuffer
                : parse_metadata(static_cast<const uint8_t*>(mapped.start), used, entry.headers);
    }
    return v4l2::requeue_buffer(fd_.get(), buf);
}

// The signed difference keeps the order right across wrap-around: entry 0 against sequence
// 0xFFFFFFFF gives 1, so it is newer. With entries 4, 5 and 7 and sequence 5, 4 is dropped, 5 is
// returned, and 7 stays and sets `newer_seen`. A second entry numbered 5 would stay until a later
// sequence drops it.
std::optional<MetadataStream::Entry> MetadataPairing::take(uint32_t sequence, bool& newer_seen) {
    newer_seen = false;
    std::optional<MetadataStream::Entry> found;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const int32_t ahead = static_cast<int32_t>(it->sequence - sequence);
        if (ahead > 0) newer_seen = true;
        if (ahead < 0 || (ahead == 0 && !found)) {
            if (ahead == 0) found = std::move(*it);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return found;
}

// The first header becomes the frame's metadata, while the exposure time comes from the first
// header with a pts, perhaps a later one. If the clock cannot convert that pts, the loop still
// ends and exposure_time is left as it was.
void MetadataPairing::attach(Frame& frame, const MetadataStream::Entry& entry) {
    if (entry.fault != MetadataFault::None || entry.headers.empty()) return;
    frame.metadata = entry.headers.front();
    for (const UvcHeader& h : entry.headers) {
        if (!h.pts) continue;
        if (const auto ns = clock_.host_time(*h.pts)) frame.exposure_time = *ns / 1000;
        break;
    }
}

std::shared_ptr<Frame> MetadataPairing::offer(std::shared_ptr<Frame> frame,
                                              std::vector<std::shared_ptr<Frame>>& released) {
    // Only one frame can be held, so the earlier one goes out without metadata, even before its
    // time is up.
    if (held_) {
        ++unmatched_;
        released.push_back(std::move(held_));
    }
    bool newer = false;
    if (const auto e = take(frame->sequence, newer)) {
        attach(*frame, *e);
        return frame;
    }
    if (newer) {
        ++unmatched_;
        return frame;
    }
    held_ = std::move(frame);
    held_until_ = std::chrono::steady_clock::now() + kHoldFor;
    return nullptr;
}

// The clock is fed before the matching, so attach() can already draw on this entry. A faulty entry
// skips the clock but is queued, because its sequence number still settles a frame's wait.
std::shared_ptr<Frame> MetadataPairing::add(MetadataStream::Entry&& entry) {
    if (entry.fault == MetadataFault::None)
        for (const UvcHeader& h : entry.headers) clock_.add(h);
    // Without frames to call take(), nothing else removes entries; a seventeenth pushes out the
    // oldest.
    if (entries_.size() == kMaxEntries) entries_.pop_front();
    entries_.push_back(std::move(entry));
    if (!held_) return nullptr;
    bool newer = false;
    if (const auto e = take(held_->sequence, newer)) {
        attach(*held_, *e);
        // Moving from the shared_ptr leaves held_ null, which is what marks that no frame is
        // waiting.
        return std::move(held_);
    }
    if (newer) {
        ++unmatched_;
        return std::move(held_);
    }
    return nullptr;
}

std::shared_ptr<Frame> MetadataPairing::expire(std::chrono::steady_clock::time_point now) {
    if (!held_ || now < held_until_) return nullptr;
    ++unmatched_;
    return std::move(held_);
}

// Rounds up: with 0.4 ms left it gives 1. Rounding down to 0 would wake the caller before the
// deadline, when expire() still returns null, and make it spin.
int MetadataPairing::wait_ms(std::chrono::steady_clock::time_point now) const {
    if (!held_) return -1;
    if (now >= held_until_) return 0;
    return static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(held_until_ - now).count());
}

}  // namespace uvc
