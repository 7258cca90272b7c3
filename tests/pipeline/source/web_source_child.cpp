// Helper process for the kill test: starts a web source for the page given as argv[1] with the job
// id argv[2], prints "ready <xvfb pid> <browser pid>" and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "pipeline/source/web_source.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  tolvar::config::PipelineConfig c;
  c.RequestType = "web";
  c.source.SourceType = "web";
  c.source.WebUrl = argv[1];
  c.Info->set_tolvar_id(argv[2]);
  c.TmpDir = argv[3];
  c.video.Width = 320;
  c.video.Height = 240;
  auto src = tolvar::source::NewWebSource(tolvar::Context::Background(), c, tolvar::source::SourceEnv{});
  if (!src.ok()) {
    std::printf("failed %s\n", src.error().text().c_str());
    return 1;
  }
  auto [xvfb, chrome] = (*src)->ChildPids();
  std::printf("ready %d %d\n", xvfb, chrome);
  std::fflush(stdout);
  for (;;) pause();
}
