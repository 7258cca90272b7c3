// `tolvar check` on this machine (every item present: a private Redis, a private PulseAudio, the S3
// emulator as storage) and on a broken one (a wrong Redis password, GStreamer with no plugins).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cmd/service_fixture.h"
#include "pipeline/sink/storage_peers.h"

namespace tolvar::cmdtest {
namespace {

// Runs the program's check command as a child process and judges it by exit status and printed
// text. Each test starts the servers it needs, writes a config file into its own TempDir and
// passes that path to RunCheck with any environment overrides. RunCheck returns stdout followed by
// stderr, so a matched fragment does not tell which stream it came from. The servers are locals of
// the test and outlive the child's run.
struct Checked {
  std::string out;
  int status = -1;
};

Checked RunCheck(const std::string& config, std::map<std::string, std::string> env) {
  auto full = CurrentEnvironment();
  // Overrides replace inherited values of the same name; everything else in the environment
  // reaches the child unchanged.
  for (auto& [k, v] : env) full[k] = v;
  TempDir dir;
  SpawnOptions opts;
  opts.argv = {kTolvar, "check", "--config", config};
  opts.env = full;
  opts.stdout_path = dir.str() + "/out";
  opts.stderr_path = dir.str() + "/err";
  auto child = ChildProcess::Spawn(opts);
  EXPECT_TRUE(child.ok());
  // EXPECT_TRUE records the failure but does not leave the function, so this return keeps the
  // lines below from using a child that does not exist. The caller then sees status -1.
  if (!child.ok()) return {};
  auto st = child->Wait(120s);
  EXPECT_TRUE(st.has_value());
  Checked c;
  // Both files live in the local TempDir, so they are read into the result before the function
  // returns.
  c.out = ReadFile(opts.stdout_path) + ReadFile(opts.stderr_path);
  // A child ended by a signal, or a Wait without a status, gives -1, which no exit code (0 to 255)
  // can equal.
  c.status = st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  return c;
}

TEST(Check, EveryItemPresentOnThisMachine) {
  RedisServer redis;
  PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  auto s3 = StartS3Peer();
  ASSERT_GT(s3->port(), 0);
  TempDir dir;
  const std::string config = dir.str() + "/config.yaml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child reads it.
  std::ofstream(config) << fmt::format(
      "redis:\n  address: {}\ntemplate_port: 0\n{}", redis.address(), S3EmulatorYaml(s3->port()));
  // The fixture's PulseAudio server is the one this process's children use.
  Checked c = RunCheck(config, {});
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("ok   gstreamer elements: all"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("ok   redis"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("ok   storage: wrote"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("ok   PulseAudio"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("note cpu:"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("FAIL"), std::string::npos) << c.out;
}

TEST(Check, NamesWhatIsMissingAndHowToFixIt) {
  RedisServer redis;
  // The server starts without a password, so this command needs none; connections made after it
  // must authenticate.
  RunCommand({"redis-cli", "-p", std::to_string(redis.port()), "config", "set", "requirepass", "right-password"});
  TempDir dir;
  const std::string config = dir.str() + "/config.yaml";
  std::ofstream(config) << fmt::format("redis:\n  address: {}\n  password: wrong-password\ntemplate_port: 0\n",
                                       redis.address());
  // No plugin anywhere, and a registry of its own so the system's cached one is not read.
  const std::string empty = dir.str() + "/plugins";
  std::filesystem::create_directories(empty);
  // The socket path lies in this test's fresh directory and nothing creates it, so PulseAudio
  // cannot be reached there.
  Checked c = RunCheck(config, {{"GST_PLUGIN_PATH", empty},
                                {"GST_PLUGIN_SYSTEM_PATH", empty},
                                {"GST_REGISTRY", dir.str() + "/registry.bin"},
                                {"PULSE_SERVER", "unix:" + dir.str() + "/no-such-socket"}});
  EXPECT_EQ(c.status, 1) << c.out;
  EXPECT_NE(c.out.find("FAIL element x264enc: not found, needed by H.264 outputs (fix: apt-get install "
                       "gstreamer1.0-plugins-ugly)"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("FAIL element webrtcbin"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("FAIL redis"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("FAIL PulseAudio: PULSE_SERVER="), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("wrong-password"), std::string::npos) << "a secret in the report: " << c.out;
  EXPECT_NE(c.out.find("check failed:"), std::string::npos) << c.out;
}

}  // namespace
}  // namespace tolvar::cmdtest
