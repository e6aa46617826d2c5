// Runs inside a guest whose kernel imports virtual boards through vhci-hcd (`usbip
// attach`), so that brinehost with the libusb driver goes through usbfs and the kernel's
// own USB stack. Prints one line per scenario, "PASS name: figures" or "FAIL name: why".
//
//   kernel-scenarios FOLDER test|bench
//
// FOLDER holds brinehost, brine-sample-hex and the two driver folders libusb/ and usbip/.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/board_requests.h"
#include "common/protocol.h"
#include "common/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/hex_records.h"
#include "vboard/firmware.h"
#include "vboard/virtual_board.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t BASE = 0x9D000000;
constexpr size_t IMAGE_SIZE = 0x100000;
constexpr size_t PAGES = IMAGE_SIZE / 4096;
// 256 pages of 65 packets, then the empty block's one.
constexpr size_t DOWNLOAD_BYTES = PAGES * 65 * 64 + 64;
// Under TCG a guest runs many times slower than the machine: waits allow for it.
constexpr auto DOWNLOAD_WAIT = 300s;
constexpr auto STEP_WAIT = 60s;
const char* const WORK = "/tmp/work";
// kernel-scenarios --as-nobody PROGRAM ARGS... runs the program as the user nobody.
const char* const AS_NOBODY = "--as-nobody";
constexpr uid_t NOBODY = 65534;
constexpr uint16_t USBIPD_PORT = 3241;
const char* const SANITIZER_LOG = "log_path=/tmp/work/sanitizer";

std::string folder;
int failures = 0;

void report(const std::string& name, bool passed, const std::string& detail) {
  std::printf("%s %s: %s\n", passed ? "PASS" : "FAIL", name.c_str(), detail.c_str());
  std::fflush(stdout);
  if (passed) return;
  ++failures;
  // What the kernel saw, for the console log.
  std::system("dmesg | tail -n 15; usbip port; ls -lR /dev/bus/usb");
}

bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool attach(uint16_t port, const std::string& busid) {
  return shell("usbip --tcp-port " + std::to_string(port) + " attach -r 127.0.0.1 -b " + busid);
}

// Detaches every port that vhci-hcd has in use.
void detachAll() {
  std::ifstream status("/sys/devices/platform/vhci_hcd.0/status");
  std::string line;
  std::getline(status, line);
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string hub, port, state;
    fields >> hub >> port >> state;
    if (state == "006") shell("usbip detach -p " + std::to_string(std::stoi(port)));
  }
}

// The host's processor time so far, user and system of all its threads, in milliseconds.
double processorMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t afterName = text.rfind(')');
  if (afterName == std::string::npos) return 0;
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  double ticks = 0;
  for (int k = 1; k <= 13 && fields >> field; ++k) {
    if (k >= 12) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t openDescriptors(pid_t pid) {
  size_t count = 0;
  DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return 0;
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  return count - 2;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

bool downloadIsWhole(const vboard::Bytes& wire, const hex_records::Bytes& image) {
  if (wire.size() != DOWNLOAD_BYTES) return false;
  for (size_t page = 0; page < PAGES; ++page) {
    const uint8_t* header = wire.data() + page * 65 * 64;
    if (getLe32(header) != BASE + page * 4096 || getLe32(header + 4) != 4096) return false;
    if (!std::equal(header + 8, header + 64, image.begin() + static_cast<long>(page * 4096)) ||
        !std::equal(header + 64, header + 64 + 4040,
                    image.begin() + static_cast<long>(page * 4096 + 56))) {
      return false;
    }
  }
  const uint8_t* last = wire.data() + PAGES * 65 * 64;
  return getLe32(last) == 0 && getLe32(last + 4) == 0;
}

RequestPacket downloadRequest() {
  return board_requests::downloadRequest(BASE, "image.hex");
}

enum class Driver { libusb, usbip };

// brinehost in the work folder with one of the drivers; the USB/IP one reaches `server`.
std::unique_ptr<child::ChildProcess> startHost(Driver driver, std::vector<std::string> arguments,
                                               uint16_t server = 0, bool asNobody = false,
                                               const std::string& trace = "") {
  child::Options options;
  options.program = folder + "/brinehost";
  options.arguments = std::move(arguments);
  options.arguments.insert(options.arguments.begin(), "brinehost");
  if (asNobody) {
    options.arguments.insert(options.arguments.begin(), {"kernel-scenarios", AS_NOBODY});
    options.arguments[2] = options.program;
    options.program = "/proc/self/exe";
  }
  options.workingDirectory = WORK;
  options.environment = {
      {"LD_LIBRARY_PATH", folder + (driver == Driver::libusb ? "/libusb" : "/usbip")},
      {"MPUSBAPI_SERVER", "127.0.0.1:" + std::to_string(server)},
      {"MPUSBAPI_STATS", "1"},
      // In a sanitizer build the host's reports go to files, which main looks for.
      {"TSAN_OPTIONS", SANITIZER_LOG},
      {"ASAN_OPTIONS", SANITIZER_LOG},
      {"UBSAN_OPTIONS", SANITIZER_LOG}};
  if (!trace.empty()) options.environment.emplace_back("MPUSBAPI_TRACE", trace);
  return std::make_unique<child::ChildProcess>(options);
}

struct Download {
  bool whole = false;
  double ms = 0;
  double cpuMs = 0;
  int inFlight = -1;          // the libusb driver's deepest write queue, from MPUSBAPI_STATS
  double fullFrameShare = 0;  // on a paced board: frames that carried all 19 packets
};

// The deepest write queue that the libusb driver told of at its end; -1 when it did not.
int mostInFlight(const std::string& output) {
  const std::string said = "at most ";
  size_t at = output.rfind(said);
  return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + said.size());
}

// One full image, from the board's request to the empty block, checked byte for byte.
Download downloadOnce(vboard::Device& board, pid_t host, const hex_records::Bytes& image) {
  Download result;
  double cpuBefore = processorMs(host);
  auto start = Clock::now();
  bool asked = board.sendRequest(downloadRequest(), STEP_WAIT);
  std::optional<vboard::Bytes> wire = board.takeBulk(DOWNLOAD_BYTES, DOWNLOAD_WAIT);
  result.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  result.cpuMs = processorMs(host) - cpuBefore;
  result.whole = asked && wire && downloadIsWhole(*wire, image);
  return result;
}

// The board and host that most scenarios need: one board served on a free port.
struct Rig {
  vboard::VirtualBoard server;
  vboard::Device& board = server.addDevice();
  bool started = server.start("127.0.0.1", 0);
};

std::string figures(const Download& d) {
  char text[160];
  std::snprintf(text, sizeof text, "%.0f ms, host CPU %.0f ms per MiB", d.ms, d.cpuMs);
  return text;
}

// The host's last words, for a failure's report.
std::string tail(child::ChildProcess& host) {
  std::string text = host.output();
  if (text.size() > 300) text = text.substr(text.size() - 300);
  std::replace(text.begin(), text.end(), '\n', '|');
  return text;
}

// The guest has no tshark: a trace goes out on the console, and kernel-test.sh reads it.
void printTrace(const std::string& name, const std::string& file) {
  std::printf("TRACE BEGIN %s\n", name.c_str());
  std::fflush(stdout);
  std::system(("base64 " + file).c_str());
  std::printf("TRACE END\n");
  std::fflush(stdout);
}

void demonstration() {
  Rig rig;
  std::string sample = folder + "/brine-sample-hex " + WORK + "/sample.hex";
  if (!rig.started || std::system(sample.c_str()) != 0) {
    return report("demonstration", false, "set-up");
  }
  std::string trace = std::string(WORK) + "/demonstration.pcap";
  auto host = startHost(Driver::libusb, {"sample.hex", "hello", "world"}, 0, false, trace);
  bool attached = attach(rig.server.port(), rig.board.busid());
  vboard::FirmwareRun run{rig.board, stdout, STEP_WAIT, {}, false};
  bool done = attached && vboard::runFirmware(run, vboard::DEMO_STEPS);
  std::optional<int> status = host->waitForExit(STEP_WAIT);
  detachAll();
  if (status) printTrace("demonstration", trace);
  report("demonstration", done && status == 0,
         "firmware " + std::string(done ? "done" : "failed") + ", host status " +
             (status ? std::to_string(*status) : "none") + (done ? "" : " " + tail(*host)));
}

Download fullImage(Driver driver, const hex_records::Bytes& image, const std::string& name,
                   bool paced = false) {
  Rig rig;
  if (paced) rig.board.setPace(vboard::Pace::FullSpeed);
  auto host = startHost(driver, {"image.hex"}, rig.server.port());
  bool ready = rig.started &&
               (driver == Driver::usbip || attach(rig.server.port(), rig.board.busid())) &&
               rig.board.waitForPendingRead(1, STEP_WAIT);
  Download d = ready ? downloadOnce(rig.board, host->pid(), image) : Download{};
  rig.board.sendRequest(board_requests::request(REQ_END), 5s);
  std::optional<int> status = host->waitForExit(STEP_WAIT);
  d.inFlight = mostInFlight(host->output());
  vboard::PaceCounts bus = rig.board.paceCounts();
  if (bus.busyFrames != 0) d.fullFrameShare = static_cast<double>(bus.fullFrames) / bus.busyFrames;
  if (driver == Driver::libusb) detachAll();
  if (!name.empty()) {
    report(name, d.whole && status == 0, figures(d) + (d.whole ? "" : " " + tail(*host)));
  }
  return d;
}

// True once the host has loaded the libusb driver, so that it scans before any board is
// attached.
bool driverLoaded(pid_t host) {
  for (auto until = Clock::now() + STEP_WAIT; Clock::now() < until;) {
    std::ifstream maps("/proc/" + std::to_string(host) + "/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), {});
    if (text.find("libusb-1.0") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);  // polling the host's state, not ordering events
  }
  return false;
}

// Attaches the board and waits until the host has opened it and reads its requests.
bool attachAndWaitForHost(Rig& rig, unsigned imports) {
  return attach(rig.server.port(), rig.board.busid()) &&
         rig.board.waitForImports(imports, STEP_WAIT) && rig.board.waitForPendingRead(1, STEP_WAIT);
}

// A lost board mid-download: without -dev the host ends; with it, the host finds the
// board again and a whole image arrives.
void detachMidDownload(bool devMode, const hex_records::Bytes& image) {
  std::string name = std::string("detach mid-download") + (devMode ? " with -dev" : "");
  Rig rig;
  auto host = startHost(Driver::libusb, devMode ? std::vector<std::string>{"-dev", "image.hex"}
                                                : std::vector<std::string>{"image.hex"});
  bool started = rig.started && attachAndWaitForHost(rig, 1) &&
                 rig.board.sendRequest(downloadRequest(), STEP_WAIT) &&
                 rig.board.takeBulk(64 * 1024, DOWNLOAD_WAIT).has_value();
  detachAll();
  if (!devMode) {
    std::optional<int> status = host->waitForExit(STEP_WAIT);
    return report(name, started && status.has_value(),
                  status ? "the host ended with status " + std::to_string(*status)
                         : "the host did not end " + tail(*host));
  }
  bool back = started && rig.board.waitForRelease(STEP_WAIT) && attachAndWaitForHost(rig, 2);
  // What the old connection left behind is not part of the new download.
  if (back && rig.board.unreadBytes(2) != 0) rig.board.takeBulk(rig.board.unreadBytes(2), 1s);
  Download d = back ? downloadOnce(rig.board, host->pid(), image) : Download{};
  host->kill();
  detachAll();
  report(name, d.whole, back ? figures(d) : "the board was not found again " + tail(*host));
}

// A board attached after the host started scanning is found.
void attachedLater(const std::string& name) {
  Rig rig;
  auto host = startHost(Driver::libusb, {"-dev", "image.hex"});
  bool loaded = rig.started && driverLoaded(host->pid());
  auto start = Clock::now();
  bool found = loaded && attachAndWaitForHost(rig, 1);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  host->kill();
  detachAll();
  report(name, found,
         found ? "found " + std::to_string(static_cast<int>(ms)) + " ms after attach"
               : "not found " + tail(*host));
}

void attachedLaterWithUdevd() {
  if (!shell("/lib/systemd/systemd-udevd --daemon")) {
    return report("attached later, with systemd-udevd", false, "systemd-udevd did not start");
  }
  attachedLater("attached later, with systemd-udevd");
  shell("udevadm control --exit");
}

// 100 unplugs and replugs in -dev: each one found again, no descriptor and no memory lost.
void replugCycles() {
  constexpr unsigned CYCLES = 100;
  // The counts once the heap has settled: over 400 cycles the resident size grew by about
  // 190 KiB in the first 50 (the allocator's arenas filling) and by 76 KiB in the 350 after.
  constexpr unsigned SETTLED = 25;
  Rig rig;
  // One malloc arena for all the host's threads: which thread first allocates in a new
  // arena depends on scheduling, and a fresh arena's pages (2 MiB seen on two cores) would
  // look like growth. A leak still grows the one arena.
  setenv("MALLOC_ARENA_MAX", "1", 1);
  auto host = startHost(Driver::libusb, {"-dev", "image.hex"});
  unsetenv("MALLOC_ARENA_MAX");
  size_t fdsSettled = 0;
  long kibSettled = 0;
  unsigned cycle = 0;
  for (; rig.started && cycle < CYCLES; ++cycle) {
    if (!attachAndWaitForHost(rig, cycle + 1)) break;
    if (cycle + 1 == SETTLED) {
      fdsSettled = openDescriptors(host->pid());
      kibSettled = residentKiB(host->pid());
    }
    detachAll();
    if (!rig.board.waitForRelease(STEP_WAIT)) break;
  }
  size_t fds = openDescriptors(host->pid());
  long kib = residentKiB(host->pid());
  host->kill();
  detachAll();
  char text[200];
  std::snprintf(
      text, sizeof text,
      "%u cycles; descriptors %zu after %u, %zu after all; resident %ld KiB, then %ld KiB", cycle,
      fdsSettled, SETTLED, fds, kibSettled, kib);
  report("100 detach/attach cycles with -dev",
         cycle == CYCLES && fds <= fdsSettled && kib <= kibSettled + 256, text);
}

// A board the user may not open: one line that names the board and the udev rule, once.
void permissionMessage() {
  Rig rig;
  bool attached = rig.started && attach(rig.server.port(), rig.board.busid());
  auto host = startHost(Driver::libusb, {"-dev", "image.hex"}, 0, true);
  bool told = attached && host->waitForOutput("60-brinehost.rules", STEP_WAIT);
  // A few seconds of further scans must not repeat it.
  host->waitForOutput("never printed", 3s);
  host->kill();
  detachAll();
  std::string output = host->output();
  size_t lines = 0;
  for (size_t at = output.find("permission denied"); at != std::string::npos;
       at = output.find("permission denied", at + 1)) {
    ++lines;
  }
  bool named = output.find("ffe0:3b5c on bus") != std::string::npos;
  report("permission message", told && lines == 1 && named,
         std::to_string(lines) + " line(s): " + output.substr(0, output.find('\n')));
}

// brinehost --list through the kernel: root sees the board with its serial and port; the
// user nobody, who may not open it, sees it with the udev rule that mends that.
void boardList() {
  Rig rig;
  bool attached = rig.started && attach(rig.server.port(), rig.board.busid());
  std::string detail;
  bool passed = attached;
  for (bool asNobody : {false, true}) {
    // The kernel takes a moment to make the board's node after the attach.
    std::optional<int> status;
    std::string output;
    for (auto until = Clock::now() + STEP_WAIT; passed && Clock::now() < until;) {
      auto host = startHost(Driver::libusb, {"--list"}, 0, asNobody);
      status = host->waitForExit(STEP_WAIT);
      output = host->output();
      if (output.find("instance 0: ") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    std::string line = output.substr(0, output.find('\n'));
    bool told = asNobody ? status == 1 &&
                               line.find(
                                   "instance 0: (no product text), no serial, "
                                   "port ") == 0 &&
                               line.find(
                                   ": cannot be used: permission denied. Install the udev "
                                   "rule packaging/60-brinehost.rules") != std::string::npos
                         : status == 0 &&
                               line.find(
                                   "instance 0: QUAYLINK virtual board, serial "
                                   "VB0001, port ") == 0 &&
                               line.find("cannot be used") == std::string::npos;
    passed = passed && told;
    detail += (asNobody ? " | nobody: " : "root: ") + line;
  }
  detail += rig.board.importCount() > 0 ? "" : " (never imported)";
  detachAll();
  report("board list", passed, detail);
}

// The busid under which the kernel has the board, from sysfs; empty when it has none.
std::string kernelBusid() {
  for (auto until = Clock::now() + STEP_WAIT; Clock::now() < until;) {
    DIR* all = opendir("/sys/bus/usb/devices");
    std::string found;
    while (dirent* entry = all != nullptr ? readdir(all) : nullptr) {
      std::string name = entry->d_name;
      if (name.find(':') != std::string::npos || name[0] == '.') continue;
      std::ifstream vendor("/sys/bus/usb/devices/" + name + "/idVendor");
      std::string id;
      if (vendor >> id && id == "ffe0") found = name;
    }
    if (all != nullptr) closedir(all);
    if (!found.empty()) return found;
    std::this_thread::sleep_for(20ms);  // polling the kernel's state, not ordering events
  }
  return "";
}

bool writeSysfs(const std::string& file, const std::string& text) {
  std::ofstream out("/sys/bus/usb/drivers/" + file);
  out << text;  // without a line end: match_busid takes the text as it stands
  out.flush();
  return out.good();
}

// The README's other promise: a real board exported with the kernel's own USB/IP server.
// The attached board goes to usbip-host through sysfs (the usbip tool refuses a device
// that vhci-hcd attached) and usbipd serves it to brinehost's USB/IP driver.
void throughUsbipd() {
  Rig rig;
  std::string sample = folder + "/brine-sample-hex " + WORK + "/sample.hex";
  bool attached = rig.started && std::system(sample.c_str()) == 0 &&
                  attach(rig.server.port(), rig.board.busid());
  std::string busid = attached ? kernelBusid() : "";
  bool bound = !busid.empty() && writeSysfs("usb/unbind", busid) &&
               writeSysfs("usbip-host/match_busid", "add " + busid) &&
               writeSysfs("usbip-host/bind", busid) &&
               shell("usbipd -D -P /run/usbipd.pid -t " + std::to_string(USBIPD_PORT));
  if (!bound) {
    detachAll();
    return report("through usbipd", false, "could not export the board " + busid);
  }
  auto host = startHost(Driver::usbip, {"sample.hex", "hello", "world"}, USBIPD_PORT);
  vboard::FirmwareRun run{rig.board, stdout, STEP_WAIT, {}, false};
  bool done = vboard::runFirmware(run, vboard::DEMO_STEPS);
  std::optional<int> status;
  if (done) status = host->waitForExit(STEP_WAIT);
  report("demonstration through usbipd", status.has_value() && *status == 0,
         "host status " + (status ? std::to_string(*status) : "none") + " " +
             (done ? "" : tail(*host)));
  host->kill();
  if (done) {
    host = startHost(Driver::usbip, {"image.hex"}, USBIPD_PORT);
    static hex_records::Bytes image = hex_records::randomBytes(IMAGE_SIZE, 42);
    bool ready = rig.board.waitForPendingRead(1, STEP_WAIT);
    Download d = ready ? downloadOnce(rig.board, host->pid(), image) : Download{};
    rig.board.sendRequest(board_requests::request(REQ_END), 5s);
    status = host->waitForExit(STEP_WAIT);
    report("full image through usbipd", d.whole && status == 0,
           figures(d) + (d.whole ? "" : " " + tail(*host)));
    host->kill();
  }
  shell("kill $(cat /run/usbipd.pid)");
  writeSysfs("usbip-host/unbind", busid);
  writeSysfs("usbip-host/match_busid", "del " + busid);
  detachAll();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Against a board paced like a full-speed bus: how near each path comes to its 876 ms.
void benchPaced(const hex_records::Bytes& image) {
  constexpr int RUNS = 3;
  std::vector<double> kernelMs, kernelShare, usbipMs, usbipShare;
  for (int run = 0; run < RUNS; ++run) {
    Download k = fullImage(Driver::libusb, image, "", true);
    Download u = fullImage(Driver::usbip, image, "", true);
    if (!k.whole || !u.whole)
      return report("paced bench", false, "a download did not arrive whole");
    kernelMs.push_back(k.ms);
    kernelShare.push_back(k.fullFrameShare);
    usbipMs.push_back(u.ms);
    usbipShare.push_back(u.fullFrameShare);
  }
  std::printf("BENCH paced full-speed board (bus limit 876 ms), median of %d interleaved runs\n",
              RUNS);
  // The 1.05 x 876 ms goal is the USB/IP driver's on the machine itself; an emulated
  // guest may be too slow to fill the bus, so here the figures are told, not judged.
  std::printf(
      "BENCH paced libusb -> usbfs -> vhci-hcd: %.0f ms (%.2f x the bus limit), %.0f%% "
      "of busy frames full\n",
      median(kernelMs), median(kernelMs) / 876, 100 * median(kernelShare));
  std::printf(
      "BENCH paced USB/IP driver:             %.0f ms (%.2f x the bus limit), %.0f%% "
      "of busy frames full\n",
      median(usbipMs), median(usbipMs) / 876, 100 * median(usbipShare));
}

// Interleaved runs of a fresh host's first download through each path, medians compared.
void benchPaths(const hex_records::Bytes& image) {
  constexpr int RUNS = 5;
  std::vector<double> kernelMs, kernelCpu, usbipMs, usbipCpu;
  int deepest = 0;
  for (int run = 0; run < RUNS; ++run) {
    Download k = fullImage(Driver::libusb, image, "");
    Download u = fullImage(Driver::usbip, image, "");
    if (!k.whole || !u.whole) return report("bench", false, "a download did not arrive whole");
    kernelMs.push_back(k.ms);
    kernelCpu.push_back(k.cpuMs);
    usbipMs.push_back(u.ms);
    usbipCpu.push_back(u.cpuMs);
    deepest = std::max(deepest, k.inFlight);
  }
  double timeRatio = median(kernelMs) / median(usbipMs);
  double cpuRatio = median(kernelCpu) / std::max(median(usbipCpu), 1.0);
  std::printf(
      "BENCH 1 MiB, median of %d interleaved fresh hosts, each checked byte for byte; "
      "host CPU is brinehost's, all threads, user and system\n",
      RUNS);
  std::printf(
      "BENCH libusb -> usbfs -> vhci-hcd: %.0f ms, host CPU %.0f ms/MiB, at most %d "
      "transfers in flight on one pipe\n",
      median(kernelMs), median(kernelCpu), deepest);
  std::printf("BENCH USB/IP driver:             %.0f ms, host CPU %.0f ms/MiB\n", median(usbipMs),
              median(usbipCpu));
  std::printf("BENCH time ratio %.2f (goal <= 3): %s\n", timeRatio,
              timeRatio <= 3 ? "met" : "NOT met");
  std::printf("BENCH CPU ratio %.2f (goal < 10): %s\n", cpuRatio,
              cpuRatio < 10 ? "met" : "NOT met");
  std::fflush(stdout);
  benchPaced(image);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == AS_NOBODY) {
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) return 126;
    execv(argv[2], argv + 2);
    return 127;
  }
  if (argc < 3) {
    std::fputs("usage: kernel-scenarios FOLDER test|bench [PART-OF-A-NAME]\n", stderr);
    return 2;
  }
  folder = argv[1];
  std::string mode = argv[2];
  std::string only = argc > 3 ? argv[3] : "";
  std::system((std::string("mkdir -p ") + WORK).c_str());
  static hex_records::Bytes image = hex_records::randomBytes(IMAGE_SIZE, 42);
  std::ofstream(std::string(WORK) + "/image.hex", std::ios::binary)
      << hex_records::s3Lines(BASE, image);
  struct Scenario {
    const char* name;
    void (*run)();
  };
  const Scenario scenarios[] = {
      {"demonstration", demonstration},
      {"full image", [] { fullImage(Driver::libusb, image, "full image through the kernel"); }},
      {"detach", [] { detachMidDownload(false, image); }},
      {"detach with -dev", [] { detachMidDownload(true, image); }},
      {"attached later", [] { attachedLater("attached later, without udevd"); }},
      {"attached later with udevd", attachedLaterWithUdevd},
      {"replug cycles", replugCycles},
      {"permission message", permissionMessage},
      {"board list", boardList},
      {"through usbipd", throughUsbipd},
  };
  if (mode == "test") {
    for (const Scenario& scenario : scenarios) {
      if (only.empty() || only == scenario.name) scenario.run();
    }
  }
  if (mode == "bench") benchPaths(image);
  if (std::system("cat /tmp/work/sanitizer.* 2>/dev/null") == 0) {
    report("sanitizer reports of the hosts", false, "above");
  }
  std::printf("scenarios ended, %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
