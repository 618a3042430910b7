/*
 * Checks the pure text helpers against exact expected strings: quoting of single arguments and the
 * joined command line, then the environment block's merging, filtering, sorting and NUL ends, and
 * the lookup of one value with names compared without regard to case.
 */
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

namespace velloquin::platform {
namespace {

using namespace std::string_literals;

TEST(WindowsCommandLine, QuotesAsTheRuntimeParsesBack) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  // The trailing backslash in "C:\dir with space\" is doubled because the added closing quote
  // follows it, while "ends\\" needs no quotes, so its two backslashes stay as they are.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"quote\"inside", "\"quote\\\"inside\""},
      {"C:\\dir\\file", "C:\\dir\\file"},  // backslashes not before a quote stay single
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"back\\\"quote", "\"back\\\\\\\"quote\""},
      {"ends\\\\", "ends\\\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windows_command_line("C:\\Program Files\\py.exe", {"-3", "script.py", ""}),
            "\"C:\\Program Files\\py.exe\" -3 script.py \"\"");
}

TEST(WindowsEnvironment, ABlockWithCaseInsensitiveNamesSortedAndDoubleEnded) {
  // The `s` literals keep embedded NULs; a plain literal would end at its first NUL. An empty list
  // still gives two NULs.
  EXPECT_EQ(windows_environment_block({}), "\0\0"s);
  // "PATH=C:\y" replaces "Path=C:\x". "bad" and "=" are dropped, and the entry holding a NUL is
  // absent from the expected block.
  EXPECT_EQ(windows_environment_block(
                {"b=2", "Path=C:\\x", "A=1", "PATH=C:\\y", "=C:=C:\\", "bad", "=", "z=with\0nul"s}),
            "=C:=C:\\\0A=1\0b=2\0PATH=C:\\y\0\0"s);
  // The later "PATH=b" wins over "Path=a", and "PATHEXT" does not match "path" by its prefix.
  EXPECT_EQ(windows_env_value({"Path=a", "PATH=b", "PATHEXT=.EXE"}, "path"), "b");
  EXPECT_EQ(windows_env_value({"PATHEXT=.EXE"}, "PATH"), "");
}

}  // namespace
}  // namespace velloquin::platform
