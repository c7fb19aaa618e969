#include "base/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/format.h"

namespace base {

const Error kHelpRequested = Error::New("flag: help requested");

namespace {

const Error kParseError = Error::New("parse error");
const Error kRangeError = Error::New("value out of range");

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// An unsigned number with an optional base prefix (0x, 0o, 0b, or a leading 0 for
// octal) and underscores between digits. Sets *overflow when it does not fit 64 bits.
bool ParseMagnitude(std::string_view s, uint64_t* out, bool* overflow) {
  *overflow = false;
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      prefixed = true;
      s.remove_prefix(2);
    } else {
      base = 8;
    }
  }
  bool saw_digit = prefixed;  // a prefix may be followed by "_"
  bool last_underscore = false;
  bool any = false;
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') {
      if (!saw_digit || last_underscore) return false;
      last_underscore = true;
      continue;
    }
    int d;
    const char lc = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lc >= 'a' && lc <= 'f') {
      d = lc - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    saw_digit = true;
    last_underscore = false;
    any = true;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) {
      *overflow = true;
    } else {
      v = v * base + static_cast<uint64_t>(d);
    }
  }
  if (!any || last_underscore) return false;
  *out = v;
  return true;
}

Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v;
  bool overflow;
  if (!ParseMagnitude(s, &v, &overflow)) return kParseError;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return kRangeError;
  return neg ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
}

Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v;
  bool overflow;
  if (!ParseMagnitude(s, &v, &overflow)) return kParseError;
  if (overflow) return kRangeError;
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return kParseError;
}

// Splits a back-quoted value name out of the usage text.
void UnquoteUsage(std::string* usage, std::string* type_name) {
  const size_t open = usage->find('`');
  if (open == std::string::npos) return;
  const size_t close = usage->find('`', open + 1);
  if (close == std::string::npos) return;
  *type_name = usage->substr(open + 1, close - open - 1);
  *usage = usage->substr(0, open) + *type_name + usage->substr(close + 1);
}

// Stores what parse yields from the text, or returns its error.
template <typename T, typename ParseFn>
std::function<Error(std::string_view)> Setter(T* target, ParseFn parse) {
  return [target, parse](std::string_view text) {
    auto value = parse(text);
    if (!value.ok()) return value.error();
    *target = *value;
    return Error();
  };
}

}  // namespace

FlagSet::FlagSet(std::string name)
    : name_(std::move(name)), output_([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }) {}

FlagSet::Flag& FlagSet::Define(std::string name, std::string usage) {
  if (Find(name) != nullptr) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  return f;
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::String(std::string* target, std::string name, std::string value, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.type_name = "string";
  f.default_text = value;
  f.quote_default = true;
  *target = std::move(value);
  f.parse = [target](std::string_view v) {
    *target = std::string(v);
    return Error();
  };
}

void FlagSet::Bool(bool* target, std::string name, bool value, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.is_bool = true;
  f.default_text = value ? "true" : "false";
  f.zero_text = "false";
  *target = value;
  f.parse = Setter(target, ParseBool);
}

void FlagSet::Int(int64_t* target, std::string name, int64_t value, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.type_name = "int";
  f.default_text = std::to_string(value);
  f.zero_text = "0";
  *target = value;
  f.parse = Setter(target, ParseInt);
}

void FlagSet::Uint(uint64_t* target, std::string name, uint64_t value, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.type_name = "uint";
  f.default_text = std::to_string(value);
  f.zero_text = "0";
  *target = value;
  f.parse = Setter(target, ParseUint);
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name,
                       std::chrono::nanoseconds value, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.type_name = "duration";
  f.default_text = FormatDuration(value);
  f.zero_text = "0s";
  *target = value;
  f.parse = Setter(target, [](std::string_view v) -> Result<std::chrono::nanoseconds> {
    auto d = ParseDuration(v);
    if (!d.ok()) return kParseError;  // the option error names the value already
    return d;
  });
}

void FlagSet::StringList(std::vector<std::string>* target, std::string name, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.type_name = "value";
  f.default_text = Join(*target);
  f.parse = [target](std::string_view v) {
    target->emplace_back(v);
    return Error();
  };
}

Error FlagSet::Fail(Error err) {
  output_(err.message() + "\n");
  output_(Usage());
  return err;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        i++;  // "--" ends the options and is dropped
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Errorf("bad flag syntax: {}", arg));
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        output_(Usage());
        return kHelpRequested;
      }
      return Fail(Errorf("flag provided but not defined: -{}", name));
    }
    if (flag->is_bool) {
      if (!has_value) value = "true";
      if (Error err = flag->parse(value)) {
        return Fail(Errorf("invalid boolean value {} for -{}: {}", Quote(value), name, err));
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
        value = args[++i];
      }
      if (Error err = flag->parse(value)) {
        return Fail(Errorf("invalid value {} for flag -{}: {}", Quote(value), name, err));
      }
    }
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  return out + Defaults();
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string usage = f->usage;
    std::string type_name = f->type_name;
    UnquoteUsage(&usage, &type_name);
    std::string line = "  -" + f->name;
    if (!type_name.empty()) line += " " + type_name;
    // A short "  -x" keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (f->default_text != f->zero_text) {
      line += f->quote_default ? fmt::format(" (default {})", Quote(f->default_text))
                               : fmt::format(" (default {})", f->default_text);
    }
    out += line + "\n";
  }
  return out;
}

std::optional<std::string> ValueAfter(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 == args.size()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

std::optional<int> ParsePortValue(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    if (port > 65535) return std::nullopt;
  }
  return port;
}

}  // namespace base
