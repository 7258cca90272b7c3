// Hostile start requests through a running service, sent over the bus as a media server would: ids
// that would inject into logs, paths that climb out of the output directory or leave the allowed
// roots, pages on metadata addresses (directly, and through a redirect the browser is given), keys
// in refused stream URLs, header injection, absurd encoder settings. Each gets its answer, no
// refused id is claimed or registered, nothing is written outside the allowed roots, no key
// reaches the log, and the debug endpoints listen on loopback only.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "service_fixture.h"
#include "types/fd.h"

namespace tolvar::cmdtest {
namespace {

namespace fs = std::filesystem;

rpc::StartTolvarRequest webRequest(const std::string& id, const std::string& url, const std::string& file) {
  rpc::StartTolvarRequest req;
  req.set_tolvar_id(id);
  auto* web = req.mutable_web();
  web->set_url(url);
  auto* f = web->add_file_outputs();
  f->set_file_type(orvanta::MP4);
  f->set_filepath(file);
  return req;
}

// Connects to addr:port over TCP; true when the connection is accepted.
bool Accepts(const std::string& addr, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// An IPv4 address of this host other than loopback, or "" when it has none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Every regular file below `dir`.
std::set<std::string> FilesBelow(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(it->path().string());
  }
  return out;
}

TEST_F(ServiceTest, HostileRequestsAreRefused) {
  const std::string out = tmp_->str() + "/out", elsewhere = tmp_->str() + "/elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  const int debugPort = FreePort();
  ServiceProcess svc(redis_->address(), "hostile", tmp_->str(),
                     "output_directory: " + out + "\nallowed_output_roots: [\"" + out + "\"]\ndebug_handler_port: " +
                         std::to_string(debugPort) + "\n");
  auto client = bus::TolvarInternalClient::New(bus_);
  ASSERT_TRUE(client.ok()) << client.error().text();
  const std::set<std::string> cwdBefore = FilesBelow(fs::current_path());
  const std::string page = PageURL("tone.html");
  const std::string noClaim = "no response from servers";
  auto field = [](const std::string& f) { return "request has missing or invalid field: " + f; };

  struct Case {
    std::string name;
    rpc::StartTolvarRequest req;
    std::string error;  // exact text; the code is invalid_argument unless it is the no-claim answer
  };
  auto edited = [&](const std::string& id, std::function<void(rpc::StartTolvarRequest&)> edit) {
    auto req = webRequest(id, page, "rec/x.mp4");
    edit(req);
    return req;
  };
  std::vector<Case> cases = {
      {"quote in the id", webRequest("TV_a\"b", page, "x.mp4"), noClaim},
      {"newline in the id", webRequest("TV_a\n2026-01-01 INFO forged line", page, "x.mp4"), noClaim},
      {"shell in the id", webRequest("$(id)", page, "x.mp4"), noClaim},
      {"format directive in the id", webRequest("50%d", page, "x.mp4"), noClaim},
      {"overlong id", webRequest(std::string(129, 'a'), page, "x.mp4"), noClaim},
      {"path climbing out", webRequest("TV_h_dotdot", page, "../../elsewhere/x.mp4"), field("filepath")},
      {"absolute path outside the roots", webRequest("TV_h_abs", page, elsewhere + "/x.mp4"), field("filepath")},
      {"NUL in the path", webRequest("TV_h_nul", page, std::string("rec/a\0/../../b.mp4", 18)), field("filepath")},
      {"metadata address", webRequest("TV_h_meta", "http://169.254.169.254/latest/meta-data/", "x.mp4"),
       field("web url")},
      {"metadata address as a number", webRequest("TV_h_meta_n", "http://2852039166/", "x.mp4"), field("web url")},
      {"link-local IPv6", webRequest("TV_h_ll6", "http://[fe80::1]/", "x.mp4"), field("web url")},
      {"file scheme", webRequest("TV_h_file", "file:///etc/passwd", "x.mp4"), field("web url")},
      {"stream URL without an app part",
       edited("TV_h_rtmp", [](auto& r) { r.mutable_web()->add_stream_outputs()->add_urls("rtmp://127.0.0.1/sk_live_abcdef123456"); }),
       "invalid url rtmp://127.0.0.1/{sk_...456}: rtmp urls must be of format "
       "rtmp(s)://{host}(/{path})/{app}/{stream_key}( live=1)"},
      {"header injection in S3 metadata",
       edited("TV_h_s3",
              [](auto& r) {
                auto* s3 = r.mutable_web()->mutable_file_outputs(0)->mutable_s3();
                s3->set_bucket("b");
                (*s3->mutable_metadata())["note"] = "x\r\nx-amz-acl: public-read";
              }),
       field("metadata")},
      {"frame rate 100000", edited("TV_h_fps", [](auto& r) { r.mutable_web()->mutable_advanced()->set_framerate(100000); }),
       field("framerate")},
      {"16384 x 16384",
       edited("TV_h_size",
              [](auto& r) {
                r.mutable_web()->mutable_advanced()->set_width(16384);
                r.mutable_web()->mutable_advanced()->set_height(16384);
              }),
       field("width")},
      {"segment duration 2^32-1",
       edited("TV_h_seg",
              [](auto& r) {
                auto* s = r.mutable_web()->add_segment_outputs();
                s->set_playlist_name("hls/list");
                s->set_segment_duration(4294967295u);
              }),
       field("segment_duration")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = (*client)->StartTolvar(bus::Context::WithTimeout(30s), "hostile", c.req);
    ASSERT_FALSE(answer.ok()) << "accepted";
    EXPECT_EQ(answer.error().text(), c.error);
    if (c.error != noClaim) {
      EXPECT_EQ(answer.error().code(), "invalid_argument");
    }
  }

  // A page that redirects to the metadata address passes validation (it is on loopback); the
  // browser must not follow the redirect, so the job fails at its page load.
  const std::string redirectID = "TV_h_redirect";
  auto redirected = (*client)->StartTolvar(
      bus::Context::WithTimeout(30s), "hostile",
      webRequest(redirectID, PageURL("redirect?to=http%3A%2F%2F169.254.169.254%2Flatest%2Fmeta-data%2F"), "r.mp4"));
  ASSERT_TRUE(redirected.ok()) << redirected.error().text();
  auto failed = media_->WaitForStatus(redirectID, orvanta::TOLVAR_FAILED, 90s);
  ASSERT_TRUE(failed) << svc.Log();
  EXPECT_NE(failed->error().find("ERR_ADDRESS_UNREACHABLE"), std::string::npos) << failed->error();

  // Nothing was registered for a refused request: the only job the media server heard of is the
  // redirected one.
  for (const auto& e : media_->Events()) EXPECT_EQ(e.info.tolvar_id(), redirectID) << e.method;
  // Refused ids were never claimed: the service did not even log their arrival, and no forged
  // line made it into the log.
  const std::string log = svc.Log();
  EXPECT_EQ(log.find("forged line"), std::string::npos);
  EXPECT_EQ(log.find("$(id)"), std::string::npos);
  EXPECT_EQ(log.find("sk_live_abcdef123456"), std::string::npos);
  // Nothing written outside the allowed root: not beside the target, not in the service's working
  // directory; the redirected job's file would only be under the output directory.
  EXPECT_TRUE(FilesBelow(elsewhere).empty());
  EXPECT_FALSE(fs::exists(tmp_->str() + "/x.mp4"));
  EXPECT_EQ(FilesBelow(fs::current_path()), cwdBefore);

  // The debug endpoints answer on loopback and nowhere else.
  EXPECT_TRUE(Accepts("127.0.0.1", debugPort));
  if (const std::string other = NonLoopbackAddress(); !other.empty()) {
    EXPECT_FALSE(Accepts(other, debugPort)) << other;
  }

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Finish(30s), 0) << svc.Log();
}

// A relative path of an accepted request is written under the configured output directory by the
// handler (which runs in "/"), and reported with the request's own path as its name.
TEST_F(ServiceTest, RelativeOutputLandsInTheOutputDirectory) {
  const std::string out = tmp_->str() + "/out";
  fs::create_directories(out);
  ServiceProcess svc(redis_->address(), "rel", tmp_->str(), "output_directory: " + out + "\n");
  auto client = bus::TolvarInternalClient::New(bus_);
  ASSERT_TRUE(client.ok()) << client.error().text();
  const std::string id = "TV_relative";
  auto started = (*client)->StartTolvar(bus::Context::WithTimeout(30s), "rel",
                                        webRequest(id, PageURL("tone.html"), "rec/job.mp4"));
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 60s)) << svc.Log();
  std::this_thread::sleep_for(2s);
  auto stopper = bus::TolvarHandlerClient::New(bus_);
  ASSERT_TRUE(stopper.ok());
  orvanta::StopTolvarRequest stop;
  stop.set_tolvar_id(id);
  ASSERT_TRUE((*stopper)->StopTolvar(bus::Context::WithTimeout(30s), id, stop).ok());
  auto complete = media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s);
  ASSERT_TRUE(complete) << svc.Log();
  ASSERT_EQ(complete->file_results_size(), 1);
  EXPECT_EQ(complete->file_results(0).filename(), "rec/job.mp4");
  EXPECT_EQ(complete->file_results(0).location(), out + "/rec/job.mp4");
  EXPECT_GT(ProbeDuration(out + "/rec/job.mp4"), 1.0);
  EXPECT_FALSE(fs::exists("/rec/job.mp4"));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Finish(30s), 0) << svc.Log();
}

}  // namespace
}  // namespace tolvar::cmdtest
