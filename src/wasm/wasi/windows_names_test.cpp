// The names a guest may use on Windows, on every build: each row is a guest path and how a
// Windows lookup must answer it before asking the system.
#include "wasm/wasi/windows_names.hpp"

#include <gtest/gtest.h>

#include "wasm/wasi/context.hpp"

namespace velloquin::wasm::wasi::windows_names {
namespace {

struct Row {
  const char* name;
  const char* path;
  std::uint32_t errno_;
};

class WindowsPath : public testing::TestWithParam<Row> {};

TEST_P(WindowsPath, IsAnsweredAsOnTheTable) {
  EXPECT_EQ(path_errno(GetParam().path), GetParam().errno_) << GetParam().path;
}

const Row kRows[] = {
    // Plain names, including ones that only look odd.
    {"Plain", "dir/file.txt", kSuccess},
    {"DotsInside", "a.b.c/..hidden", kSuccess},
    {"DotAndDotDot", "./a/../b", kSuccess},
    {"DeviceNameInsideLongerName", "console/nullable/com10/lpt0x", kSuccess},
    {"LeadingSpace", " a", kSuccess},
    {"Unicode", "caf\xC3\xA9/\xE6\x96\x87", kSuccess},
    {"TildeNotShort", "backup~/~file/a~b", kSuccess},
    {"ShortNameShape", "PROGRA~1/file", kSuccess},  // allowed here; the walk checks what it opened
    // Drives, UNC and device paths.
    {"DriveLetter", "C:/Windows", kNotcapable},
    {"DriveRelative", "c:secret", kNotcapable},
    {"DriveDeeper", "a/D:", kNotcapable},
    {"DevicePath", "//./PhysicalDrive0", kNotcapable},
    {"UncForwardSlashes", "//server/share/file", kNotcapable},
    {"Win32FilePath", "//?/C:/x", kNotcapable},
    {"BackslashUnc", "\\\\server\\share", kNotcapable},
    {"BackslashDevice", "\\\\.\\pipe\\x", kNotcapable},
    // A backslash inside a name would climb.
    {"BackslashClimb", "a\\..\\..\\etc", kNotcapable},
    {"BackslashAtEnd", "a\\", kNotcapable},
    // Alternate data streams.
    {"Stream", "file.txt:hidden", kNotcapable},
    {"StreamType", "file.txt::$DATA", kNotcapable},
    {"DirectoryStream", "dir:$I30:$INDEX_ALLOCATION/x", kNotcapable},
    // Reserved device names, any case, any extension.
    {"Con", "CON", kNotcapable},
    {"NulLower", "out/nul", kNotcapable},
    {"AuxWithExtension", "aux.txt", kNotcapable},
    {"PrnTwoExtensions", "Prn.tar.gz", kNotcapable},
    {"Com1", "com1", kNotcapable},
    {"Com9Extension", "COM9.log", kNotcapable},
    {"Lpt1Mixed", "lPt1", kNotcapable},
    {"Com0", "COM0", kNotcapable},
    {"ComSuperscript", "COM\xC2\xB9", kNotcapable},
    {"LptSuperscript", "lpt\xC2\xB3.txt", kNotcapable},
    {"ConSpaceBeforeExtension", "CON .txt", kNotcapable},
    {"ConsoleInput", "conin$", kNotcapable},
    // Names Windows would change: trailing dots and spaces, reserved characters.
    {"TrailingDot", "file.", kInval},
    {"TrailingDots", "dir../x", kInval},
    {"TrailingSpace", "file ", kInval},
    {"Wildcard", "*.txt", kInval},
    {"Question", "what?", kInval},
    {"Pipe", "a|b", kInval},
    {"Quote", "\"q\"", kInval},
    {"Angle", "<a>", kInval},
    {"Control", "a\x01", kInval},
    // An escape anywhere outweighs a name that is only invalid.
    {"InvalidThenEscape", "a./CON", kNotcapable},
};

INSTANTIATE_TEST_SUITE_P(Table, WindowsPath, testing::ValuesIn(kRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WindowsComponent, ShortNameShapesAreFlaggedForTheWalk) {
  for (const char* name : {"PROGRA~1", "progr~12", "ABCDEF~1.TXT", "a~1.b", "LONG~F30"}) {
    EXPECT_EQ(component(name), Verdict::kMayBeShortName) << name;
  }
  for (const char* name : {"LONGNAME1~1", "A~1.LONG", "~1", "A~B-C", "A~", "file.txt"}) {
    EXPECT_EQ(component(name), Verdict::kPlain) << name;
  }
}

}  // namespace
}  // namespace velloquin::wasm::wasi::windows_names
