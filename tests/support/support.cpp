/*
 * Gives tests temp directories, ports, stretched deadlines, command runs and a real redis-server.
 * The pieces build on each other: RedisServer takes a port from FreePort, spawns the server, and
 * uses WaitUntil around RunCommand to ping it until it answers. The list of ports handed out and
 * the time scale are shared by the whole process.
 */
#include "support/support.h"
#include "types/fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

namespace tolvar::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvar-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real directory name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

int FreePort() {
  // Ports the kernel hands out to connecting sockets (the ephemeral range) are taken at random by
  // every client connection of every test running beside this one, so a port read back from a bind
  // to 0 can be in use again by the time a peer listens on it. Pick below that range instead, at
  // random, never the same one twice in this process, and only one that binds now.
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  // The highest pick gives 22000 + 10000 = 32000, still below 32768, where Linux's ephemeral range
  // starts by default.
  constexpr int kLow = 10000, kHigh = 22000;  // a cluster node also listens on port + 10000
  // Held for the whole search, so two threads cannot both pick a port before it is recorded in
  // `given`.
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(kLow, kHigh);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    int port = pick(rng);
    if (given.count(port)) continue;
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
    given.insert(port);
    return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

double TimeScale() {
  // Read once per process; changing the variable after the first call has no effect.
  static const double scale = [] {
    const char* env = std::getenv("TOLVAR_TEST_TIME_SCALE");
    if (!env || !*env) return 1.0;
    char* end = nullptr;
    double v = std::strtod(env, &end);
    // The whole text must be a number: "2.5" gives 2.5, while "2x", "0" and "1000" fall back to 1.
    return end != env && *end == '\0' && v > 0 && v < 1000 ? v : 1.0;
  }();
  return scale;
}

std::chrono::milliseconds ScaledTimeout(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * TimeScale()));
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + ScaledTimeout(timeout);
  for (;;) {
    if (pred()) return true;
    // One last look, for a condition that came true during the final sleep. The deadline is
    // checked only between calls, so a slow predicate can overrun it.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string RunCommand(const std::vector<std::string>& argv, int* status) {
  TempDir dir;
  auto out = (dir.path() / "out").string();
  SpawnOptions opts;
  opts.argv = argv;
  // Output goes to a file, so a talkative command cannot block on a full pipe while Wait() runs.
  opts.stdout_path = out;
  auto child = ChildProcess::Spawn(opts);
  if (!child.ok()) {
    if (status) *status = -1;
    return "";
  }
  int st = child->Wait().value_or(-1);
  // A command ended by a signal, or one whose wait failed, reports -1 like one that never started.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::string text;
  if (FILE* f = fopen(out.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
    fclose(f);
  }
  return text;
}

RedisServer::RedisServer(std::vector<std::string> extra_args) : extra_(std::move(extra_args)) {
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start(FreePort())) return;
  throw std::runtime_error("redis-server did not start");
}

bool RedisServer::start(int port) {
  port_ = port;
  SpawnOptions opts;
  opts.argv = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
               "--appendonly", "no", "--dir", dir_.str()};
  // Extra arguments come last so that they can override the defaults above, as redisArgs does with
  // --bind.
  opts.argv.insert(opts.argv.end(), extra_.begin(), extra_.end());
  opts.stdout_path = (dir_.path() / "redis.log").string();
  opts.die_with_parent = true;
  auto child = ChildProcess::Spawn(opts);
  if (!child.ok()) return false;
  process_ = std::move(child).value();
  bool up = WaitUntil(
      [&] {
        return RunCommand({"redis-cli", "-p", std::to_string(port_), "ping"}).find("PONG") != std::string::npos;
      },
      std::chrono::seconds(5));
  // Ends the unresponsive process before the constructor tries another port.
  if (!up) process_.Stop();
  return up;
}

bool RedisServer::Restart() {
  process_.Stop();
  // Keeps the port, so address() stays valid. With persistence off by default the data does not
  // survive, and no other port is tried on failure.
  return start(port_);
}

}  // namespace tolvar::testing
