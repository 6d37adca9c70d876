// Descriptors of cameras and modes, the abstract device interface, and the library's entry points.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "uvc/control.h"
#include "uvc/frame.h"

namespace uvc {

// A camera as one enumeration saw it: a snapshot, never updated.
struct DeviceInfo {
    std::string name;       // product name the driver reports (V4L2 card, up to its first NUL)
    std::string unique_id;  // the node's path, e.g. /dev/video2; the only field used to reach it
    uint32_t index = 0;     // position in the list that produced it (not the number in the name)

    // What the driver and the system say about the camera; empty where a value does not exist.
    std::string driver;                 // VIDIOC_QUERYCAP's driver, e.g. "uvcvideo"
    std::string bus_info;               // VIDIOC_QUERYCAP's bus_info, e.g. "usb-0000:00:14.0-1.2"
    std::optional<uint16_t> vendor_id;  // USB cameras only, from sysfs
    std::optional<uint16_t> product_id;
    std::optional<std::string> serial;   // USB cameras that have a serial number
    std::optional<std::string> by_id;    // the /dev/v4l/by-id link to the node udev made
    std::optional<std::string> by_path;  // the /dev/v4l/by-path link to the node
    std::vector<std::string>
        links;  // every /dev/v4l link to the node, by_id and by_path among them
    // Survives unplug, replug and reboot; differs between identical cameras on different ports.
    // Built by list_devices (identity.cpp says how).
    std::string stable_id;
};

// One streamable mode.
struct FormatInfo {
    uint32_t width;
    uint32_t height;
    uint32_t fps;  // whole frames per second, fraction discarded; 0 for intervals above one second
    Format format;
};

// A mode as the driver states it: a frame size, a pixel format and a time per frame in seconds as
// the driver's own fraction (1001/30000 is 29.97 fps; 2/25 is 12.5 fps).
struct Mode {
    uint32_t width = 0;
    uint32_t height = 0;
    Format format = Format::YUY2;
    uint32_t interval_numerator = 0;
    uint32_t interval_denominator = 0;

    // Frames per second; 0 when the driver states no interval.
    double fps() const {
        return interval_numerator == 0 ? 0.0
                                       : static_cast<double>(interval_denominator) /
                                             static_cast<double>(interval_numerator);
    }
};

// How a driver stamps its frames: the clock a timestamp is read from, and the moment of the frame
// it marks. A frame can be stamped at the end of its frame period, which may still lie ahead when
// the frame is handed over; its age then reads negative although the clock is the right one.
enum class TimestampClock : uint8_t {
    Unknown,    // the driver does not say
    Monotonic,  // CLOCK_MONOTONIC
    Copied,     // copied from the frame fed into a memory-to-memory device, not a capture time
};
enum class TimestampMoment : uint8_t {
    EndOfFrame,       // the end of the frame's period (the last byte, or when it should arrive)
    StartOfExposure,  // the start of the frame's exposure
};
struct TimestampKind {
    bool known = false;  // false until a stream has delivered a frame
    TimestampClock clock = TimestampClock::Unknown;
    TimestampMoment moment = TimestampMoment::EndOfFrame;
};

// What a wait that may not block finds: a frame, or none and whether the wait is over.
struct FramePoll {
    std::shared_ptr<Frame> frame;
    bool over = false;  // no frame, and the wait is over (the session ended, or the camera left)
};

// An opened camera. Owned through std::shared_ptr.
//
// Threading: get_frame, wait_frame, is_running, mode and error may be called from any thread at
// any time, by any number of threads at once; each frame goes to one caller. start and stop
// serialise themselves. Callbacks, resume_on_reconnect and zero_copy are set only while the
// device is stopped; callbacks run on the device's capture thread. controls, get_control and
// set_control may be called from any thread at any time, streaming or not.
class Device {
public:
    virtual ~Device() = default;

    // Opens the camera, negotiates the mode, starts streaming and the capture thread. Does nothing
    // when already running. Throws std::runtime_error on failure and leaves the device stopped.
    // capture_format MJPEG with output_format RGB (or BGR) streams the camera's JPEGs and hands out
    // RGB (BGR) frames that decode when first read (Frame::decode), straight into that byte order;
    // any other MJPEG request is refused, and
    // output_format is ignored for the uncompressed formats.
    virtual void start(uint32_t width, uint32_t height, uint32_t fps, Format capture_format,
                       std::optional<Format> output_format) = 0;
    // As start, asking for the mode's size, format and interval (its own fraction: 2/25 s is
    // 12.5 fps); a mode without an interval (0/0) leaves the driver's rate. Whether the driver
    // granted it, mode() tells.
    virtual void start_mode(const Mode& mode, std::optional<Format> output_format) = 0;
    // Ends streaming, joins the capture thread, releases every kernel resource of the stream and
    // drops frames still queued. Does nothing when not running.
    virtual void stop() = 0;
    // Takes the newest waiting frame, or returns null at once when none waits.
    virtual std::shared_ptr<Frame> get_frame() = 0;
    virtual bool is_running() const = 0;
    virtual const DeviceInfo& info() const = 0;
    // Every supported size/rate/format combination, at most 16384 (linux/enumeration.h); empty
    // when the camera cannot be reached.
    virtual std::vector<FormatInfo> get_supported_formats() = 0;
    virtual void set_on_connected(std::function<void()> callback) = 0;
    virtual void set_on_disconnected(std::function<void()> callback) = 0;
    // How the driver stamped the latest stream's frames, as its dequeued buffers say; not known
    // until that stream's first frame, kept after stop, forgotten by the next start.
    virtual TimestampKind timestamp_kind() const { return {}; }

    // Every mode the camera offers in the formats this library streams (MJPEG, YUY2, NV12), in
    // the driver's order of formats, sizes and intervals. Sizes or intervals that the driver
    // states as a range are listed as the range's ends plus the common camera sizes and rates on
    // its grid (see linux/mode_ranges.h); a size without any stated interval is listed once with
    // an interval of 0/0; at most 16384 modes, as get_supported_formats. Empty when the camera
    // cannot be reached. Works whether or not the device is running.
    virtual std::vector<Mode> modes() = 0;

    // Takes a frame nobody has taken yet (the newest, by get_frame's rule), waiting up to `timeout`
    // for one (none: no limit) without using the processor. Returns null on a time-out and at
    // once when not running; stop, an unplug and a dying stream end every wait at once (an
    // unplug does not while resume_on_reconnect is on: the wait goes on into the resumed stream).
    // Once the stream has died it hands out the frame still waiting, if any, then throws the
    // failure: a DeviceError with its errno (device_error.h), or a std::runtime_error when it
    // has none (a camera back without the mode in force). From one of the device's own
    // callbacks, which run on the thread that makes the frames, it throws std::runtime_error
    // instead of waiting for ever.
    // With `after` (microseconds of CLOCK_MONOTONIC, as Frame::timestamp), frames stamped at or
    // before it are passed over without counting as dropped.
    virtual std::shared_ptr<Frame> wait_frame(std::optional<std::chrono::nanoseconds> timeout,
                                              std::optional<uint64_t> after = std::nullopt) = 0;
    // wait_frame for an event loop, which must not block: wait_session() when the wait begins,
    // then poll_frame(session, after) at each notice, until it gives a frame or says the wait is
    // over (it throws as wait_frame does). A notifier is an eventfd (close-on-exec, non-blocking)
    // that becomes readable at every frame and every change of the stream's state, until
    // close_notifier; open_notifier throws std::system_error when none can be made.
    virtual uint64_t wait_session() = 0;
    virtual FramePoll poll_frame(uint64_t session, std::optional<uint64_t> after) = 0;
    virtual int open_notifier() = 0;
    virtual void close_notifier(int fd) = 0;
    // The mode the driver granted at the last start (or resume), while running; empty while
    // stopped. A different mode needs stop, then start.
    virtual std::optional<Mode> mode() = 0;
    // The text of that failure while the stream is dead, and after until the next successful
    // start; empty while healthy.
    virtual std::optional<std::string> error() = 0;
    // Off by default. When on, a camera that leaves and comes back under its node name while the
    // device runs is opened again with the same mode and streams on before on_connected runs; a
    // camera that cannot give that mode any more kills the stream. Set only while stopped: throws
    // std::runtime_error while running.
    virtual bool resume_on_reconnect() const = 0;
    virtual void set_resume_on_reconnect(bool resume) = 0;
    // Off by default. When on, the frames of an uncompressed stream show the driver's own mapped
    // buffers instead of a copy: each buffer goes back to the driver only when the last holder
    // of the frame that shows it lets go, and its pages stay mapped until then, whatever happens
    // to the stream. Set only while stopped: throws std::runtime_error while running.
    virtual bool zero_copy() const = 0;
    virtual void set_zero_copy(bool zero_copy) = 0;
    // Camera controls work whether the device streams or not, from any thread, while frames flow.
    // Each throws ControlError: Unknown for a control the camera lacks, WrongType and OutOfRange
    // for a value it cannot take, Refused for a set the driver refuses (with its reason), Gone
    // when the camera cannot be reached.

    // Every control the camera offers, with its current value, in the driver's order. Controls
    // the driver disables, and those holding arrays or compound values, are left out.
    virtual std::vector<Control> controls() = 0;
    virtual ControlValue get_control(const ControlKey& key) = 0;
    // Returns the value the driver kept (it may round or clamp); none for a button or a
    // write-only control.
    virtual ControlValue set_control(const ControlKey& key, const ControlRequest& value) = 0;

    // Off by default. When on, start (and a resume) also streams the camera's metadata node, the
    // one sysfs shows beside the video node (the same USB interface, or vivid's instance), and
    // each frame carries the payload header paired with it by sequence number and the start of
    // its exposure (Frame::metadata, Frame::exposure_time). A camera without such a node, or one
    // whose node cannot be opened or streamed, streams as without it: metadata_status says why,
    // and error() stays empty. Set only while stopped: throws std::runtime_error while running.
    // A device without a metadata node of any kind keeps these defaults: off, and turning it on
    // is refused with std::runtime_error.
    virtual bool read_metadata() const { return false; }
    virtual void set_read_metadata(bool read) {
        if (read) throw std::runtime_error("This device has no metadata to read");
    }
    // Why frames of the latest start carry no metadata although read_metadata is on (empty when
    // they do, when it is off, and before the first start); kept after stop.
    virtual std::optional<std::string> metadata_status() const { return std::nullopt; }
    // Since the latest start: metadata buffers not used because they were malformed (shorter
    // than a record, a header length beyond the buffer, flags without the bytes they announce),
    // and frames that no metadata buffer of the same sequence number met.
    struct MetadataCounts {
        uint64_t malformed = 0;
        uint64_t unmatched = 0;
    };
    virtual MetadataCounts metadata_counts() const { return {}; }
};

// The capture devices present now; never throws for missing or unreadable devices.
std::vector<DeviceInfo> list_devices();
// A node the scan could not open for want of permission (EACCES, EPERM): it may be a camera.
struct RefusedNode {
    std::string path;
    int error = 0;
};
// As list_devices, also telling which nodes it passed over for want of permission.
std::vector<DeviceInfo> list_devices(std::vector<RefusedNode>& refused);
// Enumerates afresh and opens the entry at that position; throws "Device index out of range".
std::shared_ptr<Device> open_device(uint32_t index);
// Opens the device the descriptor names, without enumerating or validating it.
std::shared_ptr<Device> open_device(const DeviceInfo& info);
// The camera that `text` names, found by a fresh enumeration: its node path (/dev/video2), a
// /dev/v4l link to the node, or its stable id. Throws std::invalid_argument naming the text when
// no camera matches, and DeviceError (EACCES, EPERM, with the node) when the text names a node
// the caller may not open.
DeviceInfo find_device(const std::string& text);

}  // namespace uvc
