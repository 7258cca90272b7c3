// Records 720p30 test video with silent audio through the video and audio bins into MP4 and then
// the equivalent bare gst-launch-1.0 pipeline with the encoder settings of our output (read back
// from the settings text x264 writes into the stream, and read back again from the bare output to
// show they match); each runs in a child process of its own so CPU time and peak memory are read
// per process (wait4). Prints the CPU-seconds ratio (goal <= 1.05) and both peak RSS values.
//
//   pipeline_bench [seconds=60]
#include <gst/gst.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/pipeline_config.h"
#include "gstreamer/pipeline.h"
#include "pipeline/builder/audio_bin.h"
#include "pipeline/builder/file_bin.h"
#include "pipeline/builder/video_bin.h"
#include "x264_settings.h"

// Compares the cost of recording through the project's own pipeline classes with that of a single
// gst-launch-1.0 command. The parent process encodes nothing: it re-executes its own binary with
// --ours, which leads into runOurs, and later starts the command line made by bareLaunch. The runs
// follow one another, because the second needs the x264 settings found in the first one's finished
// file. spawn starts each child, and reap turns its exit into the figures printed at the end.
extern char** environ;

namespace {

using namespace tolvar;

// Moving picture instead of the black test picture, so the encoder has work to do.
void useMovingPicture(GstElement* pipeline) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&v));
    GstElementFactory* f = gst_element_get_factory(e);
    // Matches the factory name, since an element's own name can be anything. The setter parses
    // "ball" into the enum value, so no number is needed here.
    if (f && std::strcmp(GST_OBJECT_NAME(f), "videotestsrc") == 0) gst_util_set_object_arg(G_OBJECT(e), "pattern", "ball");
    // Drops the reference to this element but keeps the value's type, so the next step can reuse
    // it.
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
}

int runOurs(const std::string& path, int seconds) {
  config::PipelineConfig conf;
  conf.source.SourceType = types::kSourceTypeSDK;
  conf.audio.AudioEnabled = conf.audio.AudioTranscoding = true;
  conf.audio.AudioOutCodec = types::kMimeTypeAAC;
  conf.video.VideoEnabled = conf.video.VideoDecoding = conf.video.VideoEncoding = true;
  conf.video.VideoOutCodec = types::kMimeTypeH264;
  auto file = std::make_shared<config::FileConfig>();
  file->OutputType = types::kOutputTypeMP4;
  file->LocalFilepath = path;
  conf.Outputs[types::kTolvarTypeFile].push_back(file);

  auto pipeline = gstreamer::NewPipeline("pipeline", gstreamer::kLatency, std::make_shared<gstreamer::Callbacks>());
  if (!pipeline.ok()) return 1;
  auto p = *pipeline;
  auto audio = builder::BuildAudioBin(p, conf);
  auto video = builder::BuildVideoBin(p, conf);
  auto file_bin = builder::BuildFileBin(p, conf);
  // The order matters: a bin is dereferenced only after its result is known to be ok, and linking
  // comes last, once the sink bin has been added.
  if (!audio.ok() || !video.ok() || !file_bin.ok() || !p->AddSinkBin(*file_bin).ok() || !p->Link().ok()) {
    std::fprintf(stderr, "build failed\n");
    return 1;
  }
  // Has to come after the bins are built, because it searches for existing elements, and before
  // Run, so that the first frame already has the pattern.
  useMovingPicture(p->GetBin());
  // The callback is handed to the pipeline itself, so a strong pointer in it could keep the
  // pipeline alive through its own watch.
  std::weak_ptr<gstreamer::Pipeline> weak = p;
  p->SetWatch([weak](GstMessage* m) {
    auto self = weak.lock();
    // An error stops the pipeline just as end of stream does, so the exit code rests on the status
    // that Run returns.
    if (self && (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS || GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)) {
      self->Stop();
      return false;
    }
    return true;
  });
  // Run holds this thread until the recording is over, so the end of stream must come from another
  // one. Ending with EOS instead of a plain stop lets the MP4 muxer write its index.
  std::thread eos([p, seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    p->SendEOS();
  });
  Status st = p->Run();
  // Destroying a thread that is still joinable would terminate the process, so the join comes
  // before either return value.
  eos.join();
  return st.ok() ? 0 : 1;
}

struct Usage {
  double cpu_seconds = 0;
  long peak_rss_kb = 0;
  // Stays -1 when the child could not be waited for or was ended by a signal.
  int status = -1;
};

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Looks the program up in PATH unless the name has a slash, so "timeout" works as well as the
  // full path of this binary. The result is an error number, not -1, hence the test against 0.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

Usage reap(pid_t pid) {
  Usage u;
  int status = 0;
  struct rusage ru {};
  // The usage from wait4 includes descendants the child itself has waited for. The bare run
  // depends on this: its direct child is timeout, and gst-launch-1.0 runs below that.
  if (wait4(pid, &status, 0, &ru) < 0) return u;
  u.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // User plus system time: 12 s 500000 us and 1 s 250000 us give 13.75.
  u.cpu_seconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  u.peak_rss_kb = ru.ru_maxrss;
  return u;
}

std::string bareLaunch(const std::string& path, const std::string& x264_params) {
  const char* raw =
      "video/x-raw,framerate=30/1,format=I420,width=1280,height=720,colorimetry=bt709,chroma-site=mpeg2,"
      "pixel-aspect-ratio=1/1";
  const char* pcm = "audio/x-raw,format=S16LE,layout=interleaved,rate=44100,channels=2";
  // main splits this text at spaces, so no caps string, path or option string may contain one.
  // Live sources pace the run by the clock, and zero byte and buffer limits leave time as the
  // queues' only bound.
  return fmt::format(
      "videotestsrc is-live=true pattern=ball ! {raw} ! input-selector ! videorate max-duplication-time=1000000000 "
      "skip-to-first=true ! {raw} ! tee ! queue max-size-time=3000000000 max-size-bytes=0 max-size-buffers=0 ! "
      "x264enc speed-preset=veryfast vbv-buf-capacity=2000 bitrate=3000 option-string={x264} ! video/x-h264,profile=main ! "
      "queue max-size-time=3000000000 max-size-bytes=0 max-size-buffers=0 leaky=downstream ! m.video_%u "
      "audiotestsrc is-live=true volume=0 do-timestamp=true ! {pcm} ! audiomixer latency=2000000000 ! {pcm} ! "
      "audioconvert ! avenc_aac bitrate=128000 ! "
      "queue max-size-time=3000000000 max-size-bytes=0 max-size-buffers=0 leaky=downstream ! m.audio_%u "
      "mp4mux name=m ! filesink sync=false location={path}",
      fmt::arg("raw", raw), fmt::arg("pcm", pcm), fmt::arg("path", path), fmt::arg("x264", x264_params));
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  // The child branch; gst_init has already removed GStreamer's own options, so the positions hold.
  if (argc >= 4 && std::string(argv[1]) == "--ours") return runOurs(argv[2], std::stoi(argv[3]));

  int seconds = argc >= 2 ? std::stoi(argv[1]) : 60;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("pipeline_bench_{}", getpid());
  std::filesystem::create_directories(dir);
  std::string ours_path = (dir / "ours.mp4").string();
  std::string bare_path = (dir / "bare.mp4").string();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  pid_t ours = spawn({self, "--ours", ours_path, std::to_string(seconds)});
  if (ours < 0) {
    std::fprintf(stderr, "could not start the run\n");
    return 1;
  }
  // Waiting here ensures that the file is complete before its settings are read and that the two
  // runs never compete for the CPU.
  Usage u_ours = reap(ours);
  const std::string settings = bench::ReadX264Options(ours_path);
  if (settings.empty()) {
    std::fprintf(stderr, "no x264 settings in our output\n");
    return 1;
  }
  const auto ours_settings = bench::ParseX264Options(settings);
  const std::string params = bench::X264Params(ours_settings);
  std::printf("our x264 settings: %s\n", settings.c_str());
  // gst-launch-1.0 wants the description as separate words.
  std::vector<std::string> bare_argv = {"timeout", "-s", "INT", std::to_string(seconds), "gst-launch-1.0", "-q", "-e"};
  std::string launch = bareLaunch(bare_path, params);
  // Repeated spaces give no empty words: in "a  b" the second space is found at pos itself, so
  // nothing is pushed and pos moves on to "b".
  for (size_t pos = 0; pos < launch.size();) {
    size_t next = launch.find(' ', pos);
    if (next == std::string::npos) next = launch.size();
    if (next > pos) bare_argv.push_back(launch.substr(pos, next - pos));
    pos = next + 1;
  }
  // At the time limit timeout sends SIGINT, which -e turns into EOS so that the MP4 is finished.
  // timeout then exits with 124, so that is the usual status printed for this run.
  pid_t bare = spawn(bare_argv);
  if (bare < 0) {
    std::fprintf(stderr, "could not start the bare run\n");
    return 1;
  }
  Usage u_bare = reap(bare);
  // Passing the parameters does not prove that the encoder used them, so the second file is read
  // back too.
  const auto diff = bench::SettingsDiff(ours_settings, bench::ParseX264Options(bench::ReadX264Options(bare_path)));
  if (diff.empty()) std::printf("bare gst-launch-1.0: same x264 settings\n");
  for (const auto& d : diff) std::printf("x264 setting differs (ours vs bare): %s\n", d.c_str());
  // file_size throws for a missing file; a run without output is reported as 0 bytes instead.
  auto size = [](const std::string& p) { return std::filesystem::exists(p) ? std::filesystem::file_size(p) : 0; };

  std::printf("recording: %d s of 1280x720 at 30 fps, H.264 veryfast 3000 kbit/s + AAC 128 kbit/s into MP4\n", seconds);
  std::printf("ours: cpu %.2f s, peak rss %ld KiB, file %ju bytes, exit %d\n", u_ours.cpu_seconds, u_ours.peak_rss_kb,
              static_cast<uintmax_t>(size(ours_path)), u_ours.status);
  std::printf("bare gst-launch-1.0: cpu %.2f s, peak rss %ld KiB, file %ju bytes, exit %d\n", u_bare.cpu_seconds,
              u_bare.peak_rss_kb, static_cast<uintmax_t>(size(bare_path)), u_bare.status);
  // A ratio of 0 means that no CPU time was measured for the bare run. Otherwise 61.2 s against 60
  // s gives 1.020.
  double ratio = u_bare.cpu_seconds > 0 ? u_ours.cpu_seconds / u_bare.cpu_seconds : 0;
  std::printf("cpu ratio ours/bare: %.3f (goal <= 1.05)\n", ratio);
  std::filesystem::remove_all(dir);
  // Only our run decides the exit code; a ratio above the goal or differing settings are just
  // printed.
  return u_ours.status == 0 ? 0 : 1;
}
