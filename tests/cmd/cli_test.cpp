// The tolvar command line as a user meets it: the built executable run as a child with a controlled
// environment; standard output and exit status checked. Service runs use a real redis-server.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rpc/tolvar.pb.h"
#include "support/support.h"
#include "types/process.h"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Runs the built binary as a child process and checks what it prints and how it exits.
// Constructing a Tolvar starts the child with its streams redirected into a private temporary
// directory; WaitForOutput polls the captured standard output, Signal acts on the live process,
// and Finish waits for the exit and returns output and status together. One-shot runs do all this
// through runTolvar, while tests of a running service keep the object and wait for "service ready"
// before they signal it or connect to it.
const std::string kTolvar = TOLVAR_BINARY_DIR "/src/cmd/tolvar";

// A file that cannot be opened reads as an empty string, so polling output that does not exist yet
// just finds nothing.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of a child: ours without any tolvar input variables, plus `extra`.
std::map<std::string, std::string> childEnv(const std::map<std::string, std::string>& extra) {
  auto env = CurrentEnvironment();
  for (const char* name : {"TOLVAR_CONFIG_FILE", "TOLVAR_CONFIG_BODY", "TOLVAR_HANDLER_CONFIG",
                           "TOLVAR_HANDLER_REQUEST"})
    env.erase(name);
  // Must follow the erasures: a case may set one of the four erased names itself, and an entry
  // here replaces an inherited variable of the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

struct RunResult {
  std::string out;
  // Also stays -1 when Finish runs out of time, so a hang cannot pass for an expected 0 or 1.
  int status = -1;  // exit status, -1 when killed
};

class Tolvar {
 public:
  Tolvar(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    SpawnOptions opts;
    opts.argv = {kTolvar};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = childEnv(env);
    opts.stdout_path = out_path();
    opts.stderr_path = (dir_.path() / "stderr").string();
    opts.die_with_parent = true;
    auto child = ChildProcess::Spawn(opts);
    if (!child.ok()) throw std::runtime_error(child.error().text());
    child_ = std::move(child).value();
  }
  std::string out_path() const { return (dir_.path() / "stdout").string(); }
  std::string Output() const { return readAll(out_path()); }
  // Each poll searches the whole output from its start, so text printed before the call counts as
  // well.
  bool WaitForOutput(std::string_view text) {
    return testing::WaitUntil([&] { return Output().find(text) != std::string::npos; }, 10s);
  }
  void Signal(int sig) { child_.Signal(sig); }
  // Waits up to 30 s. Without an exit status by then the child is stopped, and whatever it printed
  // is returned with status -1 to help explain the failure.
  RunResult Finish() {
    auto st = child_.Wait(30s);
    RunResult r;
    if (!st) {
      child_.Stop();
      r.out = Output();
      return r;
    }
    // WEXITSTATUS has a meaning only after a normal exit. A service that dies from SIGTERM instead
    // of handling it therefore yields -1, not 0.
    r.status = WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
    r.out = Output();
    return r;
  }

 private:
  // Declared before child_ and so destroyed after it: the directory holding the output files
  // outlives the process handle.
  testing::TempDir dir_;
  ChildProcess child_;
};

RunResult runTolvar(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return Tolvar(std::move(args), std::move(env)).Finish();
}

// What the canonical JSON decoder itself says about `json`.
std::string decoderError(const std::string& json) {
  // Taking the expected text from the protobuf library itself keeps the cases independent of its
  // exact wording. Default parse options reject unknown members, which is why well-formed JSON
  // with no_such_member fails here too.
  rpc::StartTolvarRequest req;
  auto st = google::protobuf::util::JsonStringToMessage(json, &req, google::protobuf::util::JsonParseOptions{});
  EXPECT_FALSE(st.ok());
  return std::string(st.message());
}

struct CLICase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string want_out;  // whole standard output
  int want_status;
};

TEST(CLITest, StartErrorsAndVersion) {
  const std::string missing = "/nonexistent-dir/tolvar.yaml";
  const std::string bad_json = "{\"tolvar_id\": ";
  const std::string unknown_member = R"({"tolvar_id":"TV_1","no_such_member":1})";
  // "Redis is not configured" serves as proof of precedence: the body was accepted, whereas
  // opening the missing path would have printed the "open ..." error instead.
  const std::vector<CLICase> cases = {
      {"version", {"--version"}, {}, "1.8.4\n", 0},
      {"no config at all", {}, {}, "missing config\n", 1},
      {"unreadable file", {"--config", missing}, {}, "open " + missing + ": No such file or directory\n", 1},
      {"unreadable file from the environment", {}, {{"TOLVAR_CONFIG_FILE", missing}},
       "open " + missing + ": No such file or directory\n", 1},
      {"directory as file", {"--config", "/"}, {}, "read /: Is a directory\n", 1},
      // The body is used and the unreadable file never opened: the run gets as far as Redis.
      {"body wins over file", {"--config-body", "cluster_id: c", "--config", missing}, {},
       "Redis is not configured\n", 1},
      {"body from the environment", {}, {{"TOLVAR_CONFIG_BODY", "cluster_id: c"}}, "Redis is not configured\n", 1},
      {"flag wins over environment", {"--config-body", "cluster_id: c"}, {{"TOLVAR_CONFIG_FILE", missing}},
       "Redis is not configured\n", 1},
      {"unparseable body", {"--config-body", "a: [1"}, {}, "", 1},
      {"unknown flag", {"--no-such-flag"}, {}, "The following argument was not expected: --no-such-flag\n", 1},
      {"handler without config", {"run-handler"}, {}, "missing config\n", 1},
      {"handler with empty config", {"run-handler", "--config", "", "--request", "{}"}, {}, "missing config\n", 1},
      {"handler request not JSON", {"run-handler", "--config", "nodeid: NE_x", "--request", bad_json}, {},
       decoderError(bad_json) + "\n", 1},
      {"handler request with unknown member", {"run-handler"},
       {{"TOLVAR_HANDLER_CONFIG", "nodeid: NE_x"}, {"TOLVAR_HANDLER_REQUEST", unknown_member}},
       decoderError(unknown_member) + "\n", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunResult r = runTolvar(tc.args, tc.env);
    EXPECT_EQ(r.status, tc.want_status) << r.out;
    // Selected by the case's name, so renaming that case would send it to the exact comparison
    // with its empty want_out. Only the prefix and the single line are fixed here; the parser's
    // own wording is left open.
    if (tc.name == "unparseable body") {
      EXPECT_EQ(r.out.rfind("could not parse config: ", 0), 0u) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    } else {
      EXPECT_EQ(r.out, tc.want_out);
    }
  }
}

TEST(CLITest, ServiceStopsOnSignalsWithStatusZero) {
  testing::RedisServer redis;
  // JSON logging is needed for the last check below, which looks for a quoted nodeID field.
  const std::string body = "redis: {address: '" + redis.address() + "'}\nlogging: {json: true}\n";
  for (int sig : {SIGTERM, SIGQUIT, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Tolvar service({"--config-body", body});
    ASSERT_TRUE(service.WaitForOutput("service ready")) << service.Output();
    service.Signal(sig);
    const char* want = sig == SIGINT ? "exit requested, stopping recording and shutting down"
                                     : "exit requested, finishing recording then shutting down";
    ASSERT_TRUE(service.WaitForOutput(want)) << service.Output();
    // A second signal after the first is caught and ignored, not fatal.
    service.Signal(sig == SIGINT ? SIGTERM : SIGINT);
    RunResult r = service.Finish();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"nodeID\":\"NE_"), std::string::npos) << r.out;
  }
}

TEST(CLITest, ServiceServesHealthOnItsPort) {
  testing::RedisServer redis;
  int port = testing::FreePort();
  Tolvar service({"--config-body", "redis: {address: '" + redis.address() + "'}\nhealth_port: " +
                                       std::to_string(port) + "\n"});
  ASSERT_TRUE(service.WaitForOutput("service ready")) << service.Output();
  std::string head = testing::RunCommand(
      {"curl", "-s", "-i", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/any/path"});
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Finish().status, 0);
}

TEST(CLITest, ServiceFailsWhenRedisIsUnreachable) {
  // Nothing is started on this port, so the connection attempt has no server to reach.
  int port = testing::FreePort();
  RunResult r = runTolvar({"--config-body", "redis: {address: '127.0.0.1:" + std::to_string(port) + "'}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("unable to connect to redis: "), std::string::npos) << r.out;
}

TEST(CLITest, HandlerCreatesItsTmpDir) {
  testing::TempDir dir;
  // The parent "jobs" does not exist either, so the handler has to create both levels.
  auto tmp_dir = dir.path() / "jobs" / "TVH_abcdefghijkm";
  std::string config = "nodeid: NE_x\nhandler_id: TVH_abcdefghijkm\ntmp_dir: '" + tmp_dir.string() + "'\n";
  const std::string request =
      R"({"tolvar_id":"TV_1","web":{"url":"https://example.com","file_outputs":[{"filepath":"out.mp4"}]}})";
  RunResult r = runTolvar({"run-handler", "--config", config, "--request", request});
  // It gets past the job configuration and the scratch directory to the Redis connection.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Redis is not configured"), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(stat(tmp_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask can be read only by setting it, so the old value is put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The child inherits this mask: with 022 the expected mode is 0755, with 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

}  // namespace
}  // namespace tolvar
