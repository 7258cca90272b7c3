// `tolvar check`: asks the machine for everything the service needs and prints one line per item
// with the fix for what is missing. Required items decide the exit status; notes (what admission
// control sees, a template port already taken) only inform. Storage is proven with the configured
// credentials by writing one small object, "tolvar-check/<node id>.txt", since a write is what every
// job will do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bus/redis_connect.h"
#include "cmd/modes.h"
#include "config/service_config.h"
#include "gstreamer/aac_encoder.h"
#include "logging/logger.h"
#include "pipeline/sink/uploader/uploader.h"
#include "stats/cpu_stats.h"
#include "types/fd.h"
#include "types/process.h"

namespace tolvar::cmd {
namespace {

// One row of the table that checkElements walks. Only name is looked up in GStreamer's registry;
// package and needed_by go into the text printed when that lookup finds nothing, so a wrong
// package here misleads the reader without changing the result.
struct Element {
  const char* name;
  const char* package;  // the Debian package that ships it
  const char* needed_by;
};

// Every element the builders create, with the job kinds that need it.
constexpr Element kElements[] = {
    {"appsrc", "gstreamer1.0-plugins-base", "room jobs"},
    {"appsink", "gstreamer1.0-plugins-base", "all jobs"},
    {"audioconvert", "gstreamer1.0-plugins-base", "all jobs"},
    {"audioresample", "gstreamer1.0-plugins-base", "all jobs"},
    {"audiorate", "gstreamer1.0-plugins-base", "all jobs"},
    {"audiomixer", "gstreamer1.0-plugins-base", "track composite jobs"},
    {"audiotestsrc", "gstreamer1.0-plugins-base", "all jobs"},
    {"videotestsrc", "gstreamer1.0-plugins-base", "room jobs"},
    {"videoconvert", "gstreamer1.0-plugins-base", "all jobs"},
    {"videoscale", "gstreamer1.0-plugins-base", "all jobs"},
    {"videorate", "gstreamer1.0-plugins-base", "all jobs"},
    {"opusenc", "gstreamer1.0-plugins-base", "OGG and WebSocket outputs"},
    {"opusdec", "gstreamer1.0-plugins-base", "room jobs"},
    {"oggmux", "gstreamer1.0-plugins-base", "OGG outputs"},
    {"input-selector", "libgstreamer1.0-0", "all jobs"},
    {"tee", "libgstreamer1.0-0", "all jobs"},
    {"queue", "libgstreamer1.0-0", "all jobs"},
    {"filesink", "libgstreamer1.0-0", "file outputs"},
    {"mp4mux", "gstreamer1.0-plugins-good", "MP4 outputs"},
    {"webmmux", "gstreamer1.0-plugins-good", "track jobs into WebM"},
    {"flvmux", "gstreamer1.0-plugins-good", "stream outputs"},
    {"splitmuxsink", "gstreamer1.0-plugins-good", "segment outputs"},
    {"multifilesink", "gstreamer1.0-plugins-good", "image outputs"},
    {"jpegenc", "gstreamer1.0-plugins-good", "image outputs"},
    {"vp8dec", "gstreamer1.0-plugins-good", "room jobs with VP8"},
    {"vp9dec", "gstreamer1.0-plugins-good", "room jobs with VP9"},
    {"rtpvp8depay", "gstreamer1.0-plugins-good", "room jobs"},
    {"rtpvp9depay", "gstreamer1.0-plugins-good", "room jobs"},
    {"rtph264depay", "gstreamer1.0-plugins-good", "room jobs"},
    {"rtpopusdepay", "gstreamer1.0-plugins-good", "room jobs"},
    {"ximagesrc", "gstreamer1.0-plugins-good", "web and room composite jobs"},
    {"pulsesrc", "gstreamer1.0-pulseaudio", "web and room composite jobs"},
    {"x264enc", "gstreamer1.0-plugins-ugly", "H.264 outputs"},
    {"h264parse", "gstreamer1.0-plugins-bad", "H.264 outputs"},
    {"mpegtsmux", "gstreamer1.0-plugins-bad", "segment outputs"},
    {"rtmp2sink", "gstreamer1.0-plugins-bad", "stream outputs"},
    {"webrtcbin", "gstreamer1.0-plugins-bad", "room jobs"},
    {"nicesrc", "gstreamer1.0-nice", "room jobs"},
    {"avdec_h264", "gstreamer1.0-libav", "room jobs with H.264"},
    {"avmux_ivf", "gstreamer1.0-libav", "track jobs into IVF"},
};

// Prints each item as soon as it is known and keeps nothing but the number of failures, which
// runCheck turns into the exit status. Ok and Note leave that number alone, so an item that must
// not fail the check has to go through Note.
class Report {
 public:
  void Ok(const std::string& item, const std::string& detail = {}) { print("ok  ", item, detail, {}); }
  void Fail(const std::string& item, const std::string& detail, const std::string& fix) {
    ++failed_;
    print("FAIL", item, detail, fix);
  }
  void Note(const std::string& item, const std::string& detail) { print("note", item, detail, {}); }
  int failed() const { return failed_; }

 private:
  // Empty parts are left out together with their punctuation. Fail("Xvfb", "not on PATH", "apt-get
  // install xvfb") gives "FAIL Xvfb: not on PATH (fix: apt-get install xvfb)", while an Ok without
  // detail gives just the tag and the item. Tags are padded to four characters so that the items
  // line up.
  static void print(const char* tag, const std::string& item, const std::string& detail, const std::string& fix) {
    std::string line = fmt::format("{} {}", tag, item);
    if (!detail.empty()) line += ": " + detail;
    if (!fix.empty()) line += " (fix: " + fix + ")";
    std::puts(line.c_str());
    // Into a pipe or file stdout is block buffered; the flush shows each finished item even while
    // a later check is still waiting on the network.
    std::fflush(stdout);
  }
  int failed_ = 0;
};

// The first of `names` found on PATH (an absolute path is taken when executable).
std::string findProgram(std::initializer_list<std::string> names) {
  // The order of names is the order of preference, as the first hit ends the search.
  for (const auto& name : names) {
    // A name containing a slash is tested as a path as it stands and is not searched for on PATH.
    // If it is not executable, the loop moves on to the next name.
    if (name.find('/') != std::string::npos) {
      if (access(name.c_str(), X_OK) == 0) return name;
    } else if (auto found = FindOnPath(name); !found.empty()) {
      return found;
    }
  }
  // Callers take the empty string to mean that no candidate was found.
  return {};
}

void checkElements(Report& r) {
  GError* err = nullptr;
  // gst_init_check reports a failure to the caller, where gst_init would end the process and with
  // it the rest of the report. Without an initialised registry the lookups below mean nothing, so
  // this one failure stands for all of them and the AAC check is skipped too.
  if (!gst_init_check(nullptr, nullptr, &err)) {
    // err may still be null after a failure, hence the fallback text and the guarded free.
    r.Fail("gstreamer", err ? err->message : "cannot initialise", "apt-get install gstreamer1.0-plugins-base");
    if (err) g_error_free(err);
    return;
  }
  // The version string is allocated for the caller and has to be freed with g_free.
  gchar* version = gst_version_string();
  r.Ok("gstreamer", version);
  g_free(version);
  int found = 0;
  for (const auto& e : kElements) {
    // This asks the registry for the factory and creates no element. A factory that is found comes
    // with a reference, which is dropped at once because only its existence matters.
    GstElementFactory* f = gst_element_factory_find(e.name);
    if (f != nullptr) {
      gst_object_unref(f);
      ++found;
    } else {
      r.Fail(fmt::format("element {}", e.name), fmt::format("not found, needed by {}", e.needed_by),
             fmt::format("apt-get install {}", e.package));
    }
  }
  // The summary line appears only when nothing is missing. With 39 of the 40 elements found, the
  // report has one FAIL line and no summary.
  if (found == int(std::size(kElements))) r.Ok("gstreamer elements", fmt::format("all {} found", found));
  // AAC is encoded by an element of this program on the machine's libavcodec.
  if (Status aac = gstreamer::AACEncoderAvailable(); aac.ok()) r.Ok("AAC encoder", "libavcodec");
  else r.Fail("AAC encoder", aac.error().message() + ", needed by AAC audio", "apt-get install libavcodec59");
}

void checkPrograms(Report& r) {
  // An empty variable counts as unset. Once it is set, its value is the only candidate: a wrong
  // path is reported as a failure even if chromium is on PATH.
  const char* chromePath = std::getenv("TOLVAR_CHROME_PATH");
  std::string chrome = chromePath && *chromePath
                           ? findProgram({chromePath})
                           : findProgram({"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"});
  if (!chrome.empty()) r.Ok("browser", chrome);
  else r.Fail("browser", "no chromium on PATH (nor TOLVAR_CHROME_PATH)", "apt-get install chromium");
  std::string xvfb = findProgram({"Xvfb"});
  if (!xvfb.empty()) r.Ok("Xvfb", xvfb);
  else r.Fail("Xvfb", "not on PATH", "apt-get install xvfb");
  std::string pactl = findProgram({"pactl"});
  // The PULSE_SERVER probe at the end runs pactl, so without it the function stops here and prints
  // no PulseAudio line.
  if (pactl.empty()) {
    r.Fail("pactl", "not on PATH", "apt-get install pulseaudio-utils");
    return;
  }
  const char* server = std::getenv("PULSE_SERVER");
  // Decides which of two things is needed: the pulseaudio program when no server is named, or an
  // answer from the named server otherwise. An empty value counts as not named.
  if (server == nullptr || *server == '\0') {
    // The service runs a private server of its own.
    std::string pulseaudio = findProgram({"pulseaudio"});
    if (!pulseaudio.empty()) r.Ok("PulseAudio", "managed by the service: " + pulseaudio);
    else r.Fail("PulseAudio", "PULSE_SERVER is not set and pulseaudio is not installed (web and room composite jobs need it)",
                "apt-get install pulseaudio, or set PULSE_SERVER");
    return;
  }
  // pactl honours PULSE_SERVER itself, so the address is not passed on the command line. Exit code
  // 0 means that it connected and got the server's information.
  if (QuietExitCode({pactl, "info"}, std::chrono::seconds(5)) == 0) {
    r.Ok("PulseAudio", fmt::format("PULSE_SERVER={} answers", server));
  } else {
    r.Fail("PulseAudio", fmt::format("PULSE_SERVER={} does not answer (web and room composite jobs need it)", server),
           "start that server, or unset PULSE_SERVER to let the service run its own");
  }
}

void checkRedis(Report& r, const config::ServiceConfig& conf) {
  if (!conf.redis.IsConfigured()) {
    r.Fail("redis", "not configured", "set redis.address (or sentinel/cluster addresses) in the configuration");
    return;
  }
  // Serves only as the label in the messages. Sentinel addresses win over cluster addresses, and
  // the plain address is shown when both lists are empty.
  std::string mode = !conf.redis.sentinel_addresses.empty()  ? "sentinel"
                     : !conf.redis.cluster_addresses.empty() ? "cluster"
                                                             : conf.redis.address;
  auto client = bus::NewRedisClient(conf.redis);
  if (client.ok()) {
    r.Ok("redis", mode + " answers PING");
  } else {
    r.Fail("redis", mode + ": " + client.error().text(), "check redis address, password, TLS and that the server runs");
  }
}

// Proves one storage configuration by a real upload. name is the label of the report line, and
// conf is used only for the node id in the object's key.
void checkStorage(Report& r, const std::string& name, const config::StorageConfig& storage,
                  const config::ServiceConfig& conf) {
  auto upload = storage.ToUploadConfig();
  // With none of these four providers configured there is nothing to prove, so the item gets no
  // line at all, neither ok nor note.
  if (!storage.s3 && !storage.azure && !storage.gcp && !storage.alioss) return;
  // Must be a writable array, since mkdtemp replaces the X characters in place with the name it
  // chose.
  char dir[] = "/tmp/tolvar-check-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    r.Fail(name, "cannot make a temporary directory", "check TMPDIR");
    return;
  }
  const std::string probe = std::string(dir) + "/probe.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. A named stream could still hold the text in its buffer when Upload reads the file.
  std::ofstream(probe) << "written by tolvar check\n";
  auto up = uploader::New(upload, "", nullptr);
  if (!up.ok()) {
    r.Fail(name, up.error().text(), "check the storage settings");
  } else {
    // The key depends only on the node id, so runs with the same id write to the same key. For
    // node id "n1" it is "tolvar-check/n1.txt".
    auto res = (*up)->Upload(probe, fmt::format("tolvar-check/{}.txt", conf.nodeid), "text/plain", true, "check");
    // An upload that succeeded but is flagged backed_up counts as a failure of the configured
    // storage. It carries no error, so the fixed text is used there and error() is read only from
    // a failed result.
    if (res.ok() && !res->backed_up) r.Ok(name, "wrote " + res->location);
    else r.Fail(name, res.ok() ? "upload failed" : res.error().text(), "check the storage credentials, bucket and endpoint");
  }
  // Runs after success and failure alike. The file has to go first, because rmdir removes only an
  // empty directory.
  unlink(probe.c_str());
  rmdir(dir);
}

void checkTemplatePort(Report& r, const config::ServiceConfig& conf) {
  // Port 0 switches the template server off, and it must not reach bind, which would take it as a
  // request for any free port and succeed.
  if (conf.template_port == 0) {
    r.Note("template server", "off (template_port 0): room composite jobs need a template_base that serves the page");
    return;
  }
  // The port is tested by binding it on the loopback address without listening. UniqueFd holds the
  // socket, and bind is skipped if the socket could not be made.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(conf.template_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = fd.valid() && bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Closes the probe socket straight away, so that the check itself does not go on holding the
  // port.
  fd.reset();
  if (free) r.Ok("template port", std::to_string(conf.template_port) + " free");
  else r.Note("template port", std::to_string(conf.template_port) + " in use (a running service holds it, or another program)");
}

// Informs only: no value seen here can fail the check. If the platform's CPU figure cannot be
// read, the logical CPU count stands in for it.
void noteCPU(Report& r, const config::ServiceConfig& conf) {
  auto platform = stats::NewPlatformCPU({});
  const double cores = platform.ok() ? platform->nCPU : stats::LogicalCPUCount();
  const auto& c = conf.cpu_cost;
  // max_cpu_utilization is a fraction and is scaled for display, so 0.8 is printed as 80%.
  r.Note("cpu", fmt::format("{:.2f} cores for admission, jobs admitted up to {:.0f}% of them; costs: web {}, room composite {}, "
                            "participant {}, track composite {}, track {}",
                            cores, c.max_cpu_utilization * 100, c.web_cpu_cost, c.room_composite_cpu_cost,
                            c.participant_cpu_cost, c.track_composite_cpu_cost, c.track_cpu_cost));
}

}  // namespace

// Settles the configuration first, since the later checks read it, then runs them all whatever the
// earlier ones found, so that one run lists everything missing. The returned status is an error if
// at least one item failed.
Status runCheck(const ServiceFlags& flags) {
  Report r;
  config::ServiceConfig conf;
  if (flags.config_body.empty() && flags.config_file.empty()) {
    auto defaults = config::NewServiceConfig("");
    if (!defaults.ok()) return defaults.error();
    conf = std::move(defaults).value();
    r.Note("config", "none given (--config FILE): defaults");
  } else {
    // Text that cannot be read at all is returned as the error itself, with no report line. Text
    // that is read but not accepted becomes a FAIL item below and ends the run, as there are no
    // settings to check against.
    auto text = serviceConfigText(flags);
    if (!text.ok()) return text.error();
    auto parsed = config::NewServiceConfig(*text);
    if (!parsed.ok()) {
      r.Fail("config", parsed.error().text(), "correct the configuration file");
      return Errorf(code::kFailedPrecondition, "check failed: {} item(s) missing", r.failed());
    }
    conf = std::move(parsed).value();
    r.Ok("config", flags.config_file.empty() ? "from --config-body" : flags.config_file);
  }
  // Connection and upload logs would interleave with the report.
  logging::Configure(logging::ConsoleBackend(logging::Level::kError));
  checkElements(r);
  checkPrograms(r);
  checkRedis(r, conf);
  // conf is passed twice: first as the storage settings to prove, then as the source of the node
  // id.
  checkStorage(r, "storage", conf, conf);
  checkTemplatePort(r, conf);
  noteCPU(r, conf);
  if (r.failed() > 0) return Errorf(code::kFailedPrecondition, "check failed: {} item(s) missing", r.failed());
  std::puts("all required items present");
  return OK();
}

}  // namespace tolvar::cmd
