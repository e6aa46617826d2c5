/*
 * Runs the host program as a child process against a virtual board served from the test's own
 * process. SetUp makes the folder and starts the server before a test calls startHost, which needs
 * both for the child's working directory and environment. From then on send and reply act as the
 * board through board_, while the waits and captured output go through host_ and need a started
 * host. endRun ends a run and checks that it left nothing over; TearDown stops what still runs.
 */
#include "tests/e2e/host_harness.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace e2e {

vboard::DeviceIdentity otherDevice(uint16_t vendorId, uint16_t productId, std::string product) {
  vboard::DeviceIdentity identity;
  identity.vendorId = vendorId;
  identity.productId = productId;
  identity.product = std::move(product);
  return identity;
}

void HostTest::SetUp() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps runs of the suite that share a machine out of each other's way.
  std::string name = std::string("e2e_") + std::to_string(getpid()) + "_" +
                     test->test_suite_name() + "_" + test->name();
  // A slash would split the name into nested folders; Rows/Hostile becomes Rows_Hostile.
  std::replace(name.begin(), name.end(), '/', '_');  // parameterised tests
  workDir_ = std::filesystem::path(testing::TempDir()) / name;
  // A failed test leaves its folder, and a process id can come round again.
  std::filesystem::remove_all(workDir_);
  std::filesystem::create_directories(workDir_);
  // Each turn overwrites board_, so the last device is the board; deviceList() must name at least
  // one.
  for (vboard::DeviceIdentity& identity : deviceList()) board_ = &server_.addDevice(identity);
  // Port 0 lets the system choose a free port, which startHost then asks the server for.
  ASSERT_TRUE(server_.start("127.0.0.1", 0));
}

void HostTest::TearDown() {
  host_.reset();  // kills a host that is still running
  server_.stop();
  // A failed test's folder stays for a look at what the host left there.
  std::error_code ignored;
  // The error_code form does not throw, so a folder that cannot be removed does not fail the test.
  if (!HasFailure()) std::filesystem::remove_all(workDir_, ignored);
}

// Leaves board_ as it is: a device added here is not the one that send and reply use.
vboard::Device& HostTest::addDevice(vboard::DeviceIdentity identity) {
  return server_.addDevice(std::move(identity));
}

void HostTest::startHost(std::vector<std::string> words) {
  HostOptions options;
  options.words = std::move(words);
  startHost(options);
}

void HostTest::startHost(const HostOptions& options) {
  child::Options run;
  run.program = BRINEHOST_EXE;
  // The first argument is the name the host sees itself called by, independent of the path that is
  // run.
  run.arguments = {options.programName};
  run.arguments.insert(run.arguments.end(), options.words.begin(), options.words.end());
  run.environment = {{"LD_LIBRARY_PATH", USBIP_DRIVER_DIR},
                     {"MPUSBAPI_SERVER", "127.0.0.1:" + std::to_string(server_.port())},
                     {"LC_ALL", "C.UTF-8"}};
  // A setting of the test's own takes the place of the default.
  std::erase_if(run.environment, [&](const auto& setting) {
    return std::any_of(options.environment.begin(), options.environment.end(),
                       [&](const auto& own) { return own.first == setting.first; });
  });
  // The defaults of the same names are gone by now, so no name stands twice.
  run.environment.insert(run.environment.end(), options.environment.begin(),
                         options.environment.end());
  run.workingDirectory = workDir_.string();
  run.standardInput = options.standardInput;
  run.inputDescriptor = options.inputDescriptor;
  run.controllingTerminal = options.controllingTerminal;
  run.errorDescriptor = options.errorDescriptor;
  run.separateErrors = options.separateErrors;
  host_ = std::make_unique<child::ChildProcess>(run);
}

std::optional<int> HostTest::waitForExit(milliseconds timeout) {
  return host_->waitForExit(timeout);
}

bool HostTest::waitForOutput(const std::string& text, milliseconds timeout) {
  return host_->waitForOutput(text, timeout);
}

std::string HostTest::output() {
  return host_->output();
}

bool HostTest::waitForErrors(const std::string& text, milliseconds timeout) {
  return host_->waitForErrors(text, timeout);
}

std::string HostTest::errors() {
  return host_->errors();
}

std::filesystem::path HostTest::writeFile(const std::string& name, const std::string& content) {
  std::filesystem::path path = workDir_ / name;
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the path is returned. A folder within the name must exist already.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

void HostTest::send(const RequestPacket& packet) {
  // The plus prints the request code as a number, not as a character. A failure here returns only
  // from send; the calling test goes on unless it checks.
  ASSERT_TRUE(board_->sendRequest(packet)) << "the host did not read request " << +packet.bytes[0];
}

void HostTest::expectServed() {
  ASSERT_TRUE(board_->waitForPendingRead(1)) << output();
}

void HostTest::endRun() {
  send(board_requests::request(REQ_END));
  EXPECT_EQ(waitForExit(), 0) << output();
  // Looked at after the exit, when no late reply can still come.
  EXPECT_EQ(board_->unreadBytes(1), 0u) << "a reply nobody asked for";
}

void HostTest::runDemonstration(std::vector<std::pair<std::string, std::string>> environment,
                                bool separateErrors) {
  child::Options make;
  make.program = BRINE_SAMPLE_HEX_EXE;
  // The generator is given the full path, as no working directory is set for it; the host runs in
  // workDir_ and takes the bare name.
  make.arguments = {"brine-sample-hex", (workDir_ / "sample.hex").string()};
  ASSERT_EQ(child::run(make).status, 0);
  HostOptions options;
  options.words = {"sample.hex", "hello", "world"};
  options.environment = std::move(environment);
  options.separateErrors = separateErrors;
  startHost(options);
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  vboard::FirmwareRun run{*board_, log, vboard::DEFAULT_WAIT, {}, false};
  // The steps bring the host to its end themselves, so only the exit is awaited afterwards.
  EXPECT_TRUE(vboard::runFirmware(run, vboard::DEMO_STEPS));
  std::fclose(log);
  ASSERT_EQ(waitForExit(), 0) << output();
}

// A missing reply fails the test but does not stop it, and gives empty bytes; callers check the
// size before they index.
vboard::Bytes HostTest::reply(size_t n) {
  std::optional<vboard::Bytes> bytes = board_->readReply(n);
  EXPECT_TRUE(bytes) << "no reply of " << n << " bytes";
  return bytes.value_or(vboard::Bytes{});
}

}  // namespace e2e
