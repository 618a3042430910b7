/*
 * Tests the nvidia-smi row parser over a table of single lines, splitting of a whole output,
 * name-based classification, conversion of rows to adapters with ordering by kind, and which texts
 * read_decimal accepts. The row cases run as one parameterized test whose instance names come from
 * each case's name field; the other tests loop over pairs of input and expected value.
 */
#include "telemetry/gpu_adapters.hpp"

#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "telemetry/tool_text.hpp"

namespace velloquin::telemetry {
namespace {

struct RowCase {
  std::string_view name;
  std::string_view line;
  std::optional<NvidiaSmiRow> row;  // empty: the line gives no row
};

// gtest calls this to show a case in failure messages instead of its raw bytes.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name << ": " << c.line; }

// Names must be unique and valid test identifiers, since the instantiation below uses them as test
// names.
const RowCase kRowCases[] = {
    {"AllFigures", "NVIDIA GeForce RTX 4070, 3, 1157, 12282, 41",
     NvidiaSmiRow{"NVIDIA GeForce RTX 4070", 3, 1157, 12282, 41}},
    {"BlanksAroundPieces", "  Tesla T4 ,12.5,  0 , 15360,  38  \r",
     NvidiaSmiRow{"Tesla T4", 12.5, 0, 15360, 38}},
    {"NotAvailableFieldsAbsent", "NVIDIA A10G, [N/A], 512, [Not Supported], [N/A]",
     NvidiaSmiRow{"NVIDIA A10G", std::nullopt, 512, std::nullopt, std::nullopt}},
    {"EmptyNameIsNamedForTheVendor", ", 40, 100, 200, 50",
     NvidiaSmiRow{"NVIDIA GPU", 40, 100, 200, 50}},
    {"MissingTrailingPieces", "Quadro P2000, 7",
     NvidiaSmiRow{"Quadro P2000", 7, std::nullopt, std::nullopt, std::nullopt}},
    {"NotNumbersAbsent", "GPU, 12%, inf, nan, 0x1F",
     NvidiaSmiRow{"GPU", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    {"NameOnly", "NVIDIA H100 PCIe",
     NvidiaSmiRow{"NVIDIA H100 PCIe", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    {"EmptyPiecesAbsent", "NVIDIA L4,,, ,",
     NvidiaSmiRow{"NVIDIA L4", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    {"BlankLine", "   \t ", std::nullopt},
    {"EmptyLine", "", std::nullopt},
};

class NvidiaSmiRowTest : public testing::TestWithParam<RowCase> {};

TEST_P(NvidiaSmiRowTest, ParsesOneLine) {
  const RowCase& c = GetParam();
  const std::optional<NvidiaSmiRow> got = parse_nvidia_smi_row(c.line);
  // Presence must match before the fields are compared, so an unexpected row fails here instead of
  // reading an empty optional.
  ASSERT_EQ(got.has_value(), c.row.has_value());
  if (!got) return;
  EXPECT_EQ(got->name, c.row->name);
  EXPECT_EQ(got->utilization, c.row->utilization);
  EXPECT_EQ(got->memory_used, c.row->memory_used);
  EXPECT_EQ(got->memory_total, c.row->memory_total);
  EXPECT_EQ(got->temperature, c.row->temperature);
}

INSTANTIATE_TEST_SUITE_P(GpuAdapters, NvidiaSmiRowTest, testing::ValuesIn(kRowCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(GpuAdapters, RowsOfAWholeOutputSkipBlankLines) {
  // CRLF endings and an empty middle line: the blank line gives no row, so rows[1] is the second
  // GPU.
  const auto rows = parse_nvidia_smi_rows("Tesla T4, 1, 2, 3, 4\r\n\r\nTesla T4, 5, 6, 7, 8\r\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].utilization, 5.0);
}

TEST(GpuAdapters, ClassifiesByNameFirstMatchWins) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Microsoft Basic Display Adapter", "virtual"},
      {"Parsec Virtual Display Adapter", "virtual"},
      {"VMware SVGA 3D", "virtual"},
      {"Mirage Driver", "virtual"},
      {"NVIDIA Virtual GPU (GRID)", "virtual"},  // "virtual" is tested before "nvidia"
      {"NVIDIA GeForce RTX 4070", "dedicated"},
      {"GeForce GTX 1080", "dedicated"},
      {"Quadro P2000", "dedicated"},
      {"Tesla V100-PCIE-16GB", "dedicated"},
      {"AMD Radeon RX 6600", "dedicated"},
      {"AMD Radeon Pro W6800", "dedicated"},
      {"Intel(R) Arc(TM) A770 Graphics", "integrated"},  // "arc(tm) a" is not "arc a"
      {"Intel Arc A380", "dedicated"},
      {"AMD Radeon(TM) Graphics", "integrated"},
      {"Intel(R) UHD Graphics 770", "integrated"},
      {"Matrox G200eR2", "integrated"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(classify_gpu(name), kind) << name;
}

TEST(GpuAdapters, AdaptersFromRowsOrderedByKind) {
  // The RTX row's load of 140 and the unnamed row's -3 check clamping; the GRID row is virtual, so
  // after ordering the expected sequence is integrated, the two dedicated rows in input order,
  // then virtual.
  std::vector<NvidiaSmiRow> rows = {
      NvidiaSmiRow{"NVIDIA GeForce RTX 3090", 140, 20000, 24576, 71},
      NvidiaSmiRow{"GRID Virtual GPU", std::nullopt, 1, 2, std::nullopt},
      NvidiaSmiRow{"NVIDIA GPU", -3, std::nullopt, std::nullopt, std::nullopt},
      NvidiaSmiRow{"Integrated Thing", 5, 6, 7, 8},
  };
  auto adapters = adapters_from_rows(rows);
  order_by_kind(adapters);
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name, "Integrated Thing");
  EXPECT_EQ(adapters[0].kind, "integrated");
  EXPECT_EQ(adapters[1].name, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(adapters[1].utilization_pct, 100.0) << "clamped to 100";
  EXPECT_EQ(adapters[1].vram_used_mb, 20000.0);
  EXPECT_EQ(adapters[1].vram_total_mb, 24576.0);
  EXPECT_EQ(adapters[1].temperature_c, 71.0);
  // adapters_from_rows never sets shared memory or driver version.
  EXPECT_FALSE(adapters[1].shared_used_mb);
  EXPECT_FALSE(adapters[1].driver_version);
  EXPECT_EQ(adapters[2].name, "NVIDIA GPU") << "dedicated ones keep their order";
  EXPECT_EQ(adapters[2].utilization_pct, 0.0) << "clamped to 0";
  EXPECT_FALSE(adapters[2].vram_used_mb);
  EXPECT_EQ(adapters[3].kind, "virtual");
  EXPECT_EQ(adapters[3].utilization_pct, 0.0) << "absent load counts as 0";
}

TEST(ToolText, ReadsWholeFiniteDecimalsOnly) {
  // Only a whole string that is a finite decimal counts: a sign or exponent is allowed, but
  // surrounding blanks, a percent sign, hex, inf, nan and overflow to infinity such as "1e999" are
  // not.
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"87", 87.0},
      {"-3.5", -3.5},
      {"+2", 2.0},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"866.7", 866.7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12%", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {"0x10", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_decimal(text), want) << '"' << text << '"';
}

}  // namespace
}  // namespace velloquin::telemetry
