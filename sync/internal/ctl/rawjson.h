// JSON text handled as text: validation, compacting and indenting that keep member
// order, number text and string escapes exactly as received, and the raw text of one
// member of an object. Used for the control replies' "data", which travels unchanged.
// Plain functions without state; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velbrook::ctl {

// The value without insignificant white space. Fails on text that is not one JSON value.
base::Result<std::string> CompactJson(std::string_view raw);

// The value with one member or element per line, each level indented by indent;
// empty objects and lists stay "{}" and "[]". No final line feed.
base::Result<std::string> IndentJson(std::string_view raw, std::string_view indent);

// The raw text of the member key of the object text (the last one when repeated);
// nullopt when the object has no such member. Fails when text is not a JSON object.
base::Result<std::optional<std::string_view>> RawMember(std::string_view text,
                                                        std::string_view key);

}  // namespace velbrook::ctl
