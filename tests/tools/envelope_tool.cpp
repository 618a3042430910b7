// Test helper: exposes the envelope codec and the signing functions on stdin/stdout so an
// independent implementation (Python's msgpack and hmac) can check them.
//
//   envelope_tool encode            JSON {type, from, payload[, id, ts, v]} in, frame out
//   envelope_tool decode            frame in, JSON envelope out (exit 1 and the error)
//   envelope_tool sign KEY METHOD PATH TS ROOM
//   envelope_tool verify KEY        JSON {manifest, signature} in, canonical text + verdict out
#include <iostream>
#include <iterator>
#include <string>

#include "protocol/crypto.hpp"
#include "protocol/envelope.hpp"

namespace {

std::string read_stdin() {
  std::cin >> std::noskipws;
  return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velloquin::protocol;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "encode") {
    const JsonValue in = JsonValue::parse(read_stdin());
    MessageEnvelope e = new_envelope(in.at("type"), in.at("from"), in.at("payload"));
    if (in.contains("id")) e.id = in["id"];
    if (in.contains("ts")) e.ts = in["ts"];
    if (in.contains("v")) e.v = in["v"];
    auto bytes = encode_envelope(e);
    if (!bytes) {
      std::cerr << bytes.error().chain() << "\n";
      return 1;
    }
    std::cout << *bytes;
    return 0;
  }
  if (cmd == "decode") {
    auto e = decode_envelope(read_stdin());
    if (!e) {
      std::cerr << e.error().chain() << "\n";
      return 1;
    }
    JsonValue out = {{"v", e->v},       {"id", e->id},     {"ts", e->ts},
                     {"from", e->from}, {"type", e->type}, {"payload", e->payload}};
    std::cout << out.dump();
    return 0;
  }
  if (cmd == "sign" && argc == 7) {
    std::cout << sign_request(argv[2], argv[3], argv[4], std::stoull(argv[5]), argv[6]);
    return 0;
  }
  if (cmd == "verify" && argc == 3) {
    const JsonValue in = JsonValue::parse(read_stdin());
    auto assign = read_task_assign(in);
    if (!assign) {
      std::cerr << assign.error().chain() << "\n";
      return 1;
    }
    std::cout << canonical_manifest(assign->manifest) << "\n--\n"
              << (verify_manifest(argv[2], assign->manifest, assign->signature) ? "valid"
                                                                                : "invalid");
    return 0;
  }
  std::cerr << "usage: envelope_tool encode|decode|sign|verify\n";
  return 2;
}
