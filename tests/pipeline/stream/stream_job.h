// Shared set-up of the whole-job stream tests: web jobs with RTMP stream outputs, stream-update
// requests, result lookups by redacted URL, and a job run on a thread of its own that a test ending
// early still ends and joins.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/controller/web_job.h"
#include "rtmp_peer.h"

namespace tolvar::pipeline::testing {

using namespace std::chrono_literals;

class StreamJobTest : public WebJobTest {
 protected:
  void AddStream(rpc::StartTolvarRequest& req, const std::vector<std::string>& urls) {
    auto* s = req.mutable_web()->add_stream_outputs();
    s->set_protocol(orvanta::RTMP);
    for (const auto& u : urls) s->add_urls(u);
  }
  size_t UpdateCount() {
    std::scoped_lock lock(mu_);
    return updates_.size();
  }
  static orvanta::UpdateStreamRequest Update(const std::vector<std::string>& add,
                                             const std::vector<std::string>& remove) {
    orvanta::UpdateStreamRequest u;
    for (const auto& a : add) u.add_add_output_urls(a);
    for (const auto& r : remove) u.add_remove_output_urls(r);
    return u;
  }
  static const orvanta::StreamInfo* Result(const orvanta::TolvarInfo& info, const std::string& url) {
    for (const auto& s : info.stream_results())
      if (s.url() == url) return &s;
    return nullptr;
  }
};

// Runs the job's Run on a thread; a test that stops early still ends the job and joins.
class JobRun {
 public:
  explicit JobRun(std::shared_ptr<Controller> c) : c_(std::move(c)) {
    thread_ = std::thread([this] { final_ = c_->Run(tolvar::Context::Background()); });
  }
  ~JobRun() { Join(); }
  const orvanta::TolvarInfo& Join() {
    if (thread_.joinable()) {
      if (!joinedByEnd_) c_->SendEOS(tolvar::Context::Background());
      thread_.join();
    }
    return final_;
  }
  // Waits for a job that ends by itself.
  const orvanta::TolvarInfo& WaitEnd() {
    joinedByEnd_ = true;
    return Join();
  }

 private:
  std::shared_ptr<Controller> c_;
  std::thread thread_;
  orvanta::TolvarInfo final_;
  bool joinedByEnd_ = false;
};

inline void expectPlayableFlv(const std::string& path) {
  auto probe = ProbeFile(path);
  EXPECT_EQ(probe.codecs(), (std::vector<std::string>{"video:h264", "audio:aac"})) << probe.json.dump();
  EXPECT_EQ(RunCommand({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}), "") << path;
}

}  // namespace tolvar::pipeline::testing
