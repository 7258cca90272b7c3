// Shared set-up of the job configuration tests: a private working directory (relative output paths
// land there), a staging directory inside it, a fixed clock in UTC, a service configuration with
// key, secret, signalling URL and template base, and the case table runner.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "config/pipeline_config.h"
#include "support/support.h"

namespace tolvar::config::testing {

// 2024-05-20 13:45:01.234 UTC.
inline std::chrono::system_clock::time_point FixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1716212701234LL));
}
inline constexpr char kTime[] = "2024-05-20T134501";
inline constexpr char kUTC[] = "20240520134501234";
inline constexpr char kTolvarID[] = "TV_abcdefgh";

class JobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    conf_.api_key = "key";
    conf_.api_secret = "secret";
    conf_.ws_url = "wss://media.example";
    conf_.template_base = "http://127.0.0.1:7980/";
    conf_.nodeid = "NE_node";
    conf_.cluster_id = "cluster";
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  NamingEnv Env() const {
    NamingEnv env;
    env.now = FixedTime;
    env.staging_dir = Staging();
    return env;
  }
  std::string Staging() const { return dir_.str() + "/staging"; }
  bool IsDir(const std::string& path) const { return std::filesystem::is_directory(dir_.path() / path); }

  Result<PipelineConfig> Validate(const ::rpc::StartTolvarRequest& req) const {
    return GetValidatedPipelineConfig(conf_, req, Env());
  }

  // Runs every row against a copy of `base` in a fresh working directory of its own.
  template <typename Case>
  void Run(const ::rpc::StartTolvarRequest& base, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ::tolvar::testing::TempDir case_dir;
      std::filesystem::current_path(case_dir.path());
      case_root_ = case_dir.path();
      ::rpc::StartTolvarRequest req = base;
      if (c.edit) c.edit(req);
      ServiceConfig conf = conf_;
      if (c.conf_edit) c.conf_edit(conf);
      auto result = GetValidatedPipelineConfig(conf, req, Env());
      std::filesystem::current_path(dir_.path());
      if (!c.error.empty()) {
        if (result.ok()) {
          ADD_FAILURE() << "accepted, expected " << c.error;
          continue;
        }
        EXPECT_EQ(result.error().text(), c.error);
        EXPECT_EQ(result.error().code(), c.code);
        continue;
      }
      if (!result.ok()) {
        ADD_FAILURE() << result.error().text();
        continue;
      }
      if (c.check) c.check(*result);
    }
  }
  // The working directory of the row being checked.
  bool CaseDir(const std::string& path) const { return std::filesystem::is_directory(case_root_ / path); }

  ::tolvar::testing::TempDir dir_;
  std::filesystem::path old_cwd_;
  std::filesystem::path case_root_;
  ServiceConfig conf_;
};

// One row of a request table: edits of a valid base request (and of the service configuration),
// then either the exact error (message and code) or checks on the built record.
struct JobCase {
  std::string name;
  std::function<void(::rpc::StartTolvarRequest&)> edit;
  std::string error;  // empty: the request is accepted
  std::string code = "invalid_argument";
  std::function<void(const PipelineConfig&)> check;
  std::function<void(ServiceConfig&)> conf_edit;
};

inline std::string InvalidField(std::string_view field) {
  return "request has missing or invalid field: " + std::string(field);
}

}  // namespace tolvar::config::testing
