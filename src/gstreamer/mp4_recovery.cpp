// MP4 recovery with the muxer's own recovery element; see mp4_recovery.h.
#include "gstreamer/mp4_recovery.h"

#include <gst/gst.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "gstreamer/gst_ptr.h"

namespace tolvar::gstreamer {

std::string MP4RecoveryPath(const std::string& mp4_path) { return mp4_path + ".recovery"; }

Status RecoverMP4(const std::string& broken, const std::string& recovery, const std::string& fixed,
                  std::chrono::milliseconds limit) {
  // Checked before anything else, because the cleanup on failure unlinks `fixed`: with equal paths
  // it would delete the recording itself.
  if (broken == fixed) return Error("recovered file would replace the broken one", code::kInvalidArgument);
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  // The element is a pipeline of its own that does all its work in one task once playing, then
  // posts EOS (or an error) on its bus.
  GstElement* raw = gst_element_factory_make("qtmoovrecover", nullptr);
  if (!raw) return Error("no MP4 recovery element (qtmoovrecover) installed", code::kUnimplemented);
  // The factory returns a floating reference; Ref sinks it, so this handle owns the element on
  // every return below.
  auto recover = GstPtr<GstElement>::Ref(raw);
  g_object_set(recover.get(), "broken-input", broken.c_str(), "recovery-input", recovery.c_str(), "fixed-output",
               fixed.c_str(), nullptr);
  // From here on failures are kept in `result` instead of returned, so each path still reaches the
  // shutdown and cleanup at the end.
  Status result = OK();
  if (gst_element_set_state(recover.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    result = Error("could not start MP4 recovery", code::kInternal);
  } else {
    GstPtr<GstBus> bus = GstPtr<GstBus>::Adopt(gst_element_get_bus(recover.get()));
    // GStreamer counts time in nanoseconds: the default five minutes become 300,000,000,000. A
    // zero limit polls the bus without waiting.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    GstMessage* msg = gst_bus_timed_pop_filtered(bus.get(), static_cast<GstClockTime>(nanos),
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!msg) {
      result = Error("MP4 recovery timed out", code::kDeadlineExceeded);
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      // Parsing hands over copies of the error and debug text, which are freed here, apart from
      // the message.
      GError* err = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(msg, &err, &debug);
      result = Error(std::string("MP4 recovery failed: ") + (err ? err->message : "unknown error"), code::kInternal);
      if (err) g_error_free(err);
      g_free(debug);
    }
    if (msg) gst_message_unref(msg);
  }
  // GStreamer wants an element in NULL before its last reference goes; after a timeout this also
  // stops the work before `fixed` is unlinked.
  gst_element_set_state(recover.get(), GST_STATE_NULL);
  if (!result.ok()) unlink(fixed.c_str());
  return result;
}

Result<bool> RecoverMP4InPlace(const std::string& path) {
  const std::string recovery = MP4RecoveryPath(path);
  std::error_code ec;
  // With `ec` passed, a failed lookup answers false instead of throwing.
  if (!std::filesystem::is_regular_file(recovery, ec)) return false;
  // Being in the same directory, "a.mp4.recovered" can replace "a.mp4" by a plain rename.
  const std::string fixed = path + ".recovered";
  TOLVAR_RETURN_IF_ERROR(RecoverMP4(path, recovery, fixed));
  std::filesystem::rename(fixed, path, ec);
  if (ec) {
    unlink(fixed.c_str());
    return Error(fmt::format("replace {}: {}", path, ec.message()), code::kInternal);
  }
  // Removed last: until the rename succeeds, a retry needs it.
  unlink(recovery.c_str());
  return true;
}

}  // namespace tolvar::gstreamer
