// The AAC encoder of the audio bin: libavcodec's own AAC encoder in an element of this program.
// The element of GStreamer's libav plugin that wraps the same encoder costs a handler some 40 MB:
// that plugin links libavformat and libavfilter as well, with their hundred libraries (speech
// synthesis, SVG, GPU scaling, network protocols), and registers an element for every codec. This
// one opens libavcodec alone, when an encoder first starts, and encodes the same bytes with the
// same settings: bitrate, interleaved float input, 1024-sample frames, raw AAC with its codec data.
#pragma once

#include "types/errors.h"

namespace tolvar::gstreamer {

// The element's factory name, registered with the process's GStreamer by RegisterAACEncoder.
inline constexpr char kAACEncoderFactory[] = "tolvaraacenc";

// Registers the element (once per process; GStreamer must be initialised). Properties: "bitrate"
// (bits per second, default 128000).
Status RegisterAACEncoder();

// Opens libavcodec and finds its AAC encoder, as a starting element would; an error names what
// is missing.
Status AACEncoderAvailable();

}  // namespace tolvar::gstreamer
