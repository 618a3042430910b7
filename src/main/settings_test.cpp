/*
 * Pins the stored-settings code: the SID derivation against a SID Windows itself assigns, the
 * exact rule strings per path, argument parsing, the order in which the command line, variables,
 * stored values and defaults win, the JSON round trip and its refusals, the masked listing, and
 * base64 at every padding length. env_of supplies a fixed variable set in place of the process
 * environment, so merging runs on known input.
 */
#include "main/settings.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::main {
namespace {

using Env = std::map<std::string, std::string>;

// Copies the map into the lambda so the returned getter stays valid after env goes out of scope;
// an absent name gives nullopt, as an unset variable would.
auto env_of(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ServiceSid, IsTheVirtualAccountsSidWindowsDerivesFromTheName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Windows' own: the well-known SID of NT SERVICE\TrustedInstaller.
      {"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
      // Case does not matter: the name is upper-cased first.
      {"trustedinstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
  };
  for (const auto& [name, sid] : cases) EXPECT_EQ(service_sid(name), sid) << name;
  // For the service's own name only the shape is asserted: the prefix, the dash count, and that it
  // differs from another name's SID.
  const std::string ours = service_sid(kServiceName);
  EXPECT_THAT(ours, testing::StartsWith("S-1-5-80-"));
  EXPECT_EQ(std::count(ours.begin(), ours.end(), '-'), 8) << ours;  // five numbers after 80
  EXPECT_NE(ours, service_sid("TrustedInstaller"));
}

TEST(DataSddl, GivesSystemAndAdministratorsAllAndTheServiceOnlyWhatItNeeds) {
  // Any SID text works here, since data_sddl pastes it into the service's entry verbatim.
  const std::string sid = "S-1-5-80-1-2-3-4-5";
  const std::vector<std::pair<DataPath, std::string>> cases = {
      {DataPath::kRoot, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;S-1-5-80-1-2-3-4-5)"},
      {DataPath::kWritable,
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;S-1-5-80-1-2-3-4-5)"},
      {DataPath::kSettings, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-80-1-2-3-4-5)"},
  };
  for (const auto& [path, sddl] : cases) {
    EXPECT_EQ(data_sddl(path, sid), sddl);
    // Never Everyone, Users or Authenticated Users, and nothing inherited from above.
    for (const char* other : {";WD)", ";BU)", ";AU)", ";IU)"}) {
      EXPECT_EQ(data_sddl(path, sid).find(other), std::string::npos);
    }
  }
}

TEST(StoredOptions, ReadsBothSpellingsAndRefusesWhatCannotBeStored) {
  // Mixes both spellings, a bare flag, an empty value and the token, which is accepted here even
  // though the JSON never stores it in the clear.
  const std::vector<std::string> args = {"--coordinator", "http://127.0.0.1:4000", "--room-id=r1",
                                         "--gpu",         "--cpu-limit=",          "--token",
                                         "s3cret"};
  auto options = options_from_args(args);
  ASSERT_TRUE(options) << options.error().chain();
  const std::map<std::string, std::string> want = {{"coordinator", "http://127.0.0.1:4000"},
                                                   {"room-id", "r1"},
                                                   {"gpu", "true"},
                                                   {"token", "s3cret"}};
  EXPECT_EQ(*options, want);  // the empty cpu limit leaves the stored one alone

  // One case per refusal: an unknown name, a non-flag at the end with no value, a value given to a
  // flag, and an argument without "--".
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--colour", "red"}, "--colour is not an option"},
      {{"--room-id"}, "--room-id needs a value"},
      {{"--gpu=true"}, "--gpu is a flag"},
      {{"room"}, "expected an option"},
  };
  for (const auto& [input, message] : bad) {
    auto refused = options_from_args(input);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().chain(), testing::HasSubstr(message));
  }
}

TEST(StoredOptions, SitBelowTheCommandLineAndTheEnvironmentAndAboveTheDefaults) {
  // "task-network" is a flag stored as "false", so it appears in no expected argv.
  const std::map<std::string, std::string> stored = {{"coordinator", "http://stored"},
                                                     {"room-id", "stored-room"},
                                                     {"token", "stored-token"},
                                                     {"gpu", "true"},
                                                     {"cpu-limit", "40"},
                                                     {"task-network", "false"}};
  const std::map<std::string, std::string> defaults = {{"state-dir", "C:\\PD\\state"},
                                                       {"cpu-limit", "99"}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> want;
  };
  // In the first case stored values come out in sorted key order, the stored cpu-limit 40 hides
  // the default 99, and only state-dir comes from the defaults. In the second, set variables
  // suppress token and gpu whatever their text, and the command line suppresses room-id and
  // state-dir. In the third, "--token=x" after "--" does not count, so the stored token is still
  // injected while every option with a variable set is left out.
  const std::vector<Case> cases = {
      {"stored and defaults fill in",
       {"exe", "service", "run"},
       {},
       {"exe", "--coordinator=http://stored", "--cpu-limit=40", "--gpu", "--room-id=stored-room",
        "--token=stored-token", "--state-dir=C:\\PD\\state", "service", "run"}},
      {"the command line and the variables win",
       {"exe", "--room-id", "cli-room", "--state-dir=D:\\s"},
       {{"VELLOQUIN_TOKEN", "env-token"}, {"VELLOQUIN_GPU", "false"}},
       {"exe", "--coordinator=http://stored", "--cpu-limit=40", "--room-id", "cli-room",
        "--state-dir=D:\\s"}},
      {"an option after -- is not an option",
       {"exe", "--", "--token=x"},
       {{"VELLOQUIN_COORDINATOR", "http://env"},
        {"VELLOQUIN_ROOM_ID", "r"},
        {"VELLOQUIN_CPU_LIMIT", "5"},
        {"VELLOQUIN_GPU", "true"},
        {"VELLOQUIN_STATE_DIR", "s"}},
       {"exe", "--token=stored-token", "--", "--token=x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_stored_options(c.args, stored, defaults, env_of(c.env)), c.want);
  }
}

TEST(Settings, KeepTheTokenOnlyProtectedAndReadBackWhatTheyWrote) {
  StoredSettings settings;
  settings.options = {
      {"coordinator", "http://127.0.0.1:4000"}, {"room-id", "r1"}, {"token", "plain-token-text"}};
  // The protected token is arbitrary base64 here; only that it comes back unchanged matters.
  settings.protected_token = base64_encode("opaque blob");
  const std::string text = settings_to_json(settings);
  // The clear token put in options must not reach the written text, and it is also absent from
  // what is read back.
  EXPECT_EQ(text.find("plain-token-text"), std::string::npos) << text;
  auto back = settings_from_json(text);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->protected_token, settings.protected_token);
  const std::map<std::string, std::string> want = {{"coordinator", "http://127.0.0.1:4000"},
                                                   {"room-id", "r1"}};
  EXPECT_EQ(back->options, want);

  // A truncated document fails parsing and is reported with the same message as a non-object.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[]", "not a JSON object"},
      {"{\"options\":{\"colour\":\"red\"}}", "unknown option 'colour'"},
      {"{\"options\":{\"token\":\"clear\"}}", "unknown option 'token'"},
      {"{\"options\":{\"cpu-limit\":5}}", "not text"},
      {"{\"token\":{\"protection\":\"none\",\"data\":\"x\"}}", "not one this program protected"},
      {"{\"options\":", "not a JSON object"},
  };
  for (const auto& [input, message] : bad) {
    auto refused = settings_from_json(input);
    ASSERT_FALSE(refused) << input;
    EXPECT_THAT(refused.error().chain(), testing::HasSubstr(message)) << input;
  }
}

TEST(Settings, ShowMasksTheToken) {
  const std::string shown = describe_settings({{"room-id", "r1"}, {"cpu-limit", "50"}}, true);
  // Lines follow the table's order, not the map's: room-id, token, then cpu-limit.
  EXPECT_EQ(shown, "room-id = r1\ntoken = ******** (kept encrypted)\ncpu-limit = 50\n");
  // With nothing stored the token line still appears.
  EXPECT_THAT(describe_settings({}, false), testing::HasSubstr("token = (not set)"));
}

TEST(Base64, RoundTripsEveryLengthAndRefusesMalformedText) {
  // Lengths 0 to 4 cover no padding, two '=' and one '='.
  const std::vector<std::pair<std::string, std::string>> known = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& [plain, encoded] : known) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
  }
  std::string bytes;
  // All 256 byte values round-trip, zero and the bytes a signed char holds as negative included.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  // Refused in turn: a length not a multiple of four, '=' in the second position, padding before
  // the last group, a character outside the alphabet, and a leading '='.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "=Zm9"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velloquin::main
