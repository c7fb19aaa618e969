// Text of the engine programs' and curl's output as the helper reads it. Plain
// functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace mesh::helper {

// The text itself when it is valid UTF-8, otherwise the empty text.
std::string Utf8OrEmpty(std::string text);

// A JSON text the engine or curl printed, a lone value allowed. A syntax error is the
// parser's description without the text it read last: a response may carry the engine's
// login state, and no error text quotes it.
base::Result<base::Json> ParseResponse(std::string_view text);

}  // namespace mesh::helper
