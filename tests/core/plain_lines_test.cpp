// Plain tagged lines go to the first session file of the process, so this runs in its own process.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "logging/session_log.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace kestrel {
namespace {

// Eight writers make 200 calls each, so the file must hold 1 header and 1600 lines. Writers may
// interleave freely, but the lines of one writer must stay in call order, across both the info and
// the error function.
TEST(PlainLines, ConcurrentWritersNeverMixLinesAndKeepTheirOwnOrder) {
  testing::TempDir dir;
  LogState log;
  auto path = init_session_log(log, dir.path());
  ASSERT_TRUE(path);

  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // The embedded newline must come out as the two characters \n; written raw it would split
        // each call in two and give 3201 lines.
        std::string line = "[doubao-ast2] writer=" + std::to_string(t) + " n=" + std::to_string(i) +
                           " text=" + std::string(100, 'a' + t) + "\nforged";
        if (i % 2) log_error_line(line);
        else log_info_line(line);
      }
    });
  }
  for (auto& w : writers) w.join();

  auto lines = testing::read_lines(*path);
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    int t = -1, n = -1;
    // A line that does not parse ends the test here, before t, still -1, could index next.
    ASSERT_EQ(std::sscanf(lines[k].c_str(), "[doubao-ast2] writer=%d n=%d", &t, &n), 2) << lines[k];
    EXPECT_EQ(n, next[t]++);
    EXPECT_TRUE(lines[k].ends_with(std::string(100, 'a' + t) + "\\nforged")) << lines[k];
  }
}

TEST(PlainLines, ASecondSessionLogDoesNotMoveThePlainLines) {
  testing::TempDir first_dir, second_dir;
  LogState first, second;
  auto first_path = init_session_log(first, first_dir.path());
  auto second_path = init_session_log(second, second_dir.path());
  ASSERT_TRUE(first_path && second_path);
  log_info_line("[doubao-ast2] after second init");
  // Only the second file is examined, because in a shared process the plain lines may belong to a
  // file opened even earlier.
  EXPECT_EQ(testing::read_lines(*second_path).size(), 1u);  // the header alone
}

}  // namespace
}  // namespace kestrel
