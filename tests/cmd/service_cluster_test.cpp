// Placement across nodes: two services of one cluster and one of another. A second start request
// goes to the node that already runs a job (affinity 1.0 over an idle node's 0.5); the node of the
// other cluster never sees either request, yet answers the listing like every node.
#include <signal.h>

#include <fstream>

#include "service_fixture.h"

namespace tolvar::cmdtest {
namespace {

TEST_F(ServiceTest, BusyNodeIsPreferredAndOtherClustersStayOut) {
  ServiceProcess a(redis_->address(), "c1", tmp_->str());
  ServiceProcess b(redis_->address(), "c1", tmp_->str());
  ServiceProcess other(redis_->address(), "c2", tmp_->str());

  const std::vector<std::string> ids = {"TV_cluster_1", "TV_cluster_2"};
  // The first from flags, the second from a request file.
  CtlResult r = Ctl(redis_->address(), {"--cluster", "c1", "start", "--web", PageURL("tone.html?audio=0"), "--file",
                                        tmp_->str() + "/" + ids[0] + ".mp4", "--id", ids[0]});
  ASSERT_EQ(r.status, 0) << r.out << a.Log() << b.Log();
  const std::string requestFile = tmp_->str() + "/request.json";
  std::ofstream(requestFile) << R"({"tolvarId": ")" << ids[1] << R"(", "web": {"url": ")" << PageURL("tone.html?audio=0")
                             << R"(", "fileOutputs": [{"filepath": ")" << tmp_->str() << "/" << ids[1] << R"(.mp4"}]}})";
  r = Ctl(redis_->address(), {"--cluster", "c1", "start", "--request", requestFile});
  ASSERT_EQ(r.status, 0) << r.out << a.Log() << b.Log();
  EXPECT_EQ(ParseInfo(r.out)->tolvar_id(), ids[1]);

  CtlResult listed = Ctl(redis_->address(), {"list"});
  ASSERT_EQ(listed.status, 0) << listed.out;
  auto nodes = ParseList(listed.out);
  ASSERT_EQ(nodes.size(), 3u) << listed.out;  // every node answers
  int busy = 0, idle = 0;
  for (auto& [server, jobs] : nodes) {
    std::sort(jobs.begin(), jobs.end());
    if (jobs == ids) ++busy;
    if (jobs.empty()) ++idle;
  }
  EXPECT_EQ(busy, 1) << listed.out;
  EXPECT_EQ(idle, 2) << listed.out;
  for (const auto& id : ids) EXPECT_EQ(other.Log().find(id), std::string::npos) << other.Log();

  for (const auto& id : ids) {
    ASSERT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_ACTIVE, 40s));
    EXPECT_EQ(Ctl(redis_->address(), {"stop", id}).status, 0);
  }
  for (const auto& id : ids) EXPECT_TRUE(media_->WaitForStatus(id, orvanta::TOLVAR_COMPLETE, 60s));
  for (auto* s : {&a, &b, &other}) {
    s->Signal(SIGTERM);
    EXPECT_EQ(s->Finish(20s), 0) << s->Log();
  }
}

}  // namespace
}  // namespace tolvar::cmdtest
