/*
 * Checks request signatures against fixed expected hex values, the exact canonical manifest text,
 * the sort order of inputs, and which manifest or signature changes verify_manifest accepts or
 * refuses. Signing cases run as a parameterized suite, with each instance named by its case's name
 * field.
 */
#include "protocol/crypto.hpp"

#include <gtest/gtest.h>

namespace velloquin::protocol {
namespace {

// Expected signatures were computed independently with Python's hmac module.
struct SignCase {
  std::string_view name;
  std::string key;
  std::string method;
  std::string path;
  std::uint64_t ts;
  std::string room;
  // Lower-case hex, as sign_request returns it.
  std::string expected;
};

// Lets gtest print a failing parameter as its name rather than as raw bytes.
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

// The second case expects the same value as the first because the method is upper-cased before
// signing. The last case uses a 100-byte key, longer than SHA-256's 64-byte block, which HMAC
// hashes first.
const SignCase kSignCases[] = {
    {"Handshake", "room-secret", "GET", "/ws", 1767225600, "room-1",
     "66463fc01d4467532a2d2c8ff9e64c68ffb0466e6eb8b5b998c0e09f45ad4a61"},
    {"LowerCaseMethodIsUpperCased", "room-secret", "get", "/ws", 1767225600, "room-1",
     "66463fc01d4467532a2d2c8ff9e64c68ffb0466e6eb8b5b998c0e09f45ad4a61"},
    {"EmptyKeyAndClockBeforeEpoch", "", "PUT", "/api/artifacts/a1/chunks/0", 0, "r",
     "bc699d50a7dfbdd191e77b04ac2adb9ee28aa1f000bd369f040f7c50a9e82837"},
    {"KeyLongerThanABlock", std::string(100, 'k'), "POST", "/api/artifacts/init", 42, "room",
     "f42ded21d623aa63a1a09eac3c8c077ae7e8c0b6e4ef2796912555e1e633fcc6"},
};

class SignRequestTest : public testing::TestWithParam<SignCase> {};

TEST_P(SignRequestTest, MatchesIndependentHmac) {
  const SignCase& c = GetParam();
  EXPECT_EQ(sign_request(c.key, c.method, c.path, c.ts, c.room), c.expected);
}

// Each test is named after its case's name field, so those names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Crypto, SignRequestTest, testing::ValuesIn(kSignCases),
                         [](const auto& p) { return std::string(p.param.name); });

TaskManifest sample_manifest() {
  TaskManifest m;
  m.job_id = "job-1";
  m.task_id = "task-1";
  m.room_id = "room-1";
  m.attempt = 2;
  m.runtime = "python";
  m.entrypoint = "main.py";
  m.args = {"--n", "5"};
  // std::map orders the env entries, so "A" renders before "B" whatever order they are written in
  // here.
  m.env = {{"B", "x,y"}, {"A", "1"}};
  // Out of order on purpose: the canonical text sorts by artifactId:filename.
  m.inputs = {{"a2", "x.csv", "00FF", 3, true}, {"a1", "data.bin", "abcdef", 10, std::nullopt}};
  m.output_filename = "out.json";
  m.timeout_sec = 60;
  m.resources = {1.0, 1024, "none"};
  return m;
}

// The literal is split after "\x1f" because "\x1f5" would be read as one hex escape and swallow
// the "5".
constexpr std::string_view kSampleCanonical =
    "velloquin-task-manifest-v1\njobId=job-1\ntaskId=task-1\nroomId=room-1\nattempt=2\n"
    "runtime=python\nentrypoint=main.py\nargs=--n\x1f"
    "5\nenv=A=1,B=x,y\ninputs=a1:data.bin:abcdef:10,a2:x.csv:00ff:3\n"
    "outputFilename=out.json\ntimeoutSec=60";
// This is the HMAC of kSampleCanonical under the key "room-secret".
constexpr std::string_view kSampleSignature =
    "9b71f4de3ed43f9a02057228c11b9e9e9d8277f96a1aee0de2e6fca24af2c1d1";

TEST(CanonicalManifest, RendersTwelveLinesUnescaped) {
  EXPECT_EQ(canonical_manifest(sample_manifest()), kSampleCanonical);
  TaskManifest empty = sample_manifest();
  empty.args.clear();
  empty.env.clear();
  empty.inputs.clear();
  const std::string text = canonical_manifest(empty);
  // With args, env and inputs cleared, their lines remain but with empty values.
  EXPECT_NE(text.find("\nargs=\nenv=\ninputs=\n"), std::string::npos) << text;
}

TEST(CanonicalManifest, InputOrderFollowsTheSortKeyOnly) {
  TaskManifest m = sample_manifest();
  m.inputs = {{"a", "bc", "1", 1, {}}, {"a", "b", "2", 2, {}}, {"a", "b", "3", 3, {}}};
  // "a:b" is a prefix of "a:bc" and sorts first; the two equal keys keep their order.
  EXPECT_NE(canonical_manifest(m).find("inputs=a:b:2:2,a:b:3:3,a:bc:1:1"), std::string::npos);
}

TEST(VerifyManifest, AcceptsOnlyTheExactTag) {
  const TaskManifest m = sample_manifest();
  const std::string sig(kSampleSignature);
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verify_manifest("room-secret", m, sig));
  EXPECT_TRUE(verify_manifest("room-secret", m, upper));
  EXPECT_TRUE(verify_manifest("room-secret", m, "  " + sig + "\n"));
  EXPECT_FALSE(verify_manifest("other-secret", m, sig));
  // 62 hex digits decode to 31 bytes and 66 to 33, so the length check refuses both. The odd count
  // of 63 and the non-hex "zz" are refused too.
  EXPECT_FALSE(verify_manifest("room-secret", m, sig.substr(0, 62)));
  EXPECT_FALSE(verify_manifest("room-secret", m, sig + "00"));
  EXPECT_FALSE(verify_manifest("room-secret", m, sig.substr(0, 63)));
  EXPECT_FALSE(verify_manifest("room-secret", m, "zz" + sig.substr(2)));
  EXPECT_FALSE(verify_manifest("room-secret", m, ""));

  // None of the fields changed here is in the signed text: cpu, metadata and shared are left out,
  // the hash is lower-cased, and inputs are re-sorted. The original signature therefore still
  // verifies.
  TaskManifest unsigned_fields = m;
  unsigned_fields.resources.cpu = 8;
  unsigned_fields.metadata = JsonValue{{"image", "alpine"}};
  unsigned_fields.inputs[0].shared = false;
  unsigned_fields.inputs[1].sha256 = "ABCDEF";
  std::swap(unsigned_fields.inputs[0], unsigned_fields.inputs[1]);
  EXPECT_TRUE(verify_manifest("room-secret", unsigned_fields, sig));

  TaskManifest reordered_args = m;
  std::swap(reordered_args.args[0], reordered_args.args[1]);
  // Args keep their order in the signed text, so swapping them breaks the signature.
  EXPECT_FALSE(verify_manifest("room-secret", reordered_args, sig));
}

}  // namespace
}  // namespace velloquin::protocol
