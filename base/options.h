// Option sets for the command lines of the programs.
//
// Options are written -name or --name, with the value after "=" or as the next
// argument; booleans take no value (or "=true"/"=false"). Parsing stops at the first
// positional argument, at a lone "-", or after "--". An error or a help request writes
// its message and the option list to the set's output (standard error by default) and
// comes back as an error value; the caller picks the exit code. A FlagSet belongs to
// the thread that parses one command line with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// Returned by Parse for -h, -help, --h and --help when the set defines no such option.
extern const Error kHelpRequested;  // "flag: help requested"

class FlagSet {
 public:
  using Output = std::function<void(std::string_view text)>;

  // name appears in the usage header ("Usage of <name>:"); empty gives "Usage:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores its default into *target at once; Parse overwrites it.
  // A back-quoted word in usage names the value in the option list ("a `dir`").
  void String(std::string* target, std::string name, std::string value, std::string usage);
  void Bool(bool* target, std::string name, bool value, std::string usage);
  void Int(int64_t* target, std::string name, int64_t value, std::string usage);
  void Uint(uint64_t* target, std::string name, uint64_t value, std::string usage);
  void Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds value,
                std::string usage);
  // Repeatable: every occurrence appends one value; its text form joins them with ",".
  void StringList(std::vector<std::string>* target, std::string name, std::string usage);

  // Parses the arguments that follow the program or command word.
  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and the option list.
  std::string Usage() const;
  // The option list in name order: "  -name type\n    \tusage (default ...)\n" per option.
  std::string Defaults() const;

  void SetOutput(Output output) { output_ = std::move(output); }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string type_name;     // shown after the name; empty for booleans
    std::string default_text;  // shown as "(default ...)" unless it is the zero text
    std::string zero_text;
    bool quote_default = false;
    bool is_bool = false;
    std::function<Error(std::string_view)> parse;
  };

  Flag& Define(std::string name, std::string usage);
  Flag* Find(std::string_view name);
  Error Fail(Error err);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
  Output output_;
};

// The desktop companions' option rule: the argument right after the first one equal to
// name (args[0], the program path, is searched too). None when name is absent or is the
// last argument; a later occurrence is never looked at.
std::optional<std::string> ValueAfter(const std::vector<std::string>& args, std::string_view name);
// A port option's value: decimal digits, optionally after one "+", from 0 to 65535.
std::optional<int> ParsePortValue(std::string_view text);

}  // namespace base
