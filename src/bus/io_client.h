// The service process's IO client: reports job status records and CPU figures to the media server
// over IOInfo, logging each outcome. Each call is first tried at once, as one request whose time-out
// is the time left before the caller's deadline (3 s without one), accepting the first claim.
// A status record or metrics report that fails is not lost: it waits in its job's lane and is
// retried by the client's own task with a back-off (1 s doubling to 10 s) until it is delivered or
// the retry limit passes, ending with one log line either way. Within a job, order holds: while
// anything of the job waits, later records queue behind it, and a newer status record replaces an
// undelivered intermediate one (final records and metrics are never replaced). Jobs do not wait
// for each other. CreateTolvar is not retried: its failure fails the start request instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "bus/context.h"
#include "bus/message_bus.h"
#include "bus/services.h"
#include "types/thread_annotations.h"

namespace tolvar::bus {

struct IOClientOptions {
  // How long an undelivered record is retried, counted from its first failure.
  std::chrono::nanoseconds retry_timeout = std::chrono::minutes(30);
  std::chrono::milliseconds backoff_initial{1000};
  std::chrono::milliseconds backoff_max{10000};
  // When the client goes (the service exits), how long what is still waiting may take to go out.
  std::chrono::milliseconds exit_grace{10000};
};

class IOClient {
 public:
  static Result<std::unique_ptr<IOClient>> New(std::shared_ptr<MessageBus> bus, IOClientOptions opts = {});
  // Gives waiting records the exit grace, then logs each one still undelivered as given up.
  ~IOClient();
  IOClient(const IOClient&) = delete;
  IOClient& operator=(const IOClient&) = delete;

  // Failure: logs "failed to create tolvar" and returns the error.
  Status CreateTolvar(const Context& ctx, const orvanta::TolvarInfo& info);
  // Failure: logs "failed to update tolvar" and keeps the record for retry. Success: "tolvar
  // completed" (info), "tolvar failed" (warning, with the record's error) or "tolvar updated"
  // (info, with "status"). A record queued behind undelivered ones of its job returns unavailable.
  Status UpdateTolvar(const Context& ctx, const orvanta::TolvarInfo& info);
  // Failure: logs "failed to update ms" and keeps the report for retry.
  Status UpdateMetrics(const Context& ctx, const rpc::UpdateMetricsRequest& req);

  // Records and reports waiting for a retry.
  size_t Pending() const;
  // Waits until nothing waits or `timeout` passes; true when nothing waits.
  bool Flush(std::chrono::milliseconds timeout);

  const std::string& id() const { return client_->id(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    uint64_t seq = 0;
    bool metrics = false;
    orvanta::TolvarInfo info;           // the record (or the metrics' record)
    rpc::UpdateMetricsRequest request;  // metrics only
    Clock::time_point first_failure;
    int attempts = 0;
    Error last_error;
  };
  // One job's undelivered entries, oldest first.
  struct Lane {
    std::deque<Entry> queue;
    bool busy = false;  // an attempt for this job is under way
    Clock::time_point next_attempt;
  };

  explicit IOClient(IOClientOptions opts) : opts_(opts) {}
  Status submit(const Context& ctx, Entry entry);
  Status attempt(const Context& ctx, const Entry& entry, bool retry);
  void retryLoop();
  void enqueueLocked(Lane& lane, Entry entry) TOLVAR_REQUIRES(mu_);
  void requeueFailedLocked(Lane& lane, Entry entry) TOLVAR_REQUIRES(mu_);
  std::chrono::milliseconds backoff(int attempts) const;

  std::unique_ptr<IOInfoClient> client_;
  const IOClientOptions opts_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::string, Lane> lanes_ TOLVAR_GUARDED_BY(mu_);  // by tolvar_id
  uint64_t seq_ TOLVAR_GUARDED_BY(mu_) = 0;
  bool closing_ TOLVAR_GUARDED_BY(mu_) = false;
  std::thread retrier_;
};

}  // namespace tolvar::bus
