// The OpenAI API key of the computer-use runner: OPENAI_API_KEY from the environment, else
// from the user's ~/.velbrook/.env. Plain functions; the key is never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

#include "base/format.h"

namespace velbrook::computeruse {

using base::TrimSpace;

// env_value (the variable's value, or null) trimmed when not empty; else the key from
// <home>/.velbrook/.env; none when neither has one.
std::optional<std::string> LoadAPIKey(const char* env_value, const std::string& home);

// The first non-empty value of name in an env file: blank lines, "#" comments and lines
// without "=" are passed over, "export " in front is accepted, values are unquoted. None
// when the file cannot be read as UTF-8 or no line sets the name.
std::optional<std::string> LoadEnvValue(std::string_view name, const std::string& path);

// "…" loses its quotes and has \n, \" and \\ resolved, in that order; '…' loses its
// quotes only; anything else is returned as it is.
std::string UnquoteEnvValue(std::string_view value);

}  // namespace velbrook::computeruse
