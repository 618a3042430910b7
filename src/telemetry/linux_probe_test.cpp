/*
 * Checks LinuxProbe by writing a small /proc and /sys tree under the fixture's directory, putting
 * scripted tools on PATH and steering the probe's clock. Each test then compares the JSON of a
 * run() record with an expected record, so an unset optional shows up as a missing key. write()
 * and nic() build the tree, and probe() binds a LinuxProbe to it. Tests call fs::remove_all(root_)
 * to start a fresh machine while the tools stay in place. A parameterised suite feeds iw output
 * from test data to parse_iw_link, and the last tests run against this machine's real /proc and
 * /sys.
 */
#include "telemetry/linux_probe.hpp"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/test_support.hpp"

// Expected records are written with designated initializers that leave the absent fields to
// their defaults; GCC 12 warns about exactly that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velloquin::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::DiskTelemetry;
using protocol::NetworkTelemetry;
using protocol::TaskManagerDetails;
using testing_support::describe;
using testing_support::fixture;

// How one network interface looks in /sys/class/net.
struct Nic {
  // Written to operstate with a newline. The wired-adapter cases show that "unknown" counts as up
  // only when carrier is "1".
  std::string operstate = "up";
  // When true, nic() writes device/uevent, which makes the device directory exist.
  bool device = true;  // backed by hardware (virtual interfaces have no device link)
  // When true, nic() creates a wireless/ directory through a .keep file, because write() only
  // makes files; that directory marks the adapter as Wi-Fi.
  bool wireless = false;
  std::optional<std::string> speed;  // no file: the read fails, as for a wireless link
  // Written to statistics/rx_bytes and tx_bytes. Their sum decides which eligible adapter is the
  // busiest.
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  // Written to the carrier file; "0" keeps an adapter whose operstate is "unknown" from counting
  // as up.
  std::string carrier = "1";
};

// A /proc and /sys tree the test writes, a clock it moves, and PATH with only its fake tools.
class LinuxProbeTest : public testing_support::FakeToolsTest {
 protected:
  // Roots the machine tree in its own subdirectory of dir_, so removing root_ resets /proc and
  // /sys without removing dir_ itself.
  void SetUp() override {
    FakeToolsTest::SetUp();
    root_ = dir_ / "machine";
  }
  // Creates missing parent directories first. The ofstream truncates, so writing an existing path
  // replaces its text.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  // Writes only the files a Nic asks for: no device link, wireless directory or speed file unless
  // set, so each test controls exactly which signals the probe can see.
  void nic(const std::string& name, const Nic& n) {
    const std::string d = "sys/class/net/" + name + "/";
    write(d + "operstate", n.operstate + "\n");
    write(d + "carrier", n.carrier + "\n");
    write(d + "statistics/rx_bytes", std::to_string(n.rx) + "\n");
    write(d + "statistics/tx_bytes", std::to_string(n.tx) + "\n");
    if (n.device) write(d + "device/uevent", "DRIVER=fixture\n");
    if (n.wireless) write(d + "wireless/.keep", "");
    if (n.speed) write(d + "speed", *n.speed + "\n");
  }
  // A disk the kernel backs with hardware: it has /sys/block/<name>/device.
  void physical_disk(const std::string& name) { write("sys/block/" + name + "/device/uevent", ""); }
  // Each call builds a new LinuxProbe whose clock reads now_ through this. Advancing now_ between
  // run() calls on one probe therefore moves that probe's time too.
  LinuxProbe probe() {
    return LinuxProbe(root_ / "proc", root_ / "sys", [this] { return now_; });
  }

  fs::path root_;
  // Starts well after the clock's epoch; tests add to it to simulate time passing between runs.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 5000s;
};

// Of the five adapters, lo and docker0 have no device and enp0s31f6 is down. usb0 and wlp0s20f3
// are up with hardware, and wlp0s20f3 carries 1,500,000 bytes against usb0's 2,000, so it wins
// even though it has no speed file.
TEST_F(LinuxProbeTest, WirelessAdapterIsTheBusiestPhysicalOneThatIsUp) {
  // The script prints the fixture only for the exact arguments dev wlp0s20f3 link; any other
  // invocation fails the test in the script and returns nonzero.
  tool("iw", "[ \"$*\" = 'dev wlp0s20f3 link' ] && cat '" + std::string(VQ_TELEMETRY_TESTDATA) +
                 "/iw_link_vht.txt'");
  // The probe reads quality 54 and level -56 for wlp0s20f3 from here. The expected signal_pct
  // comes from 54 / 70 × 100 = 77.1.
  write("proc/net/wireless",
        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
        "wlp0s20f3: 0000   54.  -56.  -256        0      0      0      3      0        0\n");
  // Large counters but virtual: lo has no device and an unknown operstate, so its traffic must not
  // make it the chosen adapter.
  nic("lo", {.operstate = "unknown", .device = false, .rx = 9'000'000, .tx = 9'000'000});
  nic("docker0", {.device = false, .rx = 50'000'000, .tx = 50'000'000});
  // Backed by hardware but down with no carrier, so it is skipped even though it is wired.
  nic("enp0s31f6", {.operstate = "down", .speed = "-1", .rx = 0, .tx = 0, .carrier = "0"});
  nic("wlp0s20f3", {.wireless = true, .rx = 1'200'000, .tx = 300'000});
  nic("usb0", {.speed = "100", .rx = 1000, .tx = 1000});

  // 54 on cfg80211's 0..70 quality scale is 77 %; the receive rate stands in for the speed.
  const NetworkTelemetry want{.adapter_name = "wlp0s20f3",
                              .connection_type = "wifi",
                              .ssid = "HomeNet-5G",
                              .radio_type = "802.11ac",
                              .signal_pct = 77,
                              .link_speed_mbps = 866.7};
  // Comparing dumped JSON checks every field at once, including that unset ones are absent.
  EXPECT_EQ(protocol::to_json(*probe().run().network).dump(), protocol::to_json(want).dump());
  // calls() lists each tool run as its arguments joined by |, one line per run. A single line
  // proves iw was asked about no other adapter.
  EXPECT_EQ(calls(), "iw|dev|wlp0s20f3|link|\n")
      << "the wireless details come from the chosen adapter only";
}

TEST_F(LinuxProbeTest, WirelessWithoutProcOrIwKeepsWhatItHas) {
  // Marked wireless by its wireless/ directory; no /proc/net/wireless and no speed file are
  // written.
  nic("wlan0", {.wireless = true, .rx = 10, .tx = 10});
  // Without /proc/net/wireless the signal comes from iw's dBm on the same 0..70 scale.
  tool("iw", "printf 'Connected to 00:1a:2b:3c:4d:5e (on wlan0)\\n\\tsignal: -75 dBm\\n'");
  NetworkTelemetry want{.adapter_name = "wlan0", .connection_type = "wifi", .signal_pct = 50};
  EXPECT_EQ(protocol::to_json(*probe().run().network).dump(), protocol::to_json(want).dump());

  // A phy80211 link marks a wireless adapter too; iw failing costs only its own fields.
  fs::remove_all(root_);
  // No wireless/ directory this time; only the phy80211 entry written next can mark it as Wi-Fi.
  nic("wlan0", {.rx = 10, .tx = 10, .carrier = "1"});
  write("sys/class/net/wlan0/phy80211/name", "phy0\n");
  // iw exits 237 with an error line, so the record keeps only what /sys gave: the name and the
  // wifi type, with no signal.
  tool("iw", "echo 'command failed: No such device (-19)'; exit 237");
  want = {.adapter_name = "wlan0", .connection_type = "wifi"};
  EXPECT_EQ(protocol::to_json(*probe().run().network).dump(), protocol::to_json(want).dump());
}

// One parse_iw_link case: a test-data file name and the WirelessLink its text should yield.
struct IwCase {
  std::string_view file;
  WirelessLink want;
};

// gtest calls this to print a parameter, so failures name the file instead of dumping the struct's
// bytes.
void PrintTo(const IwCase& c, std::ostream* os) { *os << c.file; }

// Values read as ssid, radio type, signal in dBm and receive rate in Mb/s, the fields ReadsTheLink
// compares. The not-connected case expects a default WirelessLink.
const IwCase kIwCases[] = {
    {"iw_link_vht.txt", {"HomeNet-5G", "802.11ac", -56, 866.7}},
    {"iw_link_he.txt", {"Office Guest", "802.11ax", -48, 1200.9}},
    {"iw_link_ht.txt", {"cafe", "802.11n", -71, 72.2}},
    {"iw_link_legacy.txt", {"old-ap", "802.11g", -80, 54}},
    {"iw_not_connected.txt", {}},
};

class IwLinkTest : public testing::TestWithParam<IwCase> {};

TEST_P(IwLinkTest, ReadsTheLink) {
  const IwCase& c = GetParam();
  // Parses what fixture() returns for the named file, then compares the four fields one by one so
  // a failure shows which field differs.
  const WirelessLink got = parse_iw_link(fixture(c.file));
  EXPECT_EQ(got.ssid, c.want.ssid);
  EXPECT_EQ(got.radio_type, c.want.radio_type);
  EXPECT_EQ(got.signal_dbm, c.want.signal_dbm);
  EXPECT_EQ(got.rx_mbps, c.want.rx_mbps);
}

// Names each instance by the file name up to its first dot, e.g. iw_link_vht.txt becomes
// iw_link_vht, since gtest parameter names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(LinuxProbe, IwLinkTest, testing::ValuesIn(kIwCases), [](const auto& p) {
  std::string name(p.param.file);
  name.resize(name.find('.'));
  return name;
});

// eno1 is always up at 100 Mb/s with 200 bytes, and eno2 has 10,000 bytes. So eno2 is chosen
// whenever it counts as up, and eno1 otherwise.
TEST_F(LinuxProbeTest, WiredAdapterReportsItsSpeed) {
  // A speed of "-1" leaves link_speed_mbps absent. "unknown" with carrier "0", and "dormant" even
  // with carrier "1", both fail to count as up, so eno1's 100 is reported.
  const std::pair<Nic, NetworkTelemetry> cases[] = {
      {{.speed = "10000", .rx = 5000, .tx = 5000},
       {.adapter_name = "eno2", .connection_type = "ethernet", .link_speed_mbps = 10000}},
      // Drivers without operational states say "unknown"; a carrier means the link is up.
      {{.operstate = "unknown", .speed = "1000", .rx = 5000, .tx = 5000},
       {.adapter_name = "eno2", .connection_type = "ethernet", .link_speed_mbps = 1000}},
      {{.speed = "-1", .rx = 5000, .tx = 5000},
       {.adapter_name = "eno2", .connection_type = "ethernet"}},
      {{.operstate = "unknown", .speed = "1000", .rx = 5000, .tx = 5000, .carrier = "0"},
       {.adapter_name = "eno1", .connection_type = "ethernet", .link_speed_mbps = 100}},
      {{.operstate = "dormant", .speed = "1000", .rx = 5000, .tx = 5000},
       {.adapter_name = "eno1", .connection_type = "ethernet", .link_speed_mbps = 100}},
  };
  // Rebuilds the tree for each case so files from the previous case cannot leak into the next.
  for (const auto& [eno2, want] : cases) {
    fs::remove_all(root_);
    nic("eno1", {.speed = "100", .rx = 100, .tx = 100});
    nic("eno2", eno2);
    // The message names eno2's operstate and carrier to tell the cases apart in a failure.
    EXPECT_EQ(protocol::to_json(*probe().run().network).dump(), protocol::to_json(want).dump())
        << "eno2 " << eno2.operstate << " carrier " << eno2.carrier;
  }
}

// lo and veth1a2b lack a device and eth0 is down, so no adapter qualifies. The network record
// still exists but serialises to an empty object.
TEST_F(LinuxProbeTest, NoAdapterUpLeavesTheNetworkFieldsAbsent) {
  nic("lo", {.operstate = "unknown", .device = false, .rx = 10, .tx = 10});
  nic("veth1a2b", {.device = false, .rx = 10, .tx = 10});
  nic("eth0", {.operstate = "down", .rx = 10, .tx = 10});
  const auto got = probe().run();
  ASSERT_TRUE(got.network);
  EXPECT_EQ(protocol::to_json(*got.network).dump(), "{}");
}

// One /proc/diskstats line: name, sectors read, sectors written, milliseconds busy.
std::string diskstat(int minor, const std::string& name, std::uint64_t read, std::uint64_t written,
                     std::uint64_t busy_ms) {
  std::ostringstream s;
  // Fields follow /proc/diskstats: major, minor, name, reads, reads merged, sectors read, ms
  // reading, writes, writes merged, sectors written, ms writing, I/O in flight, then ms busy. The
  // remaining fields are fixed.
  s << "   8       " << minor << " " << name << " 9016 2203 " << read << " 4523 7731 6077 "
    << written << " 9120 0 " << busy_ms << " 13643 0 0 0 0 0 0\n";
  return s.str();
}

// Only whole disks with a device entry count. sda1 has no /sys/block entry, loop0 has one without
// device, and dm-0 has none, so their huge counters would show in the totals if they were
// included.
TEST_F(LinuxProbeTest, DiskRatesCoverTheTimeSinceThePreviousRun) {
  physical_disk("sda");
  physical_disk("nvme0n1");
  physical_disk("sdb");
  write("sys/block/loop0/ro", "0\n");  // virtual: no device
  // The first run measures from boot, and this 100 s uptime is its span.
  write("proc/uptime", "100.00 180.00\n");
  auto stats = [&](std::uint64_t sda_read, std::uint64_t sda_busy, std::uint64_t nvme_written,
                   std::uint64_t nvme_busy, bool with_sdb) {
    std::string text = diskstat(0, "sda", sda_read, 40'000, sda_busy) +
                       diskstat(1, "sda1", 999'999'999, 999'999'999, 99'999'999) +
                       diskstat(0, "nvme0n1", 180'000, nvme_written, nvme_busy) +
                       diskstat(0, "loop0", 999'999, 999'999, 999'999) +
                       diskstat(0, "dm-0", 999'999, 999'999, 999'999);
    if (with_sdb) text += diskstat(16, "sdb", 800'000, 800'000, 800'000);
    write("proc/diskstats", text);
  };
  // One probe serves all three runs, because the rates after the first come from the counters this
  // instance saw last time.
  LinuxProbe p = probe();

  // First run: since boot, 100 s ago. 200000 sectors read are 1000 KiB/s; 40000 written are
  // 200 KiB/s; sda was busy 30 % of the time and nvme0n1 10 %.
  stats(20'000, 30'000, 0, 10'000, false);
  EXPECT_EQ(protocol::to_json(*p.run().disk).dump(),
            protocol::to_json(DiskTelemetry{20, 1000, 200}).dump());

  // Ten seconds later: sda read 1 MiB and was busy throughout, nvme0n1 wrote 10 MiB and was
  // busy half the time. sdb is new and only counts from the next run.
  now_ += 10s;
  // sda read 2,048 more sectors, 1,024 KiB over 10 s = 102.4, expected as 102. nvme0n1 wrote
  // 20,480 sectors, 1,024 KiB/s. Busy 10,000 of 10,000 ms and 5,000 of 10,000 ms give 100 and 50,
  // mean 75.
  stats(22'048, 40'000, 20'480, 15'000, true);
  EXPECT_EQ(protocol::to_json(*p.run().disk).dump(),
            protocol::to_json(DiskTelemetry{75, 102, 1024}).dump());

  // Counters that went backwards (a device reset) count as no activity, never negative.
  now_ += 10s;
  // nvme0n1's written and busy counters fall below the last run's, and nothing else moved,
  // including sdb, which now has a baseline. Every figure comes out 0.
  stats(22'048, 40'000, 0, 0, true);
  EXPECT_EQ(protocol::to_json(*p.run().disk).dump(),
            protocol::to_json(DiskTelemetry{0, 0, 0}).dump());
}

// The thread count is the total after the slash in loadavg, handles are the first file-nr field,
// and the meminfo kB figures are multiplied by 1,024. Three pid directories give three processes.
TEST_F(LinuxProbeTest, TaskManagerCounters) {
  write("proc/loadavg", "0.52 0.58 0.59 2/1187 48211\n");
  write("proc/sys/fs/file-nr", "11872\t0\t9223372036854775807\n");
  write("proc/meminfo",
        "MemTotal:       16315052 kB\nCommitLimit:    16345678 kB\nCommitted_AS:    8123456 kB\n");
  for (const char* pid : {"1", "42", "4242"}) write(std::string("proc/") + pid + "/stat", "");
  // pid_max is written but has no field of its own in the expected record.
  write("proc/sys/kernel/pid_max", "4194304\n");
  // cpufreq values are in kHz, so 1,800,000 and 4,700,000 become 1800 and 4700 MHz. With them
  // present, the cpuinfo MHz line is not used.
  write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1800000\n");
  write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000\n");
  write("proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 2994.374\n\n");
  const TaskManagerDetails want{.cpu_clock_mhz = 1800,
                                .cpu_max_clock_mhz = 4700,
                                .process_count = 3,
                                .thread_count = 1187,
                                .handle_count = 11872,
                                .committed_bytes = 8123456ull * 1024,
                                .commit_limit_bytes = 16345678ull * 1024};
  EXPECT_EQ(protocol::to_json(*probe().run().task_manager).dump(), protocol::to_json(want).dump());
}

TEST_F(LinuxProbeTest, WithoutCpufreqTheClockComesFromCpuinfoAndTheMaximumIsAbsent) {
  // Two processors, but only the first one's cpu MHz, 2994.374, is expected. With no cpufreq
  // files, nothing gives a maximum.
  write("proc/cpuinfo",
        "processor\t: 0\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 2994.374\n\n"
        "processor\t: 1\ncpu MHz\t\t: 1000.000\n\n");
  const TaskManagerDetails got = *probe().run().task_manager;
  EXPECT_EQ(got.cpu_clock_mhz, 2994.374);
  EXPECT_FALSE(got.cpu_max_clock_mhz);
}

TEST_F(LinuxProbeTest, EachMissingSourceLeavesOnlyItsOwnFields) {
  // Nothing but memory figures: every other field is absent, and the records still exist.
  write("proc/meminfo", "CommitLimit:    100 kB\nCommitted_AS:    junk\n");
  const auto got = probe().run();
  // The network, disk and task manager records exist even when empty, and gpu_adapters is empty.
  const SlowProbeResult want{.network = NetworkTelemetry{},
                             .disk = DiskTelemetry{},
                             .task_manager = TaskManagerDetails{.commit_limit_bytes = 102400}};
  EXPECT_EQ(describe(got), describe(want));

  // With no tree at all, the three records are still present, each empty.
  fs::remove_all(root_);
  const auto nothing = probe().run();
  EXPECT_EQ(describe(nothing),
            describe(SlowProbeResult{NetworkTelemetry{}, DiskTelemetry{}, TaskManagerDetails{}}));
}

// Each CSV line from nvidia-smi is one adapter, reported as dedicated. An "[N/A]" utilisation
// becomes 0, while an "[N/A]" temperature stays absent.
TEST_F(LinuxProbeTest, GpuAdaptersFromNvidiaSmi) {
  tool("nvidia-smi",
       "echo 'NVIDIA GeForce RTX 3080, 45, 2048, 10240, 62'\n"
       "echo 'Tesla T4, [N/A], 100, 15360, [N/A]'");
  auto got = probe().run();
  // The probe asks for exactly these five columns, in this order, without header or units.
  EXPECT_EQ(calls(),
            "nvidia-smi|--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu|"
            "--format=csv,noheader,nounits|\n");
  ASSERT_EQ(got.gpu_adapters.size(), 2u);
  const protocol::GpuAdapterTelemetry rtx{.name = "NVIDIA GeForce RTX 3080",
                                          .kind = "dedicated",
                                          .utilization_pct = 45,
                                          .vram_used_mb = 2048,
                                          .vram_total_mb = 10240,
                                          .temperature_c = 62};
  const protocol::GpuAdapterTelemetry t4{.name = "Tesla T4",
                                         .kind = "dedicated",
                                         .utilization_pct = 0,
                                         .vram_used_mb = 100,
                                         .vram_total_mb = 15360};
  EXPECT_EQ(protocol::to_json(got.gpu_adapters[0]).dump(), protocol::to_json(rtx).dump());
  EXPECT_EQ(protocol::to_json(got.gpu_adapters[1]).dump(), protocol::to_json(t4).dump());

  // A failing nvidia-smi yields no adapters, while the thread count from the loadavg written next
  // still comes through.
  tool("nvidia-smi", "echo 'NVIDIA-SMI has failed because it could not communicate'; exit 9");
  write("proc/loadavg", "0.1 0.1 0.1 1/99 7\n");
  got = probe().run();
  EXPECT_TRUE(got.gpu_adapters.empty());
  EXPECT_EQ(got.task_manager->thread_count, 99u) << "a failing tool costs only its own fields";
}

// Figures read here straight from /proc, to hold the probe's against.
std::optional<std::uint64_t> meminfo_kib(const std::string& key) {
  // Reads name and number pairs; on a non-matching key, getline drops the rest of that line, such
  // as the kB unit. Returns nullopt at end of file or when a value fails to parse.
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> name >> kib) {
    if (name == key + ":") return kib;
    std::getline(in, unit);
  }
  return std::nullopt;
}

// Two runs on one probe: the first covers the time since boot, the second the short gap since the
// first.
TEST_F(LinuxProbeTest, OnThisMachineTheFiguresMatchProc) {
  LinuxProbe p;  // the real /proc and /sys; PATH has no nvidia-smi
  const SlowProbeResult first = p.run();
  const SlowProbeResult got = p.run();
  EXPECT_TRUE(got.gpu_adapters.empty());

  const TaskManagerDetails& tm = *got.task_manager;
  std::uint64_t pids = 0;
  // Counts numeric /proc entries. Processes start and exit between the probe and this scan, so the
  // bounds below allow a factor of two.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") == std::string::npos) ++pids;
  }
  ASSERT_TRUE(tm.process_count);
  EXPECT_GT(*tm.process_count, pids / 2);
  EXPECT_LT(*tm.process_count, pids * 2 + 10);
  ASSERT_TRUE(tm.thread_count);
  EXPECT_GE(*tm.thread_count, *tm.process_count / 2) << "every process has a thread";
  std::uint64_t handles = 0;
  // The first file-nr field is the handle count the probe is held against.
  std::ifstream("/proc/sys/fs/file-nr") >> handles;
  ASSERT_TRUE(tm.handle_count);
  EXPECT_GT(*tm.handle_count, handles / 2);
  EXPECT_LT(*tm.handle_count, handles * 2);
  ASSERT_TRUE(meminfo_kib("CommitLimit"));
  // The commit limit must match exactly, while committed memory, which moves between reads, gets a
  // factor-of-two band.
  EXPECT_EQ(tm.commit_limit_bytes, *meminfo_kib("CommitLimit") * 1024);
  ASSERT_TRUE(tm.committed_bytes);
  const std::uint64_t committed = *meminfo_kib("Committed_AS") * 1024;
  EXPECT_GT(*tm.committed_bytes, committed / 2);
  EXPECT_LT(*tm.committed_bytes, committed * 2);

  // A whole disk with hardware behind it is measured; rates are never negative.
  bool has_disk = false;
  // Looks for any /proc/diskstats name with a /sys/block/<name>/device entry, the same rule the
  // fixture uses for physical disks.
  std::ifstream stats("/proc/diskstats");
  for (std::string line; std::getline(stats, line);) {
    std::istringstream f(line);
    std::string major, minor, name;
    f >> major >> minor >> name;
    has_disk = has_disk || fs::exists("/sys/block/" + name + "/device");
  }
  ASSERT_TRUE(got.disk);
  ASSERT_TRUE(first.disk);
  if (has_disk) {
    for (const DiskTelemetry& d : {*first.disk, *got.disk}) {
      ASSERT_TRUE(d.active_pct && d.read_kbps && d.write_kbps);
      EXPECT_GE(*d.active_pct, 0);
      EXPECT_LE(*d.active_pct, 100);
      EXPECT_GE(*d.read_kbps, 0);
      EXPECT_GE(*d.write_kbps, 0);
    }
    // The first run spans the whole uptime, so some disk traffic is expected.
    EXPECT_GT(*first.disk->read_kbps + *first.disk->write_kbps, 0)
        << "a booted machine has read its disk since boot";
  }

  // The adapter is one this test also finds up and backed by hardware.
  std::vector<std::string> up;
  // An adapter counts here when its operstate reads "up" and it has a device entry.
  for (const auto& e : fs::directory_iterator("/sys/class/net")) {
    std::string state;
    std::ifstream(e.path() / "operstate") >> state;
    if (state == "up" && fs::exists(e.path() / "device")) up.push_back(e.path().filename());
  }
  ASSERT_TRUE(got.network);
  // Only when such an adapter exists must the probe name one of them.
  if (!up.empty()) {
    ASSERT_TRUE(got.network->adapter_name);
    EXPECT_THAT(up, testing::Contains(*got.network->adapter_name));
    EXPECT_THAT(*got.network->connection_type, testing::AnyOf("wifi", "ethernet"));
  }
}

TEST_F(LinuxProbeTest, DefaultProbeOnLinuxReadsProcAndSys) {
  // PowerShell is not on PATH here, so only the Linux probe can succeed.
  const auto got = default_slow_probe()();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->task_manager);
  EXPECT_TRUE(got->task_manager->thread_count);
  EXPECT_TRUE(got->task_manager->commit_limit_bytes);
  EXPECT_EQ(calls(), "") << "no tool other than nvidia-smi may run, and it is not on PATH";
}

}  // namespace
}  // namespace velloquin::telemetry
