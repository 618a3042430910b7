/*
 * Tests the envelope codec against exact MessagePack bytes. Encoding is compared with a frame
 * written by an independent encoder and with hand-built tails. Decoding runs a table of
 * hand-assembled frames, and each one must either decode or fail with a given message substring.
 * Small builders (`bytes`, `str`, `field` and the k* field constants) assemble frames from raw tag
 * bytes, so each table row differs from a valid six-field map in one way. The size tests pad the
 * payload string until the encoding lands exactly on the 262144-byte cap, and the nesting tests
 * stack one-element arrays to probe the reader's container limit.
 */
#include "protocol/envelope.hpp"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "protocol/msgpack.hpp"

namespace velloquin::protocol {
namespace {

using testing::HasSubstr;

// Each int is one raw byte, 0 to 255, truncated into a char, so frames can be written as tag
// tables.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

// Written by Python's msgpack from a dict with the same content (an independent encoder).
const std::string kReferenceFrame = bytes(
    {0x86, 0xa1, 0x76, 0x01, 0xa2, 0x69, 0x64, 0xa1, 0x69, 0xa2, 0x74, 0x73, 0xcf, 0x00, 0x00,
     0x01, 0x9b, 0x76, 0xda, 0xa8, 0xfa, 0xa4, 0x66, 0x72, 0x6f, 0x6d, 0xa1, 0x77, 0xa4, 0x74,
     0x79, 0x70, 0x65, 0xa1, 0x74, 0xa7, 0x70, 0x61, 0x79, 0x6c, 0x6f, 0x61, 0x64, 0x82, 0xa1,
     0x61, 0x98, 0xcb, 0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xcd, 0x01, 0x2c, 0xc0,
     0xc3, 0xff, 0xd1, 0xff, 0x38, 0xce, 0x00, 0x01, 0x11, 0x70, 0xa1, 0x78, 0xa1, 0x62, 0x80});

// The payload array holds one value for several writer forms: a float, a 16-bit unsigned, nil, a
// boolean, a negative fixint (-1), a 16-bit signed (-200), a 32-bit unsigned (70000) and a short
// string.
MessageEnvelope reference_envelope() {
  MessageEnvelope e;
  e.id = "i";
  // The value is above 4,294,967,295, so the writer must use its 8-byte unsigned form.
  e.ts = 1'767'225'600'250;  // 2026-01-01T00:00:00.250Z
  e.from = "w";
  e.type = "t";
  // Built with "b" first: the writer must still emit the keys in byte order.
  e.payload = JsonValue::object();
  e.payload["b"] = JsonValue::object();
  e.payload["a"] = JsonValue::array({1.5, 300, nullptr, true, -1, -200, 70000, "x"});
  return e;
}

TEST(EncodeEnvelope, WritesTheExactForms) {
  auto encoded = encode_envelope(reference_envelope());
  ASSERT_TRUE(encoded) << encoded.error().chain();
  EXPECT_EQ(*encoded, kReferenceFrame);
  // By the writer's own tags, 0x86 is a map of six entries and 0xa1 is a one-byte string, so the
  // frame must start in the map form with a one-character key.
  EXPECT_EQ(static_cast<unsigned char>((*encoded)[0]), 0x86);
  EXPECT_EQ(static_cast<unsigned char>((*encoded)[1]), 0xa1);
}

TEST(EncodeEnvelope, WritesNotFiniteFloatsAsNil) {
  MessageEnvelope e = reference_envelope();
  // std::nan("") is not finite, so it must come out as nil while 2.0 keeps the 9-byte float 64
  // form.
  e.payload = JsonValue::array({std::nan(""), 2.0});
  auto encoded = encode_envelope(e);
  ASSERT_TRUE(encoded);
  // Expected tail: an array header for two elements, nil, then the float 64 tag and eight bytes.
  EXPECT_THAT(*encoded, testing::EndsWith(bytes({0x92, 0xc0, 0xcb, 0x40, 0, 0, 0, 0, 0, 0, 0})));
}

TEST(NewEnvelope, StampsVersionIdAndTime) {
  const auto before = base::unix_time_ms();
  MessageEnvelope e = new_envelope("worker.heartbeat", "worker-1", JsonValue::object());
  // The id must match the textual form of a version-4 UUID: the third group starts with 4, and the
  // fourth group starts with 8, 9, a or b.
  EXPECT_EQ(e.v, 1u);
  // std::regex: GoogleTest's own regular expressions on Windows know no classes or counts.
  EXPECT_TRUE(std::regex_match(
      e.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << e.id;
  EXPECT_GE(e.ts, before);
  // A second envelope must get a different id, which shows the ids are not fixed.
  EXPECT_NE(new_envelope("x", "y", nullptr).id, e.id);
}

// An envelope whose encoding is `size` bytes, padded through a long payload string.
MessageEnvelope envelope_of_size(std::size_t size) {
  MessageEnvelope e = reference_envelope();
  e.payload = "";
  // The resulting size includes the one-byte empty string that the padding string will replace.
  const std::size_t base = encode_envelope(e)->size();  // payload "" is one byte (0xa0)
  // Worked sizes: total = base - 1 + 5 + len, so len = size - base - 4. That holds only while len
  // is above 0xffff, so that the writer picks the 0xdb form.
  e.payload = std::string(size - base - 4, 'x');        // str 32: five header bytes
  return e;
}

// The cap is inclusive: a frame of exactly 262144 bytes encodes and decodes, and one more byte is
// refused on encode with the exact message.
TEST(EncodeEnvelope, FrameCapIsInclusive) {
  auto at_cap = encode_envelope(envelope_of_size(262'144));
  ASSERT_TRUE(at_cap) << at_cap.error().chain();
  EXPECT_EQ(at_cap->size(), 262'144u);
  auto decoded = decode_envelope(*at_cap);
  ASSERT_TRUE(decoded) << decoded.error().chain();

  auto over = encode_envelope(envelope_of_size(262'145));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "FRAME_TOO_LARGE: control frame 262145 bytes exceeds 262144 byte limit");
}

TEST(DecodeEnvelope, RefusesOversizedFramesBeforeDecoding) {
  // Valid-looking start, then garbage: the size check must win over any decode error.
  std::string frame = kReferenceFrame;
  // The padding byte is 0xc1, which the reader refuses. A size check done after decoding would
  // report that instead of FRAME_TOO_LARGE.
  frame.resize(262'145, '\xc1');
  auto got = decode_envelope(frame);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "FRAME_TOO_LARGE: incoming control frame 262145 bytes exceeds 262144 byte limit");
}

TEST(DecodeEnvelope, ReadsTheReferenceFrame) {
  auto got = decode_envelope(kReferenceFrame);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(got->ts, 1'767'225'600'250u);
  EXPECT_EQ(got->payload, reference_envelope().payload);
  // 300 must come back as an unsigned integer and -1 as a signed one, so that the reader's integer
  // kinds match what the writer produced.
  EXPECT_TRUE(got->payload["a"][1].is_number_unsigned());
  EXPECT_TRUE(got->payload["a"][4].is_number_integer());
}

// Frames built by hand: each row is one way a peer can get the envelope right or wrong.
struct DecodeCase {
  std::string_view name;
  std::string frame;
  // The substring that must appear in the error chain.
  std::string_view error;  // empty: must decode
};

// GoogleTest prints this name instead of the raw struct when a case fails.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Builds only the fixstr form, so it is valid for strings of up to 31 bytes.
std::string str(std::string_view s) {
  return bytes({0xa0 | static_cast<int>(s.size())}) + std::string(s);
}
// A map entry: the key as a string, followed by an already encoded value.
std::string field(std::string_view k, const std::string& v) { return str(k) + v; }
const std::string kV1 = field("v", bytes({0x01}));
const std::string kId = field("id", str("i"));
const std::string kTs = field("ts", bytes({0x05}));
const std::string kFrom = field("from", str("c"));
const std::string kType = field("type", str("ack"));
// The valid field set: version 1, ts 5 as a positive fixint, type "ack" and an empty map payload.
// The success branch checks type and ts against these.
const std::string kPayload = field("payload", bytes({0x80}));

// Each failing row changes one thing in a valid frame. For example, NegativeTimestamp puts 0xff
// (the fixint -1) in ts, and HugeArrayCountTruncated claims about four billion elements that the
// few remaining bytes cannot hold.
const DecodeCase kDecodeCases[] = {
    {"KeysInAnyOrder", bytes({0x86}) + kPayload + kType + kFrom + kTs + kId + kV1, ""},
    {"ArrayForm",
     bytes({0x96, 0x01}) + str("i") + bytes({0x05}) + str("c") + str("ack") + bytes({0x80}), ""},
    {"ExtraKeyIgnored",
     bytes({0x87}) + kV1 + kId + kTs + kFrom + kType + kPayload + field("trace", str("abc")), ""},
    {"WideIntegerForms",
     bytes({0x86}) + field("v", bytes({0xcf, 0, 0, 0, 0, 0, 0, 0, 1})) + kId +
         field("ts", bytes({0xd3, 0, 0, 0, 0, 0, 0, 0, 5})) + kFrom + kType + kPayload,
     ""},
    {"MissingPayload", bytes({0x85}) + kV1 + kId + kTs + kFrom + kType, "missing field `payload`"},
    {"DuplicateType", bytes({0x87}) + kV1 + kId + kTs + kFrom + kType + kType + kPayload,
     "duplicate field `type`"},
    {"ArrayOfFive", bytes({0x95, 0x01}) + str("i") + bytes({0x05}) + str("c") + str("ack"),
     "struct MessageEnvelope with 6 elements"},
    {"VersionTwo", bytes({0x86}) + field("v", bytes({0x02})) + kId + kTs + kFrom + kType + kPayload,
     "UNSUPPORTED_PROTOCOL_VERSION: received v=2, expected v=1"},
    {"VersionTooWide",
     bytes({0x86}) + field("v", bytes({0xcf, 1, 0, 0, 0, 0, 0, 0, 1})) + kId + kTs + kFrom + kType +
         kPayload,
     "expected u32"},
    {"NegativeTimestamp",
     bytes({0x86}) + kV1 + kId + field("ts", bytes({0xff})) + kFrom + kType + kPayload,
     "expected u64"},
    {"BinaryInPayload",
     bytes({0x86}) + kV1 + kId + kTs + kFrom + kType +
         field("payload", bytes({0x91, 0xc4, 0x01, 0x00})),
     "binary values are not allowed"},
    {"ExtensionInUnknownKey",
     bytes({0x87}) + kV1 + kId + kTs + kFrom + kType + kPayload +
         field("x", bytes({0xd4, 0x01, 0x00})),
     "extension values are not allowed"},
    {"RepeatedKeyInPayload",
     bytes({0x86}) + kV1 + kId + kTs + kFrom + kType +
         field("payload", bytes({0x82}) + str("a") + bytes({1}) + str("a") + bytes({2})),
     "duplicate field `a`"},
    {"NonStringMapKey",
     bytes({0x86}) + kV1 + kId + kTs + kFrom + kType + field("payload", bytes({0x81, 0x01, 0x02})),
     "map key is not a string"},
    {"InvalidUtf8",
     bytes({0x86}) + kV1 + kId + kTs + kFrom + field("type", bytes({0xa1, 0xff})) + kPayload,
     "not valid UTF-8"},
    {"HugeArrayCountTruncated",
     bytes({0x86}) + kV1 + kId + kTs + kFrom + kType +
         field("payload", bytes({0xdd, 0xff, 0xff, 0xff, 0xff})),
     "unexpected end of input"},
    {"TextFrameGarbage", "hello", "failed to decode MessagePack envelope"},
    {"Empty", "", "unexpected end of input"},
};

class DecodeEnvelopeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeEnvelopeTest, DecodesOrRejects) {
  const DecodeCase& c = GetParam();
  auto got = decode_envelope(c.frame);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->type, "ack");
    EXPECT_EQ(got->ts, 5u);
  } else {
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().chain(), HasSubstr(std::string(c.error)));
  }
}

// The fourth argument names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(Envelope, DecodeEnvelopeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A frame whose payload is `arrays` nested arrays; with the envelope's map that is
// arrays + 1 containers in all.
std::string nested_frame(std::size_t arrays) {
  // The payload key is written without a value. The one-element arrays and the final nil follow it
  // as that value.
  std::string f = bytes({0x86}) + kV1 + kId + kTs + kFrom + kType + str("payload");
  f.append(arrays, '\x91');
  f.push_back('\xc0');
  return f;
}

TEST(DecodeEnvelope, NestingLimitCountsEveryContainer) {
  // 1023 arrays plus the envelope map make 1024 containers, the most allowed.
  auto deepest = decode_envelope(nested_frame(1023));
  ASSERT_TRUE(deepest) << deepest.error().chain();
  // One more array makes 1025 containers, which must fail with the nesting message.
  auto too_deep = decode_envelope(nested_frame(1024));
  ASSERT_FALSE(too_deep);
  EXPECT_THAT(too_deep.error().chain(), HasSubstr("nesting deeper than 1024 levels"));
  // A whole frame of nested arrays must fail cleanly, not overflow the stack.
  auto hostile = decode_envelope(nested_frame(262'000));
  EXPECT_FALSE(hostile);
}

}  // namespace
}  // namespace velloquin::protocol
