// A small JSON reader for the test suite's command files (wast2json output): objects, arrays,
// strings, numbers kept as text, booleans and null. Enough for trusted, tool-generated input.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloquin::wasm::testing_support {

// A parsed value whose kind says which other field holds it; numbers stay as their spelling, so
// callers convert them to whatever width and signedness they need.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  std::string text;  // string value, or a number's spelling
  bool boolean = false;
  std::vector<Json> items;
  // Object members by key, kept sorted by the map rather than in input order.
  std::map<std::string, Json> fields;

  // Returns a pointer into fields, or nullptr when the key is absent or this value is not an
  // object, since only objects fill fields.
  const Json* get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  }
  // Empty when the member is missing or is an array, object, bool or null, since only strings and
  // numbers fill text.
  std::string str(const std::string& key) const {
    const Json* j = get(key);
    return j ? j->text : std::string();
  }
};

class JsonParser {
 public:
  // Holds only a view, so the parsed text must outlive the parser; the resulting Json keeps copies
  // of everything it reads.
  explicit JsonParser(std::string_view s) : s_(s) {}

  // Reads one value from the start and skips whitespace after it; anything that follows is left
  // unread.
  std::optional<Json> parse() {
    Json j;
    if (!value(j)) return std::nullopt;
    ws();
    return j;
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  // Expects the cursor on an opening quote, appends decoded characters to out and leaves the
  // cursor past the closing quote; returns false if the input ends before the string does.
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          unsigned cp =
              static_cast<unsigned>(std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16));
          i_ += 4;
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        // Any other escaped character stands for itself, which covers the quote, backslash and
        // slash escapes.
        default:
          out.push_back(e);
      }
    }
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  // Chooses the kind from the first character after whitespace and recurses for members and items;
  // on false the cursor stays where the problem was found.
  bool value(Json& j) {
    ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      j.kind = Json::Kind::kObject;
      ++i_;
      ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      for (;;) {
        ws();
        std::string key;
        if (!string(key)) return false;
        ws();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        Json v;
        if (!value(v)) return false;
        // emplace keeps the first value when a key repeats.
        j.fields.emplace(std::move(key), std::move(v));
        ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          return true;
        }
        return false;
      }
    }
    if (c == '[') {
      j.kind = Json::Kind::kArray;
      ++i_;
      ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      for (;;) {
        Json v;
        if (!value(v)) return false;
        j.items.push_back(std::move(v));
        ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          return true;
        }
        return false;
      }
    }
    if (c == '"') {
      j.kind = Json::Kind::kString;
      return string(j.text);
    }
    if (s_.substr(i_, 4) == "true") {
      j.kind = Json::Kind::kBool;
      j.boolean = true;
      i_ += 4;
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      j.kind = Json::Kind::kBool;
      i_ += 5;
      return true;
    }
    // null leaves the kind at kNull, the default Json starts with.
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      return true;
    }
    // Any other start is read as a number: a run of digits, signs, dots and exponent letters is
    // kept as text without checking its form, and an empty run, from an unexpected character,
    // fails the parse.
    j.kind = Json::Kind::kNumber;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                              s_[i_] == '+' || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
      j.text.push_back(s_[i_++]);
    }
    return !j.text.empty();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace velloquin::wasm::testing_support
