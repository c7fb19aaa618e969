// The DNS label that the Mac joins the mesh under, made from free text such as the
// computer's name. A pure function, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace mesh {

// Never empty; only the kept characters and "-", no "-" at either end or twice in a
// row; "velbrook-mac" when nothing is kept. Not shortened to any length.
std::string SanitizedDNSLabel(std::string_view text);

}  // namespace mesh
