// Who sees what on standard error: the setting of BRINEHOST_VERBOSE against a terminal.
#include "common/narration.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NarrationAudience, SettingsOfTheVariable) {
  const std::vector<std::pair<const char*, Verbosity>> cases = {
      {nullptr, Verbosity::Hints}, {"", Verbosity::Hints},     {"0", Verbosity::Quiet},
      {"1", Verbosity::Events},    {"2", Verbosity::Requests}, {"9", Verbosity::Requests},
      {"yes", Verbosity::Hints},   {"-1", Verbosity::Hints},   {"1x", Verbosity::Hints},
      {"00", Verbosity::Quiet},
  };
  for (const auto& [setting, expected] : cases) {
    EXPECT_EQ(verbosityOf(setting), expected) << (setting != nullptr ? setting : "unset");
  }
}

struct Audience {
  Verbosity verbosity;
  bool terminal;
  bool warningShown;
  bool eventShown;
  bool statusShown;
};

// Warnings go wherever standard error goes unless the variable is 0, the status line only
// to a terminal; the narrative goes wherever standard error goes once it is asked for.
TEST(NarrationAudience, WarningsEventsAndTheStatusLineByVerbosityAndTerminal) {
  const std::vector<Audience> cases = {
      {Verbosity::Hints, false, true, false, false}, {Verbosity::Hints, true, true, false, true},
      {Verbosity::Quiet, true, false, false, false}, {Verbosity::Quiet, false, false, false, false},
      {Verbosity::Events, false, true, true, false}, {Verbosity::Events, true, true, true, true},
  };
  for (const Audience& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.verbosity)) + (c.terminal ? " terminal" : ""));
    verbosity = c.verbosity;
    errorIsTerminal = c.terminal;
    testing::internal::CaptureStderr();
    warn("warning %d", 1);
    narrate(Verbosity::Events, "event %s", "e");
    narrate(Verbosity::Requests, "request");
    showStatusLine("waiting %d s", 2);
    clearStatusLine();
    std::string told = testing::internal::GetCapturedStderr();
    std::string expected = (c.warningShown ? "brinehost: warning 1\n" : std::string()) +
                           (c.eventShown ? "brinehost: event e\n" : "") +
                           (c.statusShown ? "waiting 2 s\r           \r" : "");
    EXPECT_EQ(told, expected);
  }
  verbosity = Verbosity::Hints;
  errorIsTerminal = false;
}

// A line of the narrative first erases a status line that is shown, so that the two
// never run into each other.
TEST(NarrationAudience, ANarratedLineTakesThePlaceOfTheStatusLine) {
  verbosity = Verbosity::Events;
  errorIsTerminal = true;
  testing::internal::CaptureStderr();
  showStatusLine("abc");
  showStatusLine("abcd");
  narrate(Verbosity::Events, "found");
  clearStatusLine();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "abc\r   \rabcd\r    \rbrinehost: found\n");
  verbosity = Verbosity::Hints;
  errorIsTerminal = false;
}

}  // namespace
