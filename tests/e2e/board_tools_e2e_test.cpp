// The virtual board's own programs as a user runs them: their command lines, and a whole
// development session of brine-board with several runs against brinehost -dev.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the board, sample and host programs as child processes and judges them by exit status,
// output and the files they leave. Each test works in an emptied folder named after the test and
// the process id, which tool() makes the child's working directory. One test walks a table of
// command lines; the other starts the board, takes the port from its first line, points the host
// at it and rebuilds the program between two runs. That order matters, because the host needs the
// port and the rebuild must follow the second run's check.
fs::path freshFolder(const std::string& name) {
  fs::path folder = fs::path(testing::TempDir()) / (name + "_" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// The program is started by its full path but sees its bare file name as argument zero. Relative
// names such as sample.hex resolve inside the folder, and standard error is kept apart so that
// each stream can be checked alone.
child::Options tool(const char* program, std::vector<std::string> words, const fs::path& folder) {
  child::Options options;
  options.program = program;
  options.arguments = {fs::path(program).filename().string()};
  options.arguments.insert(options.arguments.end(), words.begin(), words.end());
  options.workingDirectory = folder.string();
  options.separateErrors = true;
  return options;
}

struct CommandCase {
  const char* program;
  std::vector<std::string> words;
  int status;
  const char* output;  // found in standard output; "" for none at all
  const char* errors;  // found in standard error; "" for none at all
};

TEST(BoardTools, CommandLines) {
  const char* board = BRINE_BOARD_EXE;
  const char* sample = BRINE_SAMPLE_HEX_EXE;
  const CommandCase cases[] = {
      {board, {"--help"}, 0, "Usage: brine-board [OPTION]...\n", ""},
      {board, {"-h"}, 0, "  --runs=N ", ""},
      {board, {"--version"}, 0, "brine-board 1.01\n", ""},
      {board, {"-V"}, 0, "brine-board 1.01\n", ""},
      {board, {"--bogus"}, 2, "", "unrecognized option '--bogus'"},
      {board, {"--port"}, 2, "", "option '--port' requires an argument"},
      {board, {"--port=70000"}, 2, "", "invalid value '70000' for --port"},
      {board, {"--runs", "-1"}, 2, "", "invalid value '-1' for --runs"},
      {board, {"--vid=fffff"}, 2, "", "invalid value 'fffff' for --vid"},
      {board, {"--pace=warp"}, 2, "", "invalid value 'warp' for --pace"},
      {board, {"extra"}, 2, "", "unexpected argument 'extra'"},
      {sample, {"--help"}, 0, "Usage: brine-sample-hex OUTPUT.hex\n", ""},
      {sample, {"--version"}, 0, "brine-sample-hex 1.01\n", ""},
      {sample, {"--bogus"}, 2, "", "unrecognized option '--bogus'"},
      {sample, {}, 2, "", "one output file is needed"},
      {sample, {"a.hex", "b.hex"}, 2, "", "one output file is needed"},
  };
  fs::path folder = freshFolder("board_tools_command_lines");
  for (const CommandCase& c : cases) {
    std::string line = fs::path(c.program).filename().string();
    for (const std::string& word : c.words) line += " " + word;
    SCOPED_TRACE(line);
    child::ChildProcess process(tool(c.program, c.words, folder));
    ASSERT_EQ(process.waitForExit(10s), c.status) << process.output() << process.errors();
    std::string output = process.output();
    std::string errors = process.errors();
    // An empty text is found at position 0 of any string, so the search below would pass on any
    // output; this comparison is what demands silence.
    if (*c.output == '\0') {
      EXPECT_EQ(output, "");
    }
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    if (*c.errors == '\0') {
      EXPECT_EQ(errors, "");
    }
    EXPECT_NE(errors.find(c.errors), std::string::npos) << errors;
    // Every usage error must also point to the help option, whichever program printed it.
    if (c.status == 2) {
      EXPECT_NE(errors.find("--help' for more information"), std::string::npos);
    }
  }
  // The cases share one folder, so a file written by any of them, such as a.hex from the call with
  // two names, shows up here.
  EXPECT_TRUE(fs::is_empty(folder)) << "no option is taken for a file to write";
  fs::remove_all(folder);
}

// The "download pending" of each run, in order, from the board's log.
std::string pendingFlags(const std::string& log) {
  // The flag is the single character right after this text. Three runs logging 1, 0 and 1 give
  // "101".
  const std::string mark = "argument block: download pending ";
  std::string flags;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    flags += log[at + mark.size()];
  }
  return flags;
}

TEST(BoardTools, ARunEachResetDownloadedNotOwedAndOwedAgainAfterARebuild) {
  fs::path folder = freshFolder("board_tools_runs");
  child::Options make = tool(BRINE_SAMPLE_HEX_EXE, {"sample.hex"}, folder);
  ASSERT_EQ(child::run(make).status, 0);
  child::ChildProcess board(
      tool(BRINE_BOARD_EXE, {"--port=0", "--runs=3", "--wait-ms=20000"}, folder));
  // Waiting for the newline ensures that the whole first line, port included, has arrived before
  // it is cut up.
  ASSERT_TRUE(board.waitForOutput("\n", 10s)) << board.errors();
  std::string serving = board.output().substr(0, board.output().find('\n'));
  std::string port = serving.substr(serving.rfind(':') + 1);  // "... on 127.0.0.1:PORT"

  child::Options host = tool(BRINEHOST_EXE, {"-dev", "sample.hex", "one"}, folder);
  host.arguments[0] = "brinehost";
  host.environment = {{"LD_LIBRARY_PATH", USBIP_DRIVER_DIR},
                      {"MPUSBAPI_SERVER", "127.0.0.1:" + port},
                      {"LC_ALL", "C.UTF-8"}};
  child::ChildProcess brinehost(host);
  // The second run has found nothing new; the rebuild that follows is owed to the third,
  // which begins only after the second run's exchanges and the board's time away.
  ASSERT_TRUE(board.waitForOutput("[board] no download owed\n", 20s)) << board.output();
  ASSERT_EQ(child::run(make).status, 0);
  EXPECT_EQ(board.waitForExit(30s), 0) << board.output() << board.errors();
  EXPECT_EQ(brinehost.waitForExit(10s), 0) << brinehost.output() << brinehost.errors();
  std::string log = board.output();
  // The first run owes the download, the second finds it done, and the third owes it again because
  // sample.hex was rebuilt.
  EXPECT_EQ(pendingFlags(log), "101") << log;
  // Each text is searched from the start of the log, so this proves presence, not order.
  for (const char* line :
       {"[board] run 1 of 3\n", "[board] run 3 of 3\n", "all 304 bytes of the program checked",
        "[board] REQ_END\n", "brine-board: demonstration complete\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("step failed"), std::string::npos) << log;
  // After a failure the folder stays, with the sample.hex that was used.
  if (!HasFailure()) fs::remove_all(folder);
}

}  // namespace
