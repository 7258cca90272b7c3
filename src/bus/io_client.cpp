// Status reporting to the media server with the service's log lines, and the retry lanes behind
// it. The retry task waits on the lanes' condition until the earliest lane is due, so nothing
// polls; an attempt runs outside the lock with its lane marked busy, which keeps a job's entries
// in order while other jobs' calls go straight out.
#include "bus/io_client.h"

#include <algorithm>

#include "logging/logger.h"
#include "protocol/request_types.h"
#include "types/tasks.h"

namespace tolvar::bus {
namespace {

// Sends job records and metrics to the media server, first on the caller's thread and, after a
// failure, from a per-job lane served by the retry thread. submit and retryLoop share the lanes
// under mu_; whichever marks a lane busy owns that job's current call, and the other leaves the
// job alone until the mark is cleared. Both the retry thread and Flush wait on changed_, so each
// change to a lane must notify all waiters. Final statuses matter here because such records are
// never superseded by later ones.
bool IsFinalStatus(orvanta::TolvarStatus s) {
  return s == orvanta::TOLVAR_COMPLETE || s == orvanta::TOLVAR_FAILED || s == orvanta::TOLVAR_ABORTED ||
         s == orvanta::TOLVAR_LIMIT_REACHED;
}

// An entry a later record of the same job may replace.
template <typename E>
bool Replaceable(const E& e) {
  return !e.metrics && !IsFinalStatus(e.info.status());
}

std::string StatusName(const orvanta::TolvarInfo& info) { return orvanta::TolvarStatus_Name(info.status()); }

}  // namespace

Result<std::unique_ptr<IOClient>> IOClient::New(std::shared_ptr<MessageBus> bus, IOClientOptions opts) {
  TOLVAR_ASSIGN_OR_RETURN(auto client, IOInfoClient::New(std::move(bus)));
  IOClientOptions defaults;
  if (opts.retry_timeout.count() <= 0) opts.retry_timeout = defaults.retry_timeout;
  if (opts.backoff_initial.count() <= 0) opts.backoff_initial = defaults.backoff_initial;
  // A cap below the first delay is raised to it: an initial 20 s with the default 10 s cap retries
  // every 20 s.
  if (opts.backoff_max < opts.backoff_initial) opts.backoff_max = opts.backoff_initial;
  auto c = std::unique_ptr<IOClient>(new IOClient(opts));
  c->client_ = std::move(client);
  try {
    // Started only once client_ is set, since retryLoop calls it. The raw pointer stays valid
    // because the destructor joins the thread.
    c->retrier_ = std::thread([raw = c.get()] {
      SetThreadName("io-retry");
      raw->retryLoop();
    });
  } catch (const std::system_error& e) {
    return Error(fmt::format("could not start the status retry task: {}", e.what()), code::kInternal);
  }
  return c;
}

IOClient::~IOClient() {
  // Must come before closing_ is set: the retry thread has to keep running for the lanes to drain.
  Flush(opts_.exit_grace);
  {
    std::scoped_lock lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  if (retrier_.joinable()) retrier_.join();
  for (auto& [id, lane] : lanes_) {
    for (auto& e : lane.queue) {
      if (e.metrics) {
        logging::Errorw("gave up delivering ms", e.last_error, "tolvarID", id, "attempts", e.attempts, "reason",
                        "service exiting");
      } else {
        logging::Errorw("gave up delivering tolvar update", e.last_error, "tolvarID", id, "status", StatusName(e.info),
                        "attempts", e.attempts, "reason", "service exiting");
      }
    }
  }
}

Status IOClient::CreateTolvar(const Context& ctx, const orvanta::TolvarInfo& info) {
  auto res = client_->CreateTolvar(ctx, info);
  if (!res.ok()) {
    logging::Errorw("failed to create tolvar", res.error());
    return res.error();
  }
  return OK();
}

Status IOClient::UpdateTolvar(const Context& ctx, const orvanta::TolvarInfo& info) {
  Entry e;
  e.info = info;
  return submit(ctx, std::move(e));
}

Status IOClient::UpdateMetrics(const Context& ctx, const rpc::UpdateMetricsRequest& req) {
  Entry e;
  e.metrics = true;
  // Copied out of the request so that the lane key and the log lines come from info for both kinds
  // of entry.
  e.info = req.info();
  e.request = req;
  return submit(ctx, std::move(e));
}

// An entry being retried still counts, since it leaves its queue only after the outcome; a first
// attempt running inside submit does not. Flush looks at the same queues.
size_t IOClient::Pending() const {
  std::scoped_lock lock(mu_);
  size_t n = 0;
  for (const auto& [_, lane] : lanes_) n += lane.queue.size();
  return n;
}

bool IOClient::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& [_, lane] : lanes_)
      if (!lane.queue.empty()) return false;
    return true;
  });
}

std::chrono::milliseconds IOClient::backoff(int attempts) const {
  auto delay = opts_.backoff_initial;
  // With 1 s and 10 s, attempts 1 to 5 give 1, 2, 4, 8 and 10 s. Doubling stops at the cap, so a
  // high count cannot overflow the delay.
  for (int i = 1; i < attempts && delay < opts_.backoff_max; ++i) delay *= 2;
  return std::min(delay, opts_.backoff_max);
}

Status IOClient::submit(const Context& ctx, Entry entry) {
  const std::string id = entry.info.tolvar_id();
  {
    std::scoped_lock lock(mu_);
    // Numbered under the lock, so the numbers follow the order in which entries were accepted;
    // requeueing and the retry loop's lookup rely on that.
    entry.seq = ++seq_;
    auto& lane = lanes_[id];
    // A first attempt is not in the queue, so the busy mark is what stops a concurrent record of
    // the same job from overtaking it.
    if (lane.busy || !lane.queue.empty()) {
      logging::Debugw(entry.metrics ? "ms queued behind undelivered reports" : "tolvar update queued behind undelivered reports",
                      "tolvarID", id, "status", StatusName(entry.info));
      enqueueLocked(lane, std::move(entry));
      changed_.notify_all();
      return Error("earlier status reports of this tolvar are not delivered yet; queued", code::kUnavailable);
    }
    lane.busy = true;
  }
  Status st = attempt(ctx, entry, false);
  std::scoped_lock lock(mu_);
  // The busy mark kept the lane from being erased, so this is the same lane, perhaps with entries
  // queued during the call.
  auto& lane = lanes_[id];
  lane.busy = false;
  if (!st.ok()) {
    entry.first_failure = Clock::now();
    entry.attempts = 1;
    entry.last_error = st.error();
    lane.next_attempt = Clock::now() + backoff(1);
    requeueFailedLocked(lane, std::move(entry));
  }
  // Finished jobs leave nothing in the map. The reference is dead after this, so it must not be
  // used below.
  if (lane.queue.empty()) lanes_.erase(id);
  changed_.notify_all();
  return st;
}

// A new entry goes last; undelivered intermediate records of the job are superseded by it.
void IOClient::enqueueLocked(Lane& lane, Entry entry) {
  // A final record arriving behind an intermediate one and a metrics report leaves the report and
  // the final record. Metrics displace nothing.
  if (!entry.metrics) {
    std::erase_if(lane.queue, [](const Entry& e) { return Replaceable(e); });
  }
  lane.queue.push_back(std::move(entry));
}

// A failed entry is older than anything queued meanwhile; an intermediate record that a newer
// record of the job already follows is dropped instead.
void IOClient::requeueFailedLocked(Lane& lane, Entry entry) {
  auto later = std::find_if(lane.queue.begin(), lane.queue.end(), [&](const Entry& e) {
    return e.seq > entry.seq && !e.metrics;
  });
  if (Replaceable(entry) && later != lane.queue.end()) return;
  // If entry 4 fails while 5 and 6 were being queued, it goes in front of 5; in an empty queue it
  // is simply appended.
  auto at = std::find_if(lane.queue.begin(), lane.queue.end(), [&](const Entry& e) { return e.seq > entry.seq; });
  lane.queue.insert(at, std::move(entry));
}

// Runs without mu_ held because the call can block, so the entry passed in must not be one that
// another thread can erase from a lane.
Status IOClient::attempt(const Context& ctx, const Entry& e, bool retry) {
  auto log = [&](const Error& err) {
    if (retry) return;  // the retry task reports only the outcome
    if (e.metrics) {
      logging::Errorw("failed to update ms", err, "tolvarID", e.info.tolvar_id(), "willRetry", true);
    } else {
      logging::Errorw("failed to update tolvar", err, "tolvarID", e.info.tolvar_id(), "status", StatusName(e.info),
                      "willRetry", true);
    }
  };
  if (e.metrics) {
    auto res = client_->UpdateMetrics(ctx, e.request);
    if (!res.ok()) {
      log(res.error());
      return res.error();
    }
    return OK();
  }
  auto res = client_->UpdateTolvar(ctx, e.info);
  if (!res.ok()) {
    log(res.error());
    return res.error();
  }
  const auto& info = e.info;
  auto types = protocol::GetTypes(info);
  switch (info.status()) {
    case orvanta::TOLVAR_COMPLETE:
      logging::Infow("tolvar completed", "tolvarID", info.tolvar_id(), "requestType", types.request_type,
                     "outputType", types.output_type);
      break;
    case orvanta::TOLVAR_FAILED:
      // The report itself was delivered, so this logs the job's own error and still returns OK;
      // nothing is retried.
      logging::Warnw("tolvar failed", Error(info.error()), "tolvarID", info.tolvar_id(), "requestType",
                     types.request_type, "outputType", types.output_type);
      break;
    default:
      logging::Infow("tolvar updated", "tolvarID", info.tolvar_id(), "requestType", types.request_type, "outputType",
                     types.output_type, "status", StatusName(info));
      break;
  }
  return OK();
}

void IOClient::retryLoop() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    // The due lane whose turn comes first.
    Lane* due = nullptr;
    std::string dueID;
    for (auto& [id, lane] : lanes_) {
      if (lane.busy || lane.queue.empty()) continue;
      if (!due || lane.next_attempt < due->next_attempt) {
        due = &lane;
        dueID = id;
      }
    }
    if (!due) {
      // No time limit is needed: queueing an entry, ending an attempt and closing all notify.
      changed_.wait(lock);
      continue;
    }
    if (due->next_attempt > Clock::now()) {
      // Any change ends the wait early and the lanes are scanned again, as another one may now be
      // due sooner.
      changed_.wait_until(lock, due->next_attempt);
      continue;
    }
    due->busy = true;
    // A copy, with the original left in the queue: once the lock is released, a newer record may
    // erase the original through enqueueLocked.
    Entry e = due->queue.front();
    lock.unlock();
    Status st = attempt(Context::Background(), e, true);
    lock.lock();
    // The lane outlives the attempt: lanes are erased only when idle and empty.
    auto& lane = lanes_[dueID];
    lane.busy = false;
    // Nothing is found if the entry was superseded during the call. Its result is then ignored,
    // and the lane's due time, already past, lets the replacement go out at once.
    auto it = std::find_if(lane.queue.begin(), lane.queue.end(), [&](const Entry& q) { return q.seq == e.seq; });
    if (it != lane.queue.end()) {
      ++it->attempts;
      if (st.ok()) {
        if (it->metrics) {
          logging::Infow("ms delivered after retry", "tolvarID", dueID, "attempts", it->attempts);
        } else {
          logging::Infow("tolvar update delivered after retry", "tolvarID", dueID, "status", StatusName(it->info),
                         "attempts", it->attempts);
        }
        lane.queue.erase(it);
        // The job's next entry is due immediately, so a backlog drains without back-off once calls
        // succeed again.
        lane.next_attempt = Clock::now();
      } else {
        it->last_error = st.error();
        // The retry limit runs from the entry's own first try, so one that waited 20 minutes
        // behind others still gets its full 30.
        if (it->attempts == 1) it->first_failure = Clock::now();  // queued behind others, never tried before
        auto elapsed = Clock::now() - it->first_failure;
        // Tested only after a failed try, so an entry is not given up without an attempt at or
        // past the limit.
        if (elapsed >= opts_.retry_timeout) {
          auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
          if (it->metrics) {
            logging::Errorw("gave up delivering ms", st.error(), "tolvarID", dueID, "attempts", it->attempts,
                            "seconds", secs);
          } else {
            logging::Errorw("gave up delivering tolvar update", st.error(), "tolvarID", dueID, "status",
                            StatusName(it->info), "attempts", it->attempts, "seconds", secs);
          }
          lane.queue.erase(it);
          lane.next_attempt = Clock::now();
        } else {
          // The count already includes this try: a record that failed once in submit and once here
          // waits 2 s next.
          lane.next_attempt = Clock::now() + backoff(it->attempts);
        }
      }
    }
    if (lane.queue.empty()) lanes_.erase(dueID);
    changed_.notify_all();
  }
}

}  // namespace tolvar::bus
