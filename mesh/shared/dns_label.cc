#include "mesh/shared/dns_label.h"

#include "base/unicode.h"

namespace mesh {

namespace {

// A character is kept when, compared as text, it lies in "a"..."z" or "0"..."9": the
// ASCII letters and digits, and those followed by marks without a precomposed form
// ("z" and "9" with marks sort after the ranges).
bool Kept(const std::string& character) {
  std::string key = base::unicode::ComparisonKey(character);
  return (key >= "a" && key <= "z") || (key >= "0" && key <= "9");
}

}  // namespace

std::string SanitizedDNSLabel(std::string_view text) {
  std::string label;
  for (const std::string& c : base::unicode::Characters(base::unicode::Lowercase(text))) {
    if (Kept(c)) {
      label += c;
    } else if (!label.ends_with('-')) {
      label += '-';
    }
  }
  size_t first = label.find_first_not_of('-');
  if (first == std::string::npos) return "velbrook-mac";
  size_t last = label.find_last_not_of('-');
  return label.substr(first, last - first + 1);
}

}  // namespace mesh
