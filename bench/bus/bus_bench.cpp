// Round trip of a no-op bus request (request, claim, claim response, response) against raw Redis
// PUBLISH/SUBSCRIBE round trips measured in the same run on the same redis-server, and the request
// rate of 100 concurrent callers. Prints ratios rather than asserting times.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/redis/client.h"
#include "bus/redis/pubsub.h"
#include "bus/services.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 2000;
constexpr int kCallers = 100;
constexpr int kPerCaller = 50;

// Both methods return an empty record at once, so a timed request spends its time in the bus and
// Redis rather than in handler work.
class NoopHandler : public bus::TolvarHandlerServerImpl {
 public:
  Result<orvanta::TolvarInfo> UpdateStream(const bus::Context&, const orvanta::UpdateStreamRequest&) override {
    return orvanta::TolvarInfo();
  }
  Result<orvanta::TolvarInfo> StopTolvar(const bus::Context&, const orvanta::StopTolvarRequest&) override {
    return orvanta::TolvarInfo();
  }
};

std::shared_ptr<redis::Client> Connect(const testing::RedisServer& server) {
  redis::Options opts;
  opts.addresses = {server.address()};
  return redis::Client::Connect(opts).value();
}

// Takes its own copy because it sorts. An even count gives the upper of the two middle values:
// 2000 samples pick index 1000. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Raw ping-pong over Redis: `hops` publishes per round trip, each answered by the other side's
// subscriber, like the bus's request, claim, claim response and response.
std::vector<double> RawRoundTrips(const testing::RedisServer& server, int hops) {
  // Declared before the subscribers whose callbacks refer to them. Locals are destroyed in reverse
  // order, so both subscribers go before the counter, the mutex and the clients.
  auto a = Connect(server), b = Connect(server);
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  redis::PubSub pong(*b, {[&](const std::string&, std::string payload) { b->Publish("to_a", std::move(payload)); },
                          nullptr, nullptr});
  redis::PubSub ping(*a, {[&](const std::string&, std::string) {
                            std::scoped_lock l(mu);
                            ++seen;
                            cv.notify_all();
                          },
                          nullptr, nullptr});
  (void)pong.Subscribe({"to_b"}, 3s);
  (void)ping.Subscribe({"to_a"}, 3s);
  std::vector<double> us;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    // One pass is two publishes, to_b and the answer on to_a, so hops = 4 makes two passes. An odd
    // count would round down.
    for (int h = 0; h < hops / 2; ++h) {
      int want;
      {
        std::scoped_lock l(mu);
        // Read before the publish: an answer that arrives before the wait below starts has already
        // raised `seen` to `want`, so the wait returns at once instead of missing the
        // notification.
        want = seen + 1;
      }
      a->Publish("to_b", std::string(64, 'x'));
      std::unique_lock l(mu);
      cv.wait(l, [&] { return seen >= want; });
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

}  // namespace

int main() {
  testing::RedisServer server;
  auto raw2 = Median(RawRoundTrips(server, 2));
  auto raw4 = Median(RawRoundTrips(server, 4));

  NoopHandler impl;
  // Handler and client get separate Redis connections, as the two sides of the raw exchange do,
  // which keeps the two measurements comparable.
  bus::TolvarHandlerServer handler(impl, bus::MessageBus::New(Connect(server)));
  (void)handler.RegisterStopTolvarTopic("TV_bench");
  auto client = bus::TolvarHandlerClient::New(bus::MessageBus::New(Connect(server))).value();
  orvanta::StopTolvarRequest req;
  req.set_tolvar_id("TV_bench");
  std::vector<double> us;
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    // A failed call is counted but its time still enters the median, so the failure count printed
    // beside it matters when reading the figure.
    if (!client->StopTolvar(bus::Context::Background(), "TV_bench", req).ok()) ++failures;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  double busrt = Median(us);

  std::atomic<int> ok{0};
  // The clock also covers starting and joining the threads. Each caller sends its next request
  // only after the previous one returned, so at most 100 are in flight.
  auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      for (int i = 0; i < kPerCaller; ++i)
        if (client->StopTolvar(bus::Context::Background(), "TV_bench", req).ok()) ++ok;
    });
  // The threads use `ok`, `client` and `req` by reference; joining them makes the count final
  // before it is read.
  for (auto& t : callers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("raw publish/subscribe round trip (2 publishes): median %.1f us\n", raw2);
  std::printf("raw publish/subscribe exchange (4 publishes, the bus's message pattern): median %.1f us\n", raw4);
  std::printf("bus request round trip (request, claim, claim response, response): median %.1f us (%d failures)\n",
              busrt, failures);
  std::printf("ratio bus / raw 4-publish exchange: %.2f (goal <= 1.5)\n", busrt / raw4);
  std::printf("ratio bus / raw 2-publish round trip: %.2f\n", busrt / raw2);
  // The rate counts successful requests only: 4900 ok of 5000 in 2 s prints 2450 requests/s.
  std::printf("%d concurrent callers: %.0f requests/s (%d of %d ok)\n", kCallers, ok.load() / secs, ok.load(),
              kCallers * kPerCaller);
  return 0;
}
