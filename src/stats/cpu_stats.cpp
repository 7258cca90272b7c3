// The sampler reads "/proc" with plain read(2) into one reused buffer, and per sample only the own
// tree's processes and those it has not seen before: on a host with hundreds of processes a sample
// costs at most a listing of "/proc" and a few reads, not hundreds of them. Errors inside a tick
// skip the tick; errors while setting up end the sampling thread (the monitor keeps its last values).
#include "stats/cpu_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <vector>

#include "logging/logger.h"
#include "types/fd.h"

namespace tolvar::stats {
namespace {

constexpr char kCgroupV1Usage[] = "/cpu,cpuacct/cpuacct.usage";
constexpr char kCgroupV1Quota[] = "/cpu/cpu.cfs_quota_us";
constexpr char kCgroupV1Period[] = "/cpu/cpu.cfs_period_us";
constexpr char kCgroupV2Stat[] = "/cpu.stat";
constexpr char kCgroupV2Max[] = "/cpu.max";

// Shared by the version 2 readers for text without the expected layout; a malformed number gets
// parseNumber's own error instead.
const Error kErrParseCPUStats("could not parse cpu stats");

// Samples between two listings of "/proc" at most, even while no process is made.
constexpr int kListingEvery = 10;

// Reads a whole (small) file. ENOENT is reported through `missing`.
Result<std::string> readFile(const std::string& path, bool* missing = nullptr) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (missing) *missing = errno == ENOENT;
    return Errorf(errno == ENOENT ? code::kNotFound : code::kInternal, "open {}: {}", path, strerror(errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf(code::kInternal, "read {}: {}", path, strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (missing) *missing = false;
  return out;
}

template <typename T>
Result<T> parseNumber(std::string_view s, const std::string& what) {
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number: "12x", " 12" and an empty string fail, and so does a value
  // too large for T.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty())
    return Errorf(code::kInternal, "parse {}: invalid number \"{}\"", what, s);
  return v;
}

// An integer file: one trailing "\n", then one trailing space, are cut.
Result<int64_t> readIntFile(const std::string& path, bool* missing = nullptr) {
  auto text = readFile(path, missing);
  if (!text.ok()) return text.error();
  std::string_view s = *text;
  // The newline has to go first, as the space stands before it: "100000 \n" is cut to "100000".
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return parseNumber<int64_t>(s, path);
}

// A path that is not there gives false with `err` untouched; other failures, such as a denied
// search, give false and fill `err`. Callers must look at `err` to tell the two apart.
bool exists(const std::string& path, Error* err) {
  if (::access(path.c_str(), F_OK) == 0) return true;
  if (errno != ENOENT && errno != ENOTDIR) *err = Errorf(code::kInternal, "stat {}: {}", path, strerror(errno));
  return false;
}

int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fields of "/proc/<pid>/stat" after the command (which may hold spaces and parentheses).
bool parseProcStat(std::string_view line, pid_t& ppid, uint64_t& ticks, uint64_t& startTime) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = line.substr(close + 1);
  // Fields from 3 (state) on; ppid is field 4, utime 14, stime 15, starttime 22.
  int field = 2;
  uint64_t utime = 0, stime = 0;
  size_t i = 0;
  while (i < rest.size() && field < 22) {
    while (i < rest.size() && rest[i] == ' ') i++;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') j++;
    if (j == i) break;
    field++;
    std::string_view tok = rest.substr(i, j - i);
    if (field == 4) {
      long v = 0;
      if (std::from_chars(tok.data(), tok.data() + tok.size(), v).ec != std::errc()) return false;
      ppid = static_cast<pid_t>(v);
    } else if (field == 14 || field == 15 || field == 22) {
      uint64_t v = 0;
      if (std::from_chars(tok.data(), tok.data() + tok.size(), v).ec != std::errc()) return false;
      (field == 14 ? utime : field == 15 ? stime : startTime) = v;
    }
    i = j;
  }
  if (field < 15) return false;
  if (field < 22) startTime = 0;  // a shorter line (fixtures): reuse is not told apart
  ticks = utime + stime;
  return true;
}

// Reads into a reused buffer; false on any failure (the process may have just exited).
bool readSmall(const char* path, std::vector<char>& buf, std::string_view& out) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd.get(), buf.data() + len, buf.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out = std::string_view(buf.data(), len);
  return true;
}

}  // namespace

double LogicalCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it can allow fewer processors than are online. The call
  // fails when the kernel's mask does not fit cpu_set_t; the online count then stands in, and 1 if
  // that is unknown too.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<double>(n) : 1;
}

Result<uint64_t> CgroupV1TotalCPUTime(const std::string& root) {
  auto text = readFile(root + kCgroupV1Usage);
  if (!text.ok()) return text.error();
  std::string_view s = *text;
  // The last byte is cut without a look at it, so the file has to end in a newline: "123456\n"
  // gives 123456. An empty file fails in parseNumber.
  if (!s.empty()) s.remove_suffix(1);
  return parseNumber<uint64_t>(s, root + kCgroupV1Usage);
}

Result<uint64_t> CgroupV2TotalCPUTime(const std::string& root) {
  auto text = readFile(root + kCgroupV2Stat);
  if (!text.ok()) return text.error();
  std::string_view s = *text;
  constexpr std::string_view key = "usage_usec ";
  auto at = s.find(key);
  if (at == std::string_view::npos) return kErrParseCPUStats;
  size_t begin = at + key.size(), end = begin;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') end++;
  if (end == begin) return kErrParseCPUStats;
  auto usec = parseNumber<uint64_t>(s.substr(begin, end - begin), "usage_usec");
  if (!usec.ok()) return usec.error();
  // Microseconds to nanoseconds, the unit of the version 1 counter: "usage_usec 2500" gives
  // 2500000.
  return *usec * 1000;
}

Result<double> CgroupV1CPUCount(const std::string& root) {
  bool missing = false;
  auto quota = readIntFile(root + kCgroupV1Quota, &missing);
  if (!quota.ok()) {
    if (missing) return LogicalCPUCount();
    return quota.error();
  }
  // A negative quota means no limit. Otherwise the count is quota over period and may be a
  // fraction: 150000 / 100000 gives 1.5 cores.
  if (*quota < 0) return LogicalCPUCount();
  auto period = readIntFile(root + kCgroupV1Period);
  if (!period.ok()) return period.error();
  if (*period > 0) return static_cast<double>(*quota) / static_cast<double>(*period);
  return LogicalCPUCount();
}

Result<double> CgroupV2CPUCount(const std::string& root) {
  bool missing = false;
  auto text = readFile(root + kCgroupV2Max, &missing);
  if (!text.ok()) {
    if (missing) return LogicalCPUCount();
    return text.error();
  }
  std::string_view s = *text;
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  auto space = s.find(' ');
  if (space == std::string_view::npos) return kErrParseCPUStats;
  std::string_view first = s.substr(0, space);
  std::string_view second = s.substr(space + 1);
  if (auto more = second.find(' '); more != std::string_view::npos) second = second.substr(0, more);
  // Tested before any number is parsed, as "max 100000" means no limit and "max" is not a number.
  // "50000 100000" goes on and gives 0.5 cores.
  if (first == "max") return LogicalCPUCount();
  auto quota = parseNumber<int64_t>(first, "cpu.max quota");
  if (!quota.ok()) return quota.error();
  auto period = parseNumber<int64_t>(second, "cpu.max period");
  if (!period.ok()) return period.error();
  if (*period <= 0) return kErrParseCPUStats;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

Result<PlatformCPU> NewPlatformCPU(const CPUStatsOptions& options) {
  Error err;
  PlatformCPU p;
  // Version 1 is tried first and wins when both files exist. `err` can be reused for the second
  // probe because that one runs only while it is still empty; with neither file, `kind` keeps its
  // default kSystem.
  if (exists(options.cgroup_root + kCgroupV1Usage, &err)) {
    p.kind = PlatformKind::kCgroupV1;
  } else if (!err.message().empty()) {
    return err;
  } else if (exists(options.cgroup_root + kCgroupV2Stat, &err)) {
    p.kind = PlatformKind::kCgroupV2;
  } else if (!err.message().empty()) {
    return err;
  }
  const std::string& root = options.cgroup_root;
  switch (p.kind) {
    case PlatformKind::kCgroupV1: {
      TOLVAR_ASSIGN_OR_RETURN(p.lastTotalCPUTime, CgroupV1TotalCPUTime(root));
      TOLVAR_ASSIGN_OR_RETURN(p.nCPU, CgroupV1CPUCount(root));
      p.lastSampleTime = nowUnixNanos();
      break;
    }
    case PlatformKind::kCgroupV2: {
      TOLVAR_ASSIGN_OR_RETURN(p.lastTotalCPUTime, CgroupV2TotalCPUTime(root));
      TOLVAR_ASSIGN_OR_RETURN(p.nCPU, CgroupV2CPUCount(root));
      p.lastSampleTime = nowUnixNanos();
      break;
    }
    case PlatformKind::kSystem: {
      logging::Infow("failed reading cgroup specific cpu stats, falling back to system wide implementation");
      // The content is not used: the read makes construction fail at once when the file that
      // sample() needs cannot be read.
      auto stat = readFile(options.proc_root + "/stat");
      if (!stat.ok()) return stat.error();
      p.nCPU = LogicalCPUCount();
      break;
    }
  }
  return p;
}

Result<std::unique_ptr<CPUStats>> CPUStats::NewProcCPUStats(ProcCallback callback, CPUStatsOptions options) {
  TOLVAR_ASSIGN_OR_RETURN(auto platform, NewPlatformCPU(options));
  return std::unique_ptr<CPUStats>(new CPUStats(platform, std::move(callback), std::move(options)));
}

CPUStats::CPUStats(PlatformCPU platform, ProcCallback callback, CPUStatsOptions options)
    : platform_(platform), procCallback_(std::move(callback)), options_(std::move(options)) {
  // Set before the thread starts, so GetCPUIdle reports all cores as idle until the first sample
  // is done, or for good if the thread's setup fails.
  idleCPUs_ = platform_.nCPU;
  thread_ = std::thread([this] { monitorProcesses(); });
}

CPUStats::~CPUStats() {
  {
    // Changed under the mutex so the sampler cannot miss it between testing closed_ and going to
    // sleep. A sample in progress is finished before the join returns, so the object must not be
    // destroyed from the callback, where the thread would join itself.
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  closeCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CPUStats::monitorProcesses() {
  DIR* probe = ::opendir(options_.proc_root.c_str());
  if (!probe) {
    logging::Errorw("failed to read proc fs", Error(strerror(errno)));
    return;
  }
  ::closedir(probe);
  auto cpuinfo = readFile(options_.proc_root + "/cpuinfo");
  if (!cpuinfo.ok()) {
    logging::Errorw("failed to read pod cpu count", cpuinfo.error());
    return;
  }
  double hostCPU = 0;
  // Counts "processor" at the start of a line only, so the word inside a model name adds nothing.
  // The step of 9 is the length of the word.
  for (size_t at = 0; (at = cpuinfo->find("processor", at)) != std::string::npos; at += 9) {
    if (at == 0 || (*cpuinfo)[at - 1] == '\n') hostCPU++;
  }
  if (hostCPU == 0) hostCPU = LogicalCPUCount();
  char selfPath[64];
  // The link is read, rather than getpid called, so the number belongs to the same process tree as
  // the directories under proc_root. readlink adds no terminator, hence the spare byte.
  ssize_t n = ::readlink((options_.proc_root + "/self").c_str(), selfPath, sizeof selfPath - 1);
  if (n <= 0) {
    logging::Errorw("failed to read self", Error(strerror(errno)));
    return;
  }
  selfPath[n] = '\0';
  pid_t self = static_cast<pid_t>(strtol(selfPath, nullptr, 10));

  std::unique_lock lock(mu_);
  // The wait returns false on a time-out, which runs a sample, and true once closed_ is set. The
  // mutex is released while sampling, so the destructor can set closed_ and the callback runs
  // without the lock. The first sample comes one interval after setup.
  while (!closeCv_.wait_for(lock, options_.interval, [this] { return closed_; })) {
    lock.unlock();
    sample(self, hostCPU);
    lock.lock();
  }
}

bool CPUStats::sample(pid_t self, double hostCPU) {
  static thread_local std::vector<char> buf(4096);
  std::map<pid_t, ProcSample> procs;
  std::string path;
  auto read = [&](pid_t pid) {
    path.assign(options_.proc_root).append("/").append(std::to_string(pid)).append("/stat");
    std::string_view line;
    ProcSample s;
    if (!readSmall(path.c_str(), buf, line) || !parseProcStat(line, s.ppid, s.ticks, s.startTime)) return;
    if (pid == self) s.ppid = 0;
    procs[pid] = s;
  };
  // The last process ID the kernel handed out in our PID namespace: while it stays, no process (nor
  // thread) was made anywhere, and the own tree of the previous sample is all there is to read. IDs
  // are handed out in a cycle, so the ones made since then lie between the two (an ID known to be
  // outside the tree may have been reused). Every so many samples the listing is made anyway, so a
  // counter that does not move (a virtualized /proc) cannot hide new processes for long.
  pid_t lastPID = -1;
  std::string_view lastText;
  if (readSmall((options_.proc_root + "/sys/kernel/ns_last_pid").c_str(), buf, lastText)) {
    long v = 0;
    if (std::from_chars(lastText.data(), lastText.data() + lastText.size(), v).ec == std::errc() && v > 0)
      lastPID = static_cast<pid_t>(v);
  }
  const bool listingDue = ++samplesSinceListing_ >= kListingEvery;
  const pid_t prevLast = prevLastPID_;
  auto madeSince = [&](pid_t pid) {
    if (lastPID < 0 || prevLast < 0) return false;
    return prevLast < lastPID ? pid > prevLast && pid <= lastPID : pid > prevLast || pid <= lastPID;
  };
  if (!listingDue && lastPID >= 0 && lastPID == prevLast) {
    for (const auto& [pid, s] : prevTree_) read(pid);
  } else {
    DIR* dir = ::opendir(options_.proc_root.c_str());
    if (!dir) {
      logging::Errorw("failed to read processes", Error(strerror(errno)));
      return false;
    }
    // Read: the own tree of the previous sample and every ID not seen before. An ID already known
    // to be outside the tree is only listed.
    std::vector<pid_t> listed;
    samplesSinceListing_ = 0;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      char* end = nullptr;
      long id = strtol(e->d_name, &end, 10);
      if (id <= 0 || *end != '\0') continue;
      const auto pid = static_cast<pid_t>(id);
      listed.push_back(pid);
      if (!foreign_.count(pid) || prevTree_.count(pid) || madeSince(pid)) read(pid);
    }
    ::closedir(dir);
    std::sort(listed.begin(), listed.end());
    for (auto it = foreign_.begin(); it != foreign_.end();)
      it = std::binary_search(listed.begin(), listed.end(), *it) ? std::next(it) : foreign_.erase(it);
  }

  std::string_view stat;
  if (!readSmall((options_.proc_root + "/stat").c_str(), buf, stat) || stat.substr(0, 4) != "cpu ") {
    logging::Errorw("failed to read stats", Error("no cpu line"));
    return false;
  }
  // user nice system idle iowait irq softirq steal; guest times are already inside user and nice.
  // Busy is what processes and interrupts used: all but idle, iowait and steal.
  double systemTicks = 0, busyTicks = 0;
  {
    std::string_view rest = stat.substr(4);
    for (int field = 0; field < 8; field++) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      if (ec != std::errc()) break;
      systemTicks += static_cast<double>(v);
      if (field != 3 && field != 4 && field != 7) busyTicks += static_cast<double>(v);
      rest.remove_prefix(static_cast<size_t>(ptr - rest.data()));
    }
  }
  static const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  // With fewer cores than the host has (a CPU quota or affinity mask) while the host's processes are
  // visible, the others run on the rest of the machine: only this process and its descendants count
  // against our cores. Owning the whole machine, everything the host runs competes for it.
  const bool shareOfHost = platform_.nCPU < hostCPU;
  const double systemTotal = systemTicks / hz, systemBusy = busyTicks / hz;
  const double systemDelta = systemTotal - prevSystemTotal_;

  // Membership: a process is in the tree when its parents lead to this process. Whatever was read
  // and is not in the tree is outside it for as long as it lives.
  std::map<pid_t, ProcSample> tree;
  std::map<pid_t, pid_t> topOf;
  for (const auto& [pid, s] : procs) {
    pid_t top = pid, at = pid;
    bool own = pid == self;
    // Bounded walk: a pid reused during the scan cannot make a cycle last forever.
    for (int depth = 0; depth < 64 && !own; depth++) {
      pid_t parent = procs.at(at).ppid;
      if (parent == self) {
        own = true;
        break;
      }
      if (parent == 0 || !procs.count(parent)) break;
      at = top = parent;
    }
    if (!own) {
      foreign_.insert(pid);
      continue;
    }
    tree[pid] = s;
    topOf[pid] = top;
  }

  std::map<pid_t, double> usage;
  double ownUsage = 0;
  for (const auto& [pid, s] : tree) {
    auto prev = prevTree_.find(pid);
    uint64_t before = prev == prevTree_.end() || prev->second.startTime != s.startTime ? 0 : prev->second.ticks;
    if (s.ticks <= before || systemDelta <= 0) continue;
    double cores = static_cast<double>(s.ticks - before) / hz * hostCPU / systemDelta;
    usage[topOf[pid]] += cores;
    ownUsage += cores;
  }
  double podUsage = ownUsage;
  if (!shareOfHost && systemDelta > 0) podUsage = (systemBusy - prevSystemBusy_) * hostCPU / systemDelta;
  double idle = platform_.nCPU - podUsage;
  idleCPUs_ = idle;
  if (procCallback_) procCallback_(idle, usage);
  prevTree_ = std::move(tree);
  prevSystemTotal_ = systemTotal;
  prevSystemBusy_ = systemBusy;
  prevLastPID_ = lastPID;
  return true;
}

}  // namespace tolvar::stats
