// An owned file descriptor: closed when the owner goes, movable, never copied. Shared ownership
// (for a descriptor several copies of a spawn command hand to one child) is a shared_ptr to one.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolvar {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe (pipe2 with `flags`) whose two ends are owned: 0, or -1 with errno set.
inline int OpenPipe(UniqueFd& read_end, UniqueFd& write_end, int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return -1;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

// Closes the descriptor now and reports close's failure (a write error a file system reports
// late): 0, or -1 with errno set. The descriptor is gone either way.
inline int CloseChecked(UniqueFd& fd) {
  const int raw = fd.release();
  if (raw < 0) return 0;
  return ::close(raw);
}

}  // namespace tolvar
