// The key from the `secrets` command reaches the request even when the
// command leaves a background process holding its standard output.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

TEST(SecretsCommand, KeyIsUsedAsSoonAsTheCommandHasExited) {
  FakeServer server;
  Sandbox sb;
  sb.use_server(server.base_url());
  const fs::path background = sb.root() / "background.pid";
  // Prints the key and exits 0, leaving a sleeper with the same output.
  sb.install_secrets(
      "[ \"$2\" = DASHSCOPE_API_KEY ] || exit 1\n"
      "echo sk-from-secrets\n"
      "sleep 40 &\n"
      "echo $! > '" +
      background.string() +
      "'\n"
      "exit 0");
  const std::string running = R"({"output":{"task_status":"RUNNING","task_id":"t-1"}})";
  server.on("GET", "/api/v1/tasks/t-1", Reply::json(200, running));
  // Far below the command's own 60 s limit: waiting for the sleeper would
  // end in the harness killing the program.
  const Result r = sb.run({"task", "t-1"}, 30);
  pid_t pid = 0;
  std::ifstream(background) >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "task t-1: RUNNING — resume with: orvik nimbra task t-1 --wait\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-from-secrets");
}

}  // namespace
}  // namespace bb
