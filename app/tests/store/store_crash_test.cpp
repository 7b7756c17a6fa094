// Kills a writing process with SIGKILL at varying moments and checks that the file survives with
// every message whose insert had returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvane/app/store/store.hpp"
#include "store_test_util.hpp"

namespace korvane::app {
namespace {

using testing_support::TempFolder;

std::string message_id(std::uint32_t n) { return "crash-" + std::to_string(n); }

// The child: opens its own connection and inserts until killed, reporting each number whose
// insert has returned true. Never returns.
[[noreturn]] void write_until_killed(const std::filesystem::path& file, int report_fd, std::uint32_t first) {
  Result<Db> db = open_database(file);
  if (!db) ::_exit(2);
  // Bodies of a few kilobytes fill the WAL quickly, so kills also land inside checkpoints.
  const std::string body(3000, 'x');
  for (std::uint32_t n = first;; ++n) {
    const MessageRow message{.id = message_id(n),
                             .convo = "conversation-" + std::to_string(n % 7),
                             .sender = "00000000000000aa",
                             .kind = "text",
                             .body = body,
                             .ts = n,
                             .status = kStatusPending,
                             .mine = true};
    if (!insert_message(db->get(), message)) ::_exit(3);
    if (::write(report_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
  }
}

// Reads reports until `until` have arrived (or the pipe closes); returns them.
std::vector<std::uint32_t> read_reports(int fd, std::size_t until) {
  std::vector<std::uint32_t> out;
  std::uint32_t n = 0;
  while (out.size() < until) {
    const ssize_t got = ::read(fd, &n, sizeof n);
    if (got != static_cast<ssize_t>(sizeof n)) break;
    out.push_back(n);
  }
  return out;
}

TEST(StoreCrash, SigkillDuringWritesLosesNoReturnedInsert) {
  TempFolder folder;
  {
    Result<Db> created = open_database(folder.database());  // the schema exists before the first child
    ASSERT_TRUE(created) << created.error().detail;
  }
  std::vector<std::uint32_t> confirmed;
  // Kill after these many confirmations; later rounds reopen a file that a kill left behind.
  const std::vector<std::size_t> kill_after = {1, 150, 700, 1500};
  for (std::size_t round = 0; round < kill_after.size(); ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::uint32_t first = static_cast<std::uint32_t>(round * 1'000'000);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      write_until_killed(folder.database(), fds[1], first);
    }
    ::close(fds[1]);
    std::vector<std::uint32_t> reports = read_reports(fds[0], kill_after[round]);
    ASSERT_EQ(reports.size(), kill_after[round]) << "the writer stopped early in round " << round;
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // Whatever the child reported before it died had returned before the kill.
    for (std::uint32_t n : read_reports(fds[0], SIZE_MAX)) reports.push_back(n);
    ::close(fds[0]);
    confirmed.insert(confirmed.end(), reports.begin(), reports.end());

    Result<Db> reopened = open_database(folder.database());
    ASSERT_TRUE(reopened) << reopened.error().detail;
    Result<Stmt> check = prepare(reopened->get(), "PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_EQ(*step(check->get()), Step::kRow);
    EXPECT_EQ(*column_text(check->get(), "integrity_check"), "ok") << "round " << round;
    std::size_t missing = 0;
    for (std::uint32_t n : confirmed) {
      Result<std::optional<MessageRow>> message = read_message(reopened->get(), message_id(n));
      ASSERT_TRUE(message) << message.error().detail;
      if (!message->has_value()) ++missing;
    }
    EXPECT_EQ(missing, 0u) << "round " << round << " of " << confirmed.size() << " confirmed";
  }
}

}  // namespace
}  // namespace korvane::app
