// Threads, memory mappings, descriptors and resident memory of one real service process across
// many short jobs (real handlers; each fails its job at once on an unreachable room), printed at
// 0, 10 %, 50 % and 100 % of the run against the figures before it. Flat is the goal: a finished
// job must leave nothing in the service.
//
//   service_jobs_bench [jobs (10000)] [jobs at once (4)] [tolvar executable (this build's)]
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "bus/redis_connect.h"
#include "bus/services.h"
#include "cmd/service_fixture.h"
#include "types/tasks.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

// The media server's status side, keeping only which jobs have had their final record.
class FinalRecords {
 public:
  explicit FinalRecords(std::shared_ptr<bus::MessageBus> bus) {
    bus::IOInfoHandlers h;
    // Creation and metrics reports are acknowledged and dropped, since only updates are searched
    // for a final status.
    h.create_tolvar = [](const bus::Context&, const orvanta::TolvarInfo&) -> Result<google::protobuf::Empty> {
      return google::protobuf::Empty();
    };
    h.update_tolvar = [this](const bus::Context&, const orvanta::TolvarInfo& info) -> Result<google::protobuf::Empty> {
      if (info.status() == orvanta::TOLVAR_FAILED || info.status() == orvanta::TOLVAR_COMPLETE) {
        std::scoped_lock lock(mu_);
        // A job that completes counts as unexpected too, as its error text differs. It is still
        // added to the set, so its waiter is released either way.
        if (info.error() != "could not dial signal connection") unexpected_++;
        done_.insert(info.tolvar_id());
        // Several workers wait on this one condition for different ids, so waking a single one
        // could pick the wrong waiter.
        cv_.notify_all();
      }
      return google::protobuf::Empty();
    };
    h.update_metrics = [](const bus::Context&, const rpc::UpdateMetricsRequest&) -> Result<google::protobuf::Empty> {
      return google::protobuf::Empty();
    };
    auto s = bus::NewIOInfoServer(std::move(h), std::move(bus));
    // On failure the pointer stays null, which is what ok() reports.
    if (s.ok()) server_ = *s;
  }
  ~FinalRecords() {
    // The update handler captures this, so the server is closed while the mutex, set and counter
    // still exist.
    if (server_) server_->Close(true);
  }
  bool ok() const { return server_ != nullptr; }
  // Waits for the job's final record and forgets it.
  bool Wait(const std::string& id, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a record that arrived ahead of this call is
    // found at once.
    if (!cv_.wait_for(lock, timeout, [&] { return done_.count(id) > 0; })) return false;
    // Keeps the set from growing with the number of jobs.
    done_.erase(id);
    return true;
  }
  int Unexpected() {
    std::scoped_lock lock(mu_);
    return unexpected_;
  }

 private:
  // Guards done_ and unexpected_, which the server's handler and the waiting workers share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> done_;
  int unexpected_ = 0;
  std::shared_ptr<bus::RPCServer> server_;
};

void printRow(const char* label, int jobs, const cmdtest::ProcessFigures& f, const cmdtest::ProcessFigures& base,
              double seconds) {
  // The counts are cast to signed before subtracting: 12 threads against a baseline of 14 must
  // print -2, not a wrapped unsigned value.
  std::printf("%-9s %6d  threads %4zu (%+5ld)  mappings %5zu (%+6ld)  fds %4zu (%+4ld)  rss %7ld KiB (%+7ld)  %6.1f s\n",
              label, jobs, f.threads, static_cast<long>(f.threads) - static_cast<long>(base.threads), f.mappings,
              static_cast<long>(f.mappings) - static_cast<long>(base.mappings), f.fds,
              static_cast<long>(f.fds) - static_cast<long>(base.fds), f.rssKiB, f.rssKiB - base.rssKiB, seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int atOnce = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string binary = argc > 3 ? argv[3] : cmdtest::kTolvar;
  // atoi gives 0 for text that is not a number, so such arguments end up here as well.
  if (jobs <= 0 || atOnce <= 0) {
    std::fprintf(stderr, "usage: service_jobs_bench [jobs] [jobs at once] [tolvar executable]\n");
    return 2;
  }
  tolvar::testing::RedisServer redis;
  tolvar::testing::TempDir tmp;
  auto connected = cmdtest::ConnectBus(redis.address());
  if (!connected.ok()) {
    std::fprintf(stderr, "redis: %s\n", connected.error().text().c_str());
    return 1;
  }
  auto bus = *connected;
  int status = 0;
  {
    // Declared before the service so that it is ready for the first record and, being destroyed in
    // reverse order, outlives the service.
    FinalRecords finals(bus);
    auto starter = bus::TolvarInternalClient::New(bus);
    if (!finals.ok() || !starter.ok()) return 1;
    cmdtest::ServiceProcess svc(redis.address(), "bench", tmp.str(), cmdtest::kUnreachableRoomYAML, 0, binary);
    if (!svc.Running()) {
      std::fprintf(stderr, "the service did not start:\n%s\n", svc.Log().c_str());
      return 1;
    }
    std::mutex failMu;
    int failures = 0;
    auto runJob = [&](int n) {
      // The warm-up passes -1 to -3 and the measured jobs count from 0, so no id is used twice.
      const std::string id = "TV_bench" + std::to_string(n);
      auto info = (*starter)->StartTolvar(bus::Context::WithTimeout(30s), "bench",
                                          cmdtest::ShortJob(id, tmp.str() + "/out"));
      // Holding the worker until the final record arrives is what makes the pool's size a limit on
      // unfinished jobs, not just on start requests.
      if (!info.ok() || !finals.Wait(id, 60s)) {
        std::scoped_lock lock(failMu);
        // Every failure is counted, but only the first five are printed.
        if (failures++ < 5)
          std::fprintf(stderr, "job %s: %s\n", id.c_str(), info.ok() ? "no final record" : info.error().text().c_str());
      }
    };
    // Warm-up: what the service keeps for good (connections, pools) is there before the baseline.
    for (int i = 0; i < 3; ++i) runJob(-1 - i);
    const cmdtest::ProcessFigures base = cmdtest::FiguresOf(svc.pid());
    const auto t0 = Clock::now();
    std::printf("service pid %d, %d short jobs, %d at once\n", svc.pid(), jobs, atOnce);
    printRow("baseline", 0, base, base, 0);
    WorkerPool pool("bench-jobs", static_cast<size_t>(atOnce), static_cast<size_t>(atOnce));
    int submitted = 0;
    // The targets are cumulative: 10000 jobs give rows at 1000, 5000 and 10000. With 5 jobs they
    // are 0, 2 and 5, and the 0 is skipped below.
    for (int target : {jobs / 10, jobs / 2, jobs}) {
      if (target <= submitted) continue;
      // The number is copied into the task because submitted keeps changing while tasks wait to
      // run.
      for (; submitted < target; ++submitted) pool.Submit([&runJob, n = submitted] { runJob(n); });
      // The figures are taken with no job of this run still awaiting its record, so work in
      // progress does not count as growth.
      pool.Drain();
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      printRow(target == jobs ? "end" : "after", submitted, cmdtest::FiguresOf(svc.pid()), base, seconds);
    }
    pool.Close();
    // The workers are finished by now, so failures is read without its lock. Both counts include
    // the warm-up jobs.
    std::printf("failed starts or missing final records: %d; final records other than the expected failure: %d\n",
                failures, finals.Unexpected());
    svc.Signal(SIGTERM);
    status = svc.Finish(30s);
  }
  // Comes after the block so that the record server and the client are gone before their bus
  // closes.
  bus->Close();
  // Reflects only how the service shut down; failed jobs and growth show in the printed lines
  // alone.
  return status == 0 ? 0 : 1;
}
