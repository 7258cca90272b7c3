// Small owning handles for GStreamer references. GstPtr<T> holds one reference and drops it in its
// destructor; Adopt takes over a reference the caller already owns (transfer full), Ref adds one
// (transfer none, and sinks a floating reference so the handle really owns the object).
#pragma once

#include <gst/gst.h>

#include <utility>

namespace tolvar::gstreamer {

namespace detail {
template <typename T>
struct GstRefTraits {  // every GstObject subclass (elements, pads, buses, templates)
  static void Unref(T* p) { gst_object_unref(p); }
  static T* Ref(T* p) { return static_cast<T*>(gst_object_ref_sink(p)); }
};
template <>
struct GstRefTraits<GstCaps> {
  static void Unref(GstCaps* p) { gst_caps_unref(p); }
  static GstCaps* Ref(GstCaps* p) { return gst_caps_ref(p); }
};
template <>
struct GstRefTraits<GstMessage> {
  static void Unref(GstMessage* p) { gst_message_unref(p); }
  static GstMessage* Ref(GstMessage* p) { return gst_message_ref(p); }
};
template <>
struct GstRefTraits<GstEvent> {
  static void Unref(GstEvent* p) { gst_event_unref(p); }
  static GstEvent* Ref(GstEvent* p) { return gst_event_ref(p); }
};
template <>
struct GstRefTraits<GstStructure> {
  static void Unref(GstStructure* p) { gst_structure_free(p); }
  static GstStructure* Ref(GstStructure* p) { return gst_structure_copy(p); }
};
template <>
struct GstRefTraits<GstPromise> {
  static void Unref(GstPromise* p) { gst_promise_unref(p); }
  static GstPromise* Ref(GstPromise* p) { return gst_promise_ref(p); }
};
template <>
struct GstRefTraits<GstSample> {
  static void Unref(GstSample* p) { gst_sample_unref(p); }
  static GstSample* Ref(GstSample* p) { return gst_sample_ref(p); }
};
template <>
struct GstRefTraits<GstBufferList> {
  static void Unref(GstBufferList* p) { gst_buffer_list_unref(p); }
  static GstBufferList* Ref(GstBufferList* p) { return gst_buffer_list_ref(p); }
};
template <>
struct GstRefTraits<GObject> {  // plain GLib objects (ICE agents, data channels, RTP sessions)
  static void Unref(GObject* p) { g_object_unref(p); }
  static GObject* Ref(GObject* p) { return G_OBJECT(g_object_ref_sink(p)); }
};
}  // namespace detail

template <typename T>
class GstPtr {
 public:
  GstPtr() = default;
  GstPtr(std::nullptr_t) {}
  ~GstPtr() { reset(); }
  GstPtr(const GstPtr& o) : p_(o.p_ ? detail::GstRefTraits<T>::Ref(o.p_) : nullptr) {}
  GstPtr(GstPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GstPtr& operator=(GstPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Takes ownership of a reference the caller holds.
  static GstPtr Adopt(T* p) {
    GstPtr r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own (a floating reference is sunk).
  static GstPtr Ref(T* p) {
    GstPtr r;
    r.p_ = p ? detail::GstRefTraits<T>::Ref(p) : nullptr;
    return r;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up ownership: the caller now holds the reference.
  T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (p_) detail::GstRefTraits<T>::Unref(std::exchange(p_, nullptr));
  }
  bool operator==(const GstPtr& o) const { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
};

using ElementPtr = GstPtr<GstElement>;
using PadPtr = GstPtr<GstPad>;

// Frees a g_malloc'd string on scope exit.
class GCharPtr {
 public:
  GCharPtr() = default;
  explicit GCharPtr(gchar* s) : s_(s) {}
  ~GCharPtr() { g_free(s_); }
  GCharPtr(const GCharPtr&) = delete;
  GCharPtr& operator=(const GCharPtr&) = delete;
  const char* c_str() const { return s_ ? s_ : ""; }
  explicit operator bool() const { return s_ != nullptr; }
  // For out-parameters (g_object_get): frees the current string first.
  gchar** out() {
    g_free(std::exchange(s_, nullptr));
    return &s_;
  }

 private:
  gchar* s_ = nullptr;
};

}  // namespace tolvar::gstreamer
