// Self-pipe signal queues. The table of write ends is indexed by signal number and read by the
// handler with relaxed atomics; a slot is cleared before its pipe is closed.
#include "cmd/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tolvar::cmd {
namespace {

std::atomic<int> g_write_fd[NSIG];

void onSignal(int sig) {
  int saved = errno;
  int fd = (sig > 0 && sig < NSIG) ? g_write_fd[sig].load(std::memory_order_relaxed) : -1;
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe means a signal is already waiting: this one is dropped, as intended.
    [[maybe_unused]] auto n = write(fd, &b, 1);
  }
  errno = saved;
}

Error sysError(std::string_view what) { return Errorf(code::kInternal, "{}: {}", what, std::strerror(errno)); }

}  // namespace

SignalQueue::SignalQueue(std::vector<int> signals, UniqueFd read_fd, UniqueFd write_fd)
    : signals_(std::move(signals)), read_fd_(std::move(read_fd)), write_fd_(std::move(write_fd)) {}

Result<std::unique_ptr<SignalQueue>> SignalQueue::Install(std::initializer_list<int> signals) {
  UniqueFd read_end, write_end;
  if (OpenPipe(read_end, write_end, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("signal pipe");
  const int write_fd = write_end.get();
  std::unique_ptr<SignalQueue> q(new SignalQueue(std::vector<int>(signals), std::move(read_end), std::move(write_end)));
  for (int sig : signals) {
    g_write_fd[sig].store(write_fd);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, &sa, nullptr) != 0) return sysError("sigaction");
  }
  return q;
}

SignalQueue::~SignalQueue() {
  // The handler stays installed: a late signal finds an empty slot and is ignored, rather than
  // killing a process that is already shutting down.
  for (int sig : signals_) {
    int expected = write_fd_.get();
    g_write_fd[sig].compare_exchange_strong(expected, -1);
  }
}

std::optional<int> SignalQueue::Take() {
  unsigned char b;
  if (read(read_fd_.get(), &b, 1) == 1) return static_cast<int>(b);
  return std::nullopt;
}

Canceller::Canceller() { OpenPipe(read_, write_, O_CLOEXEC | O_NONBLOCK); }

Canceller::~Canceller() = default;

void Canceller::Cancel() {
  unsigned char b = 1;
  if (write_.valid()) {
    [[maybe_unused]] auto n = write(write_.get(), &b, 1);
  }
}

std::optional<ReceivedSignal> WaitForSignal(const std::vector<SignalQueue*>& queues, const Canceller& cancel) {
  std::vector<pollfd> fds;
  for (auto* q : queues) fds.push_back({q->fd(), POLLIN, 0});
  fds.push_back({cancel.fd(), POLLIN, 0});
  for (;;) {
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (fds.back().revents) return std::nullopt;
    for (size_t i = 0; i < queues.size(); ++i) {
      if (!fds[i].revents) continue;
      if (auto sig = queues[i]->Take()) return ReceivedSignal{i, *sig};
    }
  }
}

}  // namespace tolvar::cmd
