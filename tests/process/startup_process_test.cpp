// The real executable, started as a child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "startup/command_line.h"
#include "tests/support/child_process.h"

namespace {

const std::string LIBRARY_MISSING = "The driver library mpusbapi cannot be loaded.\n";
const std::string ENTRY_POINT_MISSING =
    "An entry point of the driver library mpusbapi is missing; check the library.\n";

child::Options brinehost(std::vector<std::string> words) {
  child::Options options;
  options.program = BRINEHOST_EXE;
  options.arguments = std::move(words);
  // An empty folder first, so that no installed driver library is found.
  options.environment = {{"LD_LIBRARY_PATH", "/nonexistent"}, {"LC_ALL", "C"}};
  return options;
}

TEST(Startup, OwnNameAlonePrintsUsageAndEndsWithMinusOne) {
  child::Result result = child::run(brinehost({"brinehost"}));
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 255);
  EXPECT_EQ(result.output, USAGE_TEXT);
}

TEST(Startup, DevAloneEndsWithMinusOneAndPrintsNothing) {
  child::Result result = child::run(brinehost({"brinehost", "-dev"}));
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 255);
  EXPECT_EQ(result.output, "");
}

TEST(Startup, TooLongHexBaseNameIsRefusedWithUsage) {
  child::Result result = child::run(brinehost({"brinehost", std::string(64, 'x') + ".hex"}));
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 255);
  EXPECT_EQ(result.output, USAGE_TEXT);
}

TEST(Startup, MissingDriverLibraryPrintsItsMessage) {
  child::Result result = child::run(brinehost({"brinehost", "blink.hex"}));
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 255);
  EXPECT_EQ(result.output, LIBRARY_MISSING);
}

TEST(Startup, HexNameStartLoadsTheLibraryToo) {
  // A copy named like the hex file needs no word on its command line.
  auto copy = std::filesystem::path(testing::TempDir()) / "blink";
  std::filesystem::copy_file(BRINEHOST_EXE, copy,
                             std::filesystem::copy_options::overwrite_existing);
  child::Options options = brinehost({copy.string()});
  options.program = copy.string();
  child::Result result = child::run(options);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 255);
  EXPECT_EQ(result.output, LIBRARY_MISSING);
}

TEST(Startup, LibraryLackingAnEntryPointPrintsTheSecondMessage) {
  child::Options options = brinehost({"brinehost", "blink.hex"});
  options.environment = {{"LD_LIBRARY_PATH", INCOMPLETE_DRIVER_DIR}, {"LC_ALL", "C.UTF-8"}};
  child::Result result = child::run(options);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 255);
  EXPECT_EQ(result.output, ENTRY_POINT_MISSING);
}

TEST(Startup, DriverLibraryIsFoundBesideTheExecutableAndInItsLib) {
  // An installed layout without any library path variable: bin/brinehost with the library
  // in bin/ or in lib/. The library lacks an entry point, so finding it shows as message 2.
  namespace fs = std::filesystem;
  for (const char* libraryFolder : {"bin", "lib"}) {
    SCOPED_TRACE(libraryFolder);
    fs::path root = fs::path(testing::TempDir()) / (std::string("installed-") + libraryFolder);
    fs::create_directories(root / "bin");
    fs::create_directories(root / libraryFolder);
    fs::copy_file(BRINEHOST_EXE, root / "bin" / "brinehost", fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(INCOMPLETE_DRIVER_DIR) / "libmpusbapi.so",
                  root / libraryFolder / "libmpusbapi.so", fs::copy_options::overwrite_existing);
    child::Options options = brinehost({(root / "bin" / "brinehost").string(), "blink.hex"});
    options.program = options.arguments[0];
    options.environment = {{"LC_ALL", "C.UTF-8"}};
    options.unsetEnvironment = {"LD_LIBRARY_PATH"};
    child::Result result = child::run(options);
    ASSERT_TRUE(result.status);
    EXPECT_EQ(*result.status, 255);
    EXPECT_EQ(result.output, ENTRY_POINT_MISSING);
  }
}

// Japanese locales of each encoding, made for the tests in a folder of their own.
class Locales : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::path(testing::TempDir()) / ("locales_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    for (const auto& [name, charmap] :
         {std::pair{"ja_JP.UTF-8", "UTF-8"}, std::pair{"ja_JP.EUC-JP", "EUC-JP"},
          std::pair{"ja_JP.SJIS", "SHIFT_JIS"}}) {
      child::Options make;
      make.program = "/usr/bin/localedef";
      // Shift_JIS is no superset of ASCII, which localedef warns of and -c lets pass.
      make.arguments = {"localedef", "-c", "-i", "ja_JP", "-f", charmap, (folder_ / name).string()};
      child::run(make, std::chrono::seconds(60));
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
  static std::filesystem::path folder_;
};
std::filesystem::path Locales::folder_;

struct LocaleCase {
  std::vector<std::pair<std::string, std::string>> environment;
  std::string message;
};

TEST_F(Locales, MessagesAreJapaneseInAJapaneseLocalesEncodingAndEnglishElsewhere) {
  for (const char* name : {"ja_JP.UTF-8", "ja_JP.EUC-JP", "ja_JP.SJIS"}) {
    ASSERT_TRUE(std::filesystem::exists(folder_ / name)) << "localedef made no " << name;
  }
  const std::string japaneseUtf8 = "[mpusbapi.dll]がロード出来ません\n";
  const std::string eucJp =
      "[mpusbapi.dll]\xa4\xac\xa5\xed\xa1\xbc\xa5\xc9\xbd\xd0\xcd\xe8\xa4\xde\xa4\xbb\xa4\xf3\n";
  const std::string shiftJis =
      "[mpusbapi.dll]\x82\xaa\x83\x8d\x81\x5b\x83\x68\x8f\x6f\x97\x88\x82\xdc\x82\xb9\x82\xf1\n";
  const std::vector<LocaleCase> cases = {
      {{{"LC_ALL", "C"}}, LIBRARY_MISSING},
      {{{"LC_ALL", "POSIX"}}, LIBRARY_MISSING},
      {{{"LC_ALL", "C.UTF-8"}}, LIBRARY_MISSING},
      {{}, LIBRARY_MISSING},
      {{{"LC_ALL", "ja_JP.UTF-8"}}, japaneseUtf8},
      {{{"LC_ALL", "ja_JP.EUC-JP"}}, eucJp},
      {{{"LC_ALL", "ja_JP.SJIS"}}, shiftJis},
      {{{"LANG", "ja_JP.UTF-8"}}, japaneseUtf8},
      {{{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, japaneseUtf8},
      // Japanese messages that the characters of the locale cannot show are English.
      {{{"LANG", "C"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, LIBRARY_MISSING},
      // A locale that the system lacks is "C".
      {{{"LC_ALL", "ja_JP.ISO-2022-JP"}}, LIBRARY_MISSING},
  };
  for (const LocaleCase& c : cases) {
    std::string trace;
    for (const auto& [key, value] : c.environment) trace += key + "=" + value + " ";
    SCOPED_TRACE(trace);
    child::Options options = brinehost({"brinehost", "blink.hex"});
    options.environment = {{"LD_LIBRARY_PATH", "/nonexistent"}, {"LOCPATH", folder_.string()}};
    options.environment.insert(options.environment.end(), c.environment.begin(),
                               c.environment.end());
    options.unsetEnvironment = {"LC_ALL", "LANG", "LC_MESSAGES", "LC_CTYPE", "LANGUAGE"};
    child::Result result = child::run(options);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.output, c.message);
  }
}

struct InformationCase {
  std::vector<std::string> words;
  const char* driverFolder;  // LD_LIBRARY_PATH
  int status;
  std::string outputStart;  // the output begins with this
  std::string outputHolds;  // and holds this
};

const std::string HELP_START = "brinehost serves a PIC32 board on USB";
const std::string VERSION_START = "brinehost 1.01\ndriver library: ";

// Only the own name with one single word asks; every other command line keeps the
// meaning it had, here a hex file name that goes on to the driver library.
TEST(Startup, HelpAndVersionAreAskedForByOneWordAlone) {
  const std::vector<InformationCase> cases = {
      {{"brinehost", "--help"}, "/nonexistent", 0, HELP_START, "\nEnvironment:\n"},
      {{"brinehost", "-h"}, "/nonexistent", 0, HELP_START, "BRINEHOST_VERBOSE"},
      {{"/opt/tools/brinehost.exe", "--help"}, "/nonexistent", 0, HELP_START, "MPUSBAPI_DEVICE"},
      {{"brinehost", "--version"},
       "/nonexistent",
       0,
       VERSION_START + "cannot be loaded: ",
       "libmpusbapi.so"},
      {{"brinehost", "-V"},
       INCOMPLETE_DRIVER_DIR,
       0,
       VERSION_START + INCOMPLETE_DRIVER_DIR + "/libmpusbapi.so\n",
       "lacks an entry point"},
#ifdef USBIP_DRIVER_DIR
      {{"brinehost", "--version"},
       USBIP_DRIVER_DIR,
       0,
       VERSION_START + USBIP_DRIVER_DIR + "/libmpusbapi.so\n_MPUSBGetDLLVersion: 0x01000000\n",
       ""},
#endif
      {{"brinehost", "--help", "one"}, "/nonexistent", 255, LIBRARY_MISSING, ""},
      {{"brinehost", "-dev", "--help"}, "/nonexistent", 255, LIBRARY_MISSING, ""},
      {{"brinehost", "--HELP"}, "/nonexistent", 255, LIBRARY_MISSING, ""},
      {{"brinehost", "-v"}, "/nonexistent", 255, LIBRARY_MISSING, ""},
      {{"BRINEHOST", "--version"}, "/nonexistent", 255, LIBRARY_MISSING, ""},
  };
  for (const InformationCase& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    child::Options options = brinehost(c.words);
    options.environment = {{"LD_LIBRARY_PATH", c.driverFolder}, {"LC_ALL", "C"}};
    options.separateErrors = true;
    child::ChildProcess process(options);
    ASSERT_EQ(process.waitForExit(std::chrono::seconds(20)), c.status);
    std::string output = process.output();
    EXPECT_EQ(output.substr(0, c.outputStart.size()), c.outputStart) << output;
    EXPECT_NE(output.find(c.outputHolds), std::string::npos) << output;
    EXPECT_EQ(process.errors(), "");
  }
}

// MPUSBAPI_LIBRARY picks the driver: the build tree's two beside the executable, or a file;
// --version names what it loaded, and a library that cannot be loaded is named as the
// mistake it is, with the driver's usual message on standard output.
TEST(DriverChoice, MpusbapiLibraryNamesTheLibraryToLoad) {
  namespace fs = std::filesystem;
  const std::string build = fs::path(BRINEHOST_EXE).parent_path().string();
  const std::string incomplete = std::string(INCOMPLETE_DRIVER_DIR) + "/libmpusbapi.so";
  struct Row {
    std::string choice;
    int status;
    std::string versionLine;  // the second line of --version
    std::string errorPart;    // of standard error, "" for nothing
  };
  const std::vector<Row> rows = {
      {"usbip", 0, "driver library: " + build + "/drivers/usbip/libmpusbapi.so", ""},
#ifdef __linux__
      {"libusb", 0, "driver library: " + build + "/drivers/libusb/libmpusbapi.so", ""},
#endif
      {incomplete, 0, "driver library: " + incomplete, ""},
      {"/nowhere/libmpusbapi.so", 0, "driver library: cannot be loaded: /nowhere/libmpusbapi.so",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.choice);
    child::Options options = brinehost({"brinehost", "--version"});
    options.environment.emplace_back("MPUSBAPI_LIBRARY", row.choice);
    child::Result result = child::run(options);
    ASSERT_EQ(result.status, row.status);
    size_t second = result.output.find('\n') + 1;
    EXPECT_EQ(result.output.substr(second, row.versionLine.size()), row.versionLine)
        << result.output;
  }
  // A run that cannot load the chosen library: the usual message and status, and the
  // mistake named on standard error, whatever it is.
  for (const char* choice : {"/nowhere/libmpusbapi.so", "mpusbapi"}) {
    SCOPED_TRACE(choice);
    child::Options options = brinehost({"brinehost", "blink.hex"});
    options.environment.emplace_back("MPUSBAPI_LIBRARY", choice);
    options.separateErrors = true;
    child::ChildProcess process(options);
    ASSERT_EQ(process.waitForExit(std::chrono::seconds(20)), 255);
    EXPECT_EQ(process.output(), LIBRARY_MISSING);
    std::string said = std::string("brinehost: MPUSBAPI_LIBRARY=") + choice + " cannot be loaded: ";
    EXPECT_EQ(process.errors().substr(0, said.size()), said) << process.errors();
    EXPECT_NE(process.errors().find("(give libusb, usbip or the library's path)"),
              std::string::npos);
  }
}

#ifdef __linux__
// Without /dev/bus/usb the libusb driver has no bus to look on, which waiting does not mend.
TEST(DriverChoice, TheLibusbDriverWithoutBusesSaysSo) {
  if (std::filesystem::exists("/dev/bus/usb")) GTEST_SKIP() << "this machine has USB buses";
  child::Options options = brinehost({"brinehost", "blink.hex"});
  options.environment.emplace_back("MPUSBAPI_LIBRARY", "libusb");
  options.environment.emplace_back("BRINEHOST_WAIT", "0");
  options.separateErrors = true;
  child::ChildProcess process(options);
  ASSERT_EQ(process.waitForExit(std::chrono::seconds(20)), 3);
  const std::string reason =
      "no USB buses: libusb sees no USB device, not even a hub (is /dev/bus/usb there? a "
      "container needs the host's)";
  EXPECT_EQ(process.errors(), "brinehost: no board can be found: " + reason +
                                  "\nbrinehost: no board ffe0:3b5c within BRINEHOST_WAIT=0 s "
                                  "through the libusb driver: " +
                                  reason + "\n");
  EXPECT_EQ(process.output(), "");
}
#endif

std::string readmeText() {
  std::ifstream readme(std::string(SOURCE_DIR) + "/README.md");
  return std::string((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
}

TEST(Readme, ShowsTheUsageAsTheProgramPrintsIt) {
  EXPECT_NE(readmeText().find(USAGE_TEXT), std::string::npos);
}

TEST(Readme, ShowsTheHelpAsTheProgramPrintsIt) {
  child::Result help = child::run(brinehost({"brinehost", "--help"}));
  ASSERT_EQ(help.status, 0);
  EXPECT_NE(readmeText().find(help.output), std::string::npos) << help.output;
}

}  // namespace
