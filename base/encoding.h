// Byte encodings shared by every program: hexadecimal and padded Base64.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// Accepts either case; an odd length or a non-hex digit is an error.
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet with padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
