#include "codebase/child_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancelled.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

/// A shell that writes its process id to "pid" and then waits, with no child of its own,
/// until it is killed: opening a FIFO that no one writes blocks.
class BlockedChild {
 public:
  BlockedChild() { EXPECT_EQ(::mkfifo(gate().c_str(), 0600), 0); }
  std::vector<std::string> argv() const {
    return {"/bin/sh", "-c", "echo $$ > '" + pid_file().string() + "'; read x < '" + gate().string() + "'"};
  }
  /// The child's process id once it has written it; 0 before.
  pid_t pid() const {
    std::ifstream in(pid_file());
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  pid_t wait_for_start() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (pid() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pid();
  }

 private:
  fs::path gate() const { return dir_.path() / "gate"; }
  fs::path pid_file() const { return dir_.path() / "pid"; }
  TempDir dir_;
};

TEST(RunChild, TheStopKillsAndReapsTheChildAndCancels) {
  BlockedChild child;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return run_child(child.argv(), stop.get_token()); });
  const pid_t pid = child.wait_for_start();
  ASSERT_NE(pid, 0) << "the child never started";
  stop.request_stop();
  // Only a wait that the stop does not reach takes this long; the child is then ended here.
  const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << "the stop did not end the wait";
  EXPECT_THROW(run.get(), OperationCancelled);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is still there, or was not reaped";
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunChild, AStopRequestedBeforeStartsNothing) {
  BlockedChild child;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(run_child(child.argv(), stop.get_token()), OperationCancelled);
  EXPECT_EQ(child.pid(), 0);
}

TEST(RunChild, AStopThatIsNeverRequestedChangesNothing) {
  std::stop_source stop;
  ChildResult result = run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, stop.get_token());
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_FALSE(result.killed_by_signal);
}

}  // namespace
}  // namespace drovik
