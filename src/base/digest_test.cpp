// Known answers (FIPS 180-2 and RFC 4231), the same on every build: OpenSSL's on Linux, CNG's on
// Windows.
#include "base/digest.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace velloquin::base {
namespace {

// One known-answer case; an empty key selects a plain sha256, so the HMAC of an empty key is
// covered by AnEmptyKeyIsAKey instead.
struct Vector {
  const char* name;
  std::string key;  // empty: a plain digest
  std::string message;
  const char* hex;
};

// Plain digests cover an empty message, one block, a message padded into two blocks and a million
// bytes; the HMAC cases use a short binary key, a short text key and a 131-byte key, longer than
// the 64-byte block, which HMAC hashes first.
const Vector kVectors[] = {
    {"Sha256Empty", "", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Sha256Abc", "", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"Sha256TwoBlocks", "", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"Sha256MillionA", "", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"HmacRfc4231Case1", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"HmacRfc4231Case2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"HmacRfc4231Case6", std::string(131, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};

class Digest : public testing::TestWithParam<Vector> {};

TEST_P(Digest, MatchesTheKnownAnswer) {
  const Vector& v = GetParam();
  const Sha256Digest got = v.key.empty() ? sha256(v.message) : hmac_sha256(v.key, v.message);
  EXPECT_EQ(to_hex(got), v.hex);
}

// The last argument names each instance after its vector, e.g.
// Known/Digest.MatchesTheKnownAnswer/Sha256Abc.
INSTANTIATE_TEST_SUITE_P(Known, Digest, testing::ValuesIn(kVectors),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 h;
  // The 56-byte text goes in as eight 7-byte pieces, none aligned to a block, yet must match the
  // one-shot digest.
  for (std::size_t i = 0; i < text.size(); i += 7) h.update(std::string_view(text).substr(i, 7));
  EXPECT_EQ(h.finish(), sha256(text));
}

// hmac_sha256 swaps an empty key for a valid address but passes length zero, so this must equal
// the HMAC of a zero-length key.
TEST(Digest, AnEmptyKeyIsAKey) {
  EXPECT_EQ(to_hex(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Hex forms, streamed in pieces (empty ones too), and a digest moved mid-way keeps its state.
TEST(Sha256, HexWholeStreamedOrMoved) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  streamed.update("a");
  streamed.update("");
  // The move must carry the digest of "a" so far; the later assignment must throw away "stale".
  Sha256 moved(std::move(streamed));
  moved.update("bc");
  EXPECT_EQ(moved.hex(), sha256_hex("abc"));
  Sha256 restarted;
  restarted.update("stale");
  restarted = Sha256();
  restarted.update("abc");
  EXPECT_EQ(restarted.hex(), sha256_hex("abc"));
}

TEST(RandomBytes, FillTheBufferDifferentlyEachTime) {
  std::array<std::uint8_t, 64> a{}, b{}, zero{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  // Two 64-byte draws that came out equal, or all zero, would mean the buffer was not really
  // filled.
  EXPECT_NE(a, b);
  EXPECT_NE(a, zero);
}

}  // namespace
}  // namespace velloquin::base
