#include "sync/internal/ctl/rawjson.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace velbrook::ctl {
namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 10000;

// Scans one JSON text. With an output string it writes the value compacted, or
// indented when indent is set; strings and numbers are copied byte for byte.
class Scanner {
 public:
  Scanner(std::string_view text, std::string* out, std::optional<std::string_view> indent)
      : s_(text), out_(out), indent_(indent) {}

  base::Error Whole() {
    SkipSpace();
    VB_RETURN_IF_ERROR(Value(0));
    SkipSpace();
    if (pos_ != s_.size()) return Fail("invalid character after top-level value");
    return base::Error();
  }

  // The top-level object's members as (decoded key, raw value) pairs.
  base::Error Members(std::vector<std::pair<std::string, std::string_view>>* members) {
    SkipSpace();
    if (Peek() != '{') return Fail("expected a JSON object");
    ++pos_;
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        SkipSpace();
        size_t key_start = pos_;
        VB_RETURN_IF_ERROR(String());
        std::string key = DecodeKey(s_.substr(key_start, pos_ - key_start));
        SkipSpace();
        if (Peek() != ':') return Fail("expected ':' after object key");
        ++pos_;
        SkipSpace();
        size_t value_start = pos_;
        VB_RETURN_IF_ERROR(Value(1));
        members->emplace_back(std::move(key), s_.substr(value_start, pos_ - value_start));
        SkipSpace();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() == '}') {
          ++pos_;
          break;
        }
        return Fail("expected ',' or '}' after object member");
      }
    }
    SkipSpace();
    if (pos_ != s_.size()) return Fail("invalid character after top-level value");
    return base::Error();
  }

 private:
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ >= s_.size(); }

  base::Error Fail(std::string_view what) const {
    if (AtEnd()) return base::Errorf("json: unexpected end of JSON input");
    return base::Errorf("json: {} at offset {}", what, pos_);
  }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  void Emit(std::string_view text) {
    if (out_) out_->append(text);
  }
  void NewLine(int depth) {
    if (!out_ || !indent_) return;
    out_->push_back('\n');
    for (int i = 0; i < depth; ++i) out_->append(*indent_);
  }

  base::Error Value(int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    switch (Peek()) {
      case '{':
        return Container(depth, '{', '}', true);
      case '[':
        return Container(depth, '[', ']', false);
      case '"': {
        size_t start = pos_;
        VB_RETURN_IF_ERROR(String());
        Emit(s_.substr(start, pos_ - start));
        return base::Error();
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  base::Error Container(int depth, char open, char close, bool object) {
    ++pos_;
    Emit(std::string_view(&open, 1));
    SkipSpace();
    if (Peek() == close) {
      ++pos_;
      Emit(std::string_view(&close, 1));
      return base::Error();
    }
    for (;;) {
      NewLine(depth + 1);
      SkipSpace();
      if (object) {
        size_t start = pos_;
        if (Peek() != '"') return Fail("expected string for object key");
        VB_RETURN_IF_ERROR(String());
        Emit(s_.substr(start, pos_ - start));
        SkipSpace();
        if (Peek() != ':') return Fail("expected ':' after object key");
        ++pos_;
        Emit(indent_ ? ": " : ":");
        SkipSpace();
      }
      VB_RETURN_IF_ERROR(Value(depth + 1));
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        Emit(",");
        continue;
      }
      if (Peek() == close) {
        ++pos_;
        NewLine(depth);
        Emit(std::string_view(&close, 1));
        return base::Error();
      }
      return Fail(object ? "expected ',' or '}' after object member"
                         : "expected ',' or ']' after array element");
    }
  }

  base::Error Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    pos_ += word.size();
    Emit(word);
    return base::Error();
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  base::Error Number() {
    size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (Digit(Peek())) {
      while (Digit(Peek())) ++pos_;
    } else {
      return Fail("invalid character looking for beginning of value");
    }
    if (Peek() == '.') {
      ++pos_;
      if (!Digit(Peek())) return Fail("expected digit after decimal point");
      while (Digit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digit(Peek())) return Fail("expected digit in exponent");
      while (Digit(Peek())) ++pos_;
    }
    Emit(s_.substr(start, pos_ - start));
    return base::Error();
  }

  static bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // Validates one string token; pos_ ends after its closing quote.
  base::Error String() {
    if (Peek() != '"') return Fail("expected string");
    ++pos_;
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return base::Error();
      }
      if (c < 0x20) return Fail("invalid character in string literal");
      if (c == '\\') {
        ++pos_;
        char e = Peek();
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= s_.size() || !Hex(s_[pos_ + i])) return Fail("invalid escape");
          }
          pos_ += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || AtEnd())
          return Fail("invalid escape");
      }
      ++pos_;
    }
  }

  static std::string DecodeKey(std::string_view token) {
    std::string_view inner = token.substr(1, token.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    try {
      return nlohmann::json::parse(token).get<std::string>();
    } catch (const std::exception&) {
      return std::string(inner);
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string* out_;
  std::optional<std::string_view> indent_;
};

}  // namespace

base::Result<std::string> CompactJson(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  VB_RETURN_IF_ERROR(Scanner(raw, &out, std::nullopt).Whole());
  return out;
}

base::Result<std::string> IndentJson(std::string_view raw, std::string_view indent) {
  std::string out;
  out.reserve(raw.size() * 2);
  VB_RETURN_IF_ERROR(Scanner(raw, &out, indent).Whole());
  return out;
}

base::Result<std::optional<std::string_view>> RawMember(std::string_view text,
                                                        std::string_view key) {
  std::vector<std::pair<std::string, std::string_view>> members;
  VB_RETURN_IF_ERROR(Scanner(text, nullptr, std::nullopt).Members(&members));
  std::optional<std::string_view> found;
  for (const auto& [k, v] : members) {
    if (k == key) found = v;
  }
  return found;
}

}  // namespace velbrook::ctl
