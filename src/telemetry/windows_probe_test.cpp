/*
 * Tests the Windows probe on any platform. Captured documents from testdata and small hand-built
 * ones go through parse_probe_document, probe_script is searched for its statements in order, and
 * on non-Windows builds run_windows_probe runs against a shell-script powershell put on PATH.
 * Whole-document cases compare the describe() JSON of the parsed and expected results, so a
 * mismatch prints as a readable diff. Network cases wrap a few `net` and `wlan` members in braces
 * and compare only the network record. Every rejected document must fail with a message containing
 * "not JSON", which shows it failed while parsing rather than later.
 */
#include "telemetry/windows_probe.hpp"

#include <optional>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/test_support.hpp"

// Expected records are written with designated initializers that leave the absent fields to
// their defaults; GCC 12 warns about exactly that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velloquin::telemetry {
namespace {

using protocol::DiskTelemetry;
using protocol::GpuAdapterTelemetry;
using protocol::NetworkTelemetry;
using protocol::TaskManagerDetails;
using testing::HasSubstr;
using testing_support::describe;
using testing_support::fixture;

// One whole-document case: a fixture file and either the full expected result or rejection.
struct DocumentCase {
  std::string_view name;
  std::string_view file;
  std::optional<SlowProbeResult> want;  // empty: the document must be rejected
};

// Lets gtest print a case by its name and file in failure messages instead of as raw bytes.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name << " (" << c.file << ")"; }

// Positional TaskManagerDetails lists follow the struct's declaration order. In the unmatched
// case, the adapter whose name matches no nvidia-smi row takes the first row's figures. In the
// no-controllers case, adapters come from nvidia-smi rows alone and so carry no driver version. In
// the odd-counters case there is no `net` member, so the link is "other", a negative handle count
// reads 0, and a committed figure beyond 2^64 saturates to UINT64_MAX.
const DocumentCase kDocumentCases[] = {
    {"DesktopIntegratedNvidiaVirtual", "desktop.json",
     SlowProbeResult{
         .network = NetworkTelemetry{.adapter_name = "Intel(R) Ethernet Controller I225-V",
                                     .connection_type = "ethernet",
                                     .link_speed_mbps = 2500},
         .disk = DiskTelemetry{.active_pct = 4, .read_kbps = 121, .write_kbps = 40},
         .task_manager =
             TaskManagerDetails{3600, 3600, 287, 3571, 128734, 17179869184, 38654705664},
         .gpu_adapters =
             {
                 {.name = "Intel(R) UHD Graphics 770",
                  .kind = "integrated",
                  .utilization_pct = 7.4,
                  .shared_used_mb = 312,
                  .driver_version = "31.0.101.4502"},
                 {.name = "NVIDIA GeForce RTX 4070",
                  .kind = "dedicated",
                  .utilization_pct = 3,
                  .vram_used_mb = 1157,
                  .vram_total_mb = 12282,
                  .temperature_c = 41,
                  .driver_version = "31.0.15.5222"},
                 {.name = "Parsec Virtual Display Adapter",
                  .kind = "virtual",
                  .utilization_pct = 0,
                  .driver_version = "0.45.0.0"},
             }}},
    {"LaptopOnWifi", "laptop_wifi.json",
     SlowProbeResult{.network = NetworkTelemetry{.adapter_name = "Intel(R) Wi-Fi 6E AX211 160MHz",
                                                 .connection_type = "wifi",
                                                 .ssid = "HomeNet-5G",
                                                 .radio_type = "802.11ax",
                                                 .signal_pct = 87,
                                                 .link_speed_mbps = 1200.9},
                     // 104.7 % busy (queued requests) is reported as 100.
                     .disk = DiskTelemetry{.active_pct = 100, .read_kbps = 0, .write_kbps = 2},
                     .task_manager = TaskManagerDetails{1300, 2100, 241, 2988, 101223, 11811160064,
                                                        27380416512},
                     .gpu_adapters = {{.name = "Intel(R) Iris(R) Xe Graphics",
                                       .kind = "integrated",
                                       .utilization_pct = 12.3,
                                       .shared_used_mb = 845,
                                       .driver_version = "31.0.101.5186"}}}},
    {"ServerWithoutGpuOrDiskTime", "server_no_gpu.json",
     SlowProbeResult{
         .network =
             NetworkTelemetry{
                 .adapter_name =
                     "Broadcom NetXtreme E-Series Dual-port 10Gb SFP+ Ethernet OCP 3.0 Adapter",
                 .connection_type = "ethernet",
                 .link_speed_mbps = 10000},
         // 524800 B/s is 512.5 KiB/s: halves round away from zero.
         .disk = DiskTelemetry{.read_kbps = 2048, .write_kbps = 513},
         .task_manager = TaskManagerDetails{2095, 2095, 96, 1420, 48211, 6442450944, 73014444032},
         .gpu_adapters = {{.name = "Microsoft Basic Display Adapter",
                           .kind = "virtual",
                           .utilization_pct = 0,
                           .driver_version = "10.0.20348.1"}}}},
    {"NoVideoControllersButNvidiaRows", "nvidia_rows_only.json",
     SlowProbeResult{.network = NetworkTelemetry{.connection_type = "ethernet"},
                     .disk = DiskTelemetry{},
                     .task_manager = TaskManagerDetails{.cpu_clock_mhz = 2250,
                                                        .cpu_max_clock_mhz = 2250,
                                                        .process_count = 180},
                     .gpu_adapters =
                         {
                             {.name = "NVIDIA A100-SXM4-40GB",
                              .kind = "dedicated",
                              .utilization_pct = 0,
                              .vram_used_mb = 3,
                              .vram_total_mb = 40960,
                              .temperature_c = 34},
                             {.name = "NVIDIA GPU",
                              .kind = "dedicated",
                              .utilization_pct = 0,
                              .vram_total_mb = 16384},
                         }}},
    {"UnmatchedDedicatedTakesTheFirstRow", "two_dedicated.json",
     SlowProbeResult{.network = NetworkTelemetry{.adapter_name = "Mellanox ConnectX-5 Adapter",
                                                 .connection_type = "ethernet",
                                                 .link_speed_mbps = 25000},
                     .disk = DiskTelemetry{},
                     .task_manager = TaskManagerDetails{.cpu_clock_mhz = 2900,
                                                        .cpu_max_clock_mhz = 3500,
                                                        .process_count = 150},
                     .gpu_adapters =
                         {
                             {.name = "NVIDIA RTX A4000",
                              .kind = "dedicated",
                              .utilization_pct = 88,
                              .vram_used_mb = 20000,
                              .vram_total_mb = 24576,
                              .temperature_c = 71,
                              .driver_version = "31.0.15.3742"},
                             {.name = "Tesla V100-PCIE-16GB",
                              .kind = "dedicated",
                              .utilization_pct = 12,
                              .vram_used_mb = 1024,
                              .vram_total_mb = 16384,
                              .temperature_c = 40,
                              .driver_version = "31.0.15.3742"},
                         }}},
    {"DedicatedWithoutNvidiaSmi", "no_nvidia_smi.json",
     SlowProbeResult{.network = NetworkTelemetry{.connection_type = "ethernet"},
                     .disk = DiskTelemetry{},
                     .task_manager = TaskManagerDetails{},
                     .gpu_adapters =
                         {
                             // gpuEngPct 180.5 is clamped to 100.
                             {.name = "AMD Radeon(TM) Graphics",
                              .kind = "integrated",
                              .utilization_pct = 100,
                              .shared_used_mb = 0,
                              .driver_version = "31.0.21921.1000"},
                             // 4293918720 bytes of AdapterRAM are 4095 MiB.
                             {.name = "NVIDIA GeForce GTX 1660 SUPER",
                              .kind = "dedicated",
                              .utilization_pct = 0,
                              .vram_used_mb = 0,
                              .vram_total_mb = 4095,
                              .driver_version = "31.0.15.5222"},
                             {.name = "AMD Radeon RX 6600",
                              .kind = "dedicated",
                              .utilization_pct = 0,
                              .vram_used_mb = 0,
                              .driver_version = "31.0.21921.1000"},
                         }}},
    {"MembersOfTheWrongType", "wrong_types.json",
     SlowProbeResult{// `net` is there, so PowerShell answered; it just is not an adapter.
                     .network = NetworkTelemetry{.connection_type = "ethernet"},
                     .disk = DiskTelemetry{},
                     .task_manager = TaskManagerDetails{},
                     .gpu_adapters = {}}},
    {"OddCounterValues", "odd_counters.json",
     SlowProbeResult{.network = NetworkTelemetry{.connection_type = "other"},
                     .disk = DiskTelemetry{.active_pct = 0, .read_kbps = 0, .write_kbps = 1},
                     .task_manager = TaskManagerDetails{.cpu_clock_mhz = 2500,
                                                        .thread_count = 3601,
                                                        .handle_count = 0,
                                                        .committed_bytes = UINT64_MAX,
                                                        .commit_limit_bytes = 3},
                     .gpu_adapters = {{.name = "Intel(R) HD Graphics 620",
                                       .kind = "integrated",
                                       .utilization_pct = 0,
                                       .shared_used_mb = 128}}}},
    {"BytesOutsideUtf8", "oem_codepage.json",
     SlowProbeResult{
         .network =
             NetworkTelemetry{.adapter_name = "Realtek 8821CE Wireless LAN 802.11ac PCI-E NIC",
                              .connection_type = "wifi",
                              .ssid = "Caf\uFFFD Wien",
                              .link_speed_mbps = 433.3},
         .disk = DiskTelemetry{},
         .task_manager = TaskManagerDetails{},
         .gpu_adapters = {{.name = "Intel(R) UHD Graphics 630",
                           .kind = "integrated",
                           .utilization_pct = 0,
                           .driver_version = "27.20.100.9316"}}}},
    {"ErrorTextInsteadOfJson", "not_json.txt", std::nullopt},
    {"TruncatedDocument", "truncated.json", std::nullopt},
};

// Parameterized over kDocumentCases; each case becomes its own named test.
class ProbeDocumentTest : public testing::TestWithParam<DocumentCase> {};

TEST_P(ProbeDocumentTest, ParsesOrRejects) {
  const DocumentCase& c = GetParam();
  // fixture() reads the file from the testdata directory the build passes in, and flags a missing
  // file as a test failure.
  const auto got = parse_probe_document(fixture(c.file));
  if (!c.want) {
    ASSERT_FALSE(got);
    // Both rejected fixtures must fail at parsing, which is the only way parse_probe_document can
    // fail.
    EXPECT_THAT(got.error().message(), HasSubstr("not JSON"));
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  // Comparing describe() text means fields absent on one side and set on the other show up in the
  // diff as null against a value.
  EXPECT_EQ(describe(*got), describe(*c.want));
}

// The case name becomes the test name, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(WindowsProbe, ProbeDocumentTest, testing::ValuesIn(kDocumentCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Empty text and a bare line break are not JSON, so output from a script that printed nothing is
// rejected rather than read as an empty document.
TEST(WindowsProbe, EmptyOutputIsNotADocument) {
  EXPECT_FALSE(parse_probe_document(""));
  EXPECT_FALSE(parse_probe_document("\r\n"));
}

// Non-object documents of every JSON kind parse successfully. None has a `net` member, so the link
// is "other", and the disk and task-manager records are present but empty.
TEST(WindowsProbe, MissingMembersLeaveEveryFieldAbsent) {
  for (std::string_view doc : {"{}", "[]", "null", "42"}) {
    const auto got = parse_probe_document(doc);
    ASSERT_TRUE(got) << doc;
    // No adapters: no video controllers and no nvidia-smi rows leave the list empty.
    const SlowProbeResult want{.network = NetworkTelemetry{.connection_type = "other"},
                               .disk = DiskTelemetry{},
                               .task_manager = TaskManagerDetails{}};
    EXPECT_EQ(describe(*got), describe(want)) << doc;
  }
}

// The network fields of documents that differ only in their `net` and `wlan` members.
struct NetworkCase {
  // Becomes the test name, so it follows the same naming rule as DocumentCase.
  std::string_view name;
  std::string_view members;  // the document's members, without the braces
  // Compared as JSON, so every field not listed here must come out absent.
  NetworkTelemetry want;
};

// Prints just the name; the members are printed with the document on a parse failure.
void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

// Worked cases of the network rules. A receive rate of "n/a" falls back to "1 Gbps", giving 1000,
// and the link is ethernet because "WLAN" holds no "wi-fi". A BSSID line never counts as an SSID,
// and an empty SSID value lets the next SSID line win. Lowercase keys match nothing. Runs of
// colons are dropped. "net":null makes ethernet, and no `net` member at all makes other. MediaType
// "802.3" stays ethernet.
const NetworkCase kNetworkCases[] = {
    {"GigabitsToMegabits",
     R"("net":{"Name":"Ethernet","LinkSpeed":"2.5 Gbps"})",
     {.adapter_name = "Ethernet", .connection_type = "ethernet", .link_speed_mbps = 2500}},
    {"KilobitsToOneDecimal",
     R"("net":{"Name":"Ethernet","LinkSpeed":"100 Kbps"})",
     {.adapter_name = "Ethernet", .connection_type = "ethernet", .link_speed_mbps = 0.1}},
    {"MegabitsKeepOneDecimal",
     R"("net":{"Name":"Ethernet","LinkSpeed":"866.7 Mbps"})",
     {.adapter_name = "Ethernet", .connection_type = "ethernet", .link_speed_mbps = 866.7}},
    {"MegabitsRoundedToOneDecimal",
     R"("net":{"Name":"Ethernet","LinkSpeed":"54.25 Mbps"})",
     {.adapter_name = "Ethernet", .connection_type = "ethernet", .link_speed_mbps = 54.3}},
    {"LinkSpeedWithoutNumber",
     R"("net":{"Name":"Ethernet","LinkSpeed":"Gbps"})",
     {.adapter_name = "Ethernet", .connection_type = "ethernet"}},
    {"LinkSpeedNotText",
     R"("net":{"Name":"Ethernet","LinkSpeed":1000000000})",
     {.adapter_name = "Ethernet", .connection_type = "ethernet"}},
    {"DescriptionBeforeName",
     R"("net":{"Name":"Ethernet 3","InterfaceDescription":"Realtek PCIe 2.5GbE Family Controller"})",
     {.adapter_name = "Realtek PCIe 2.5GbE Family Controller", .connection_type = "ethernet"}},
    {"ReceiveRateWinsOverLinkSpeed",
     R"("net":{"Name":"WLAN","LinkSpeed":"866.7 Mbps"},"wlan":"    SSID : Lab\r\n    Receive rate (Mbps)    : 1201\r\n")",
     {.adapter_name = "WLAN", .connection_type = "wifi", .ssid = "Lab", .link_speed_mbps = 1201}},
    {"ReceiveRateNotANumberFallsBack",
     R"("net":{"Name":"WLAN","LinkSpeed":"1 Gbps"},"wlan":"Receive rate (Mbps) : n/a")",
     {.adapter_name = "WLAN", .connection_type = "ethernet", .link_speed_mbps = 1000}},
    {"SignalPercent",
     R"("net":null,"wlan":"    Signal                 : 87%\n    SSID : x")",
     {.connection_type = "wifi", .ssid = "x", .signal_pct = 87}},
    {"SignalNotANumber", R"("wlan":"    Signal : strong%%")", {.connection_type = "other"}},
    {"BssidIsNotSsidAndEmptyValuesAreSkipped",
     R"("wlan":"    BSSID : 74:ac:b9:12:34:56\r\n    SSID                   : \r\n    SSID : Second\r\n")",
     {.connection_type = "wifi", .ssid = "Second"}},
    {"KeysAreCaseSensitive",
     R"("wlan":"    ssid : lower\r\n    radio type : 802.11n")",
     {.connection_type = "other"}},
    {"ColonsDroppedFromValues",
     R"("wlan":"Radio type :: 802.11ac\nSSID:Net")",
     {.connection_type = "wifi", .ssid = "Net", .radio_type = "802.11ac"}},
    {"NetNullWithoutSsidIsEthernet",
     R"("net":null,"wlan":"There is no wireless interface.")",
     {.connection_type = "ethernet"}},
    {"NoNetIsOther", R"("wlan":"")", {.connection_type = "other"}},
    {"NoNetButSsidIsWifi", R"("wlan":"SSID : Cafe")", {.connection_type = "wifi", .ssid = "Cafe"}},
    {"WifiByAdapterName",
     R"("net":{"Name":"Wi-Fi 2","LinkSpeed":"144 Mbps"})",
     {.adapter_name = "Wi-Fi 2", .connection_type = "wifi", .link_speed_mbps = 144}},
    {"WifiByMediaType",
     R"("net":{"Name":"WLAN","MediaType":"Native 802.11","LinkSpeed":"300 Mbps"})",
     {.adapter_name = "WLAN", .connection_type = "wifi", .link_speed_mbps = 300}},
    {"WiredMediaType",
     R"("net":{"Name":"LAN","MediaType":"802.3"})",
     {.adapter_name = "LAN", .connection_type = "ethernet"}},
};

class ProbeNetworkTest : public testing::TestWithParam<NetworkCase> {};

TEST_P(ProbeNetworkTest, ReadsTheAdapterAndWirelessText) {
  const NetworkCase& c = GetParam();
  // The members are wrapped in braces to make the one-object document the parser expects; an empty
  // member list would give "{}".
  const std::string doc = "{" + std::string(c.members) + "}";
  const auto got = parse_probe_document(doc);
  ASSERT_TRUE(got) << got.error().message() << "\n" << doc;
  // network is filled for every parsed document, so its absence here would mean
  // parse_probe_document stopped filling it.
  ASSERT_TRUE(got->network);
  // Only the network record is compared; the rest of these small documents is empty anyway.
  EXPECT_EQ(protocol::to_json(*got->network).dump(), protocol::to_json(c.want).dump());
}

// Shares the WindowsProbe prefix with the document cases, so both suites can be selected with one
// filter.
INSTANTIATE_TEST_SUITE_P(WindowsProbe, ProbeNetworkTest, testing::ValuesIn(kNetworkCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WindowsProbe, ScriptHoldsTheStatementsInOrder) {
  const std::string script = probe_script();
  // The script's documented first character is a line break.
  EXPECT_EQ(script.front(), '\n');
  // A double quote would split or end the -Command argument on a Windows command line.
  EXPECT_EQ(script.find('"'), std::string::npos) << "double quotes do not survive command lines";
  const std::string_view in_order[] = {
      "$ErrorActionPreference = 'SilentlyContinue'",
      "$gpus = @(Get-CimInstance Win32_VideoController |",
      " Select-Object Name, AdapterRAM, DriverVersion)",
      "$nv = $null",
      "Get-Command nvidia-smi",
      "$nvRaw = nvidia-smi",
      " --query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu",
      " --format=csv,noheader,nounits;",
      "if ($nvRaw) { $nv = @($nvRaw) }",
      "Get-Counter -Counter",
      "'\\Process(_Total)\\Thread Count'",
      "'\\Process(_Total)\\Handle Count'",
      "'\\LogicalDisk(_Total)\\% Disk Time'",
      "'\\LogicalDisk(_Total)\\Disk Read Bytes/sec'",
      "'\\LogicalDisk(_Total)\\Disk Write Bytes/sec'",
      "'\\Memory\\Committed Bytes'",
      "'\\Memory\\Commit Limit'",
      "'\\GPU Adapter Memory(*)\\Shared Usage'",
      "'\\GPU Engine(*)\\Utilization Percentage'",
      ".CounterSamples",
      "-match 'gpu engine'",
      "-match 'engtype_([^_]+)$'",
      "-match 'gpu adapter memory'",
      "Path = $p; CookedValue = [double]$s.CookedValue",
      "$net = Get-NetAdapter",
      " | Where-Object { $_.Status -eq 'Up' -and $_.Virtual -eq $false }",
      " | Sort-Object LinkSpeed -Descending",
      " | Select-Object -First 1 Name, InterfaceDescription, LinkSpeed, MediaType",
      "$wlanText = netsh wlan show interfaces",
      "$cpu = Get-CimInstance Win32_Processor",
      " | Select-Object -First 1 CurrentClockSpeed, MaxClockSpeed",
      "$osInfo = Get-CimInstance Win32_OperatingSystem | Select-Object NumberOfProcesses",
      "gpus = $gpus",
      "nvidia = $nv",
      "gpuEngPct = [math]::Min(100, [math]::Round($gpuEngMax, 1))",
      "gpuSharedMb = [math]::Round($sharedMaxBytes / 1MB)",
      "net = $net",
      "wlan = ($wlanText -join [Environment]::NewLine)",
      "cpu = $cpu",
      "osInfo = $osInfo",
      "counters = $counters",
      "ConvertTo-Json -Depth 4 -Compress",
  };
  // Each piece is searched for from the end of the previous match, so a missing statement, a
  // reordered one or a changed fragment fails with that piece named.
  std::size_t at = 0;
  for (std::string_view piece : in_order) {
    const auto found = script.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece;
    at = found + piece.size();
  }
}

#if !defined(_WIN32)  // the stand-in powershell is a shell script
// PATH holds only the test's own bin directory plus /usr/bin and /bin, so each test decides which
// tools exist.
class WindowsProbeRunTest : public testing_support::FakeToolsTest {};

// The fake powershell exits 3 unless it gets exactly the three flags and one more argument, and
// exits 4 unless that argument contains ConvertTo-Json. A pass therefore proves the whole script
// arrived as a single fourth argument, after which the fake prints the laptop capture.
TEST_F(WindowsProbeRunTest, RunsPowershellWithTheScriptAsOneArgument) {
  // The fake checks its arguments the way powershell would need them, then prints a capture.
  tool("powershell",
       "[ \"$1\" = -NoProfile ] && [ \"$2\" = -NonInteractive ] && [ \"$3\" = -Command ] && "
       "[ $# -eq 4 ] || exit 3\n"
       "case \"$4\" in *ConvertTo-Json*) ;; *) exit 4 ;; esac\n"
       "cat '" +
           std::string(VQ_TELEMETRY_TESTDATA) + "/laptop_wifi.json'");
  // Goes through the real process runner and then parse_probe_document on the fake's output.
  const auto got = run_windows_probe();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->network->ssid, "HomeNet-5G");
  ASSERT_EQ(got->gpu_adapters.size(), 1u);
  // 2988 is the laptop capture's thread count, so this checks that the counters reached
  // task_manager.
  EXPECT_EQ(got->task_manager->thread_count, 2988u);
}

// Before any tool is written, powershell can only be found if /usr/bin or /bin has one, so the
// start is expected to fail.
TEST_F(WindowsProbeRunTest, FailsWhenPowershellFails) {
  EXPECT_FALSE(run_windows_probe()) << "no powershell on PATH";

  // Valid JSON with exit code 1 still fails: the exit code is checked before the output is parsed.
  tool("powershell", "echo '{}'; exit 1");
  auto got = run_windows_probe();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("exited with code 1"));

  // Exit code 0 with plain error text gets past the exit check and fails only at parsing.
  tool("powershell", "echo 'Get-Counter : Access is denied.'");
  got = run_windows_probe();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("not JSON"));
}
#endif

}  // namespace
}  // namespace velloquin::telemetry
