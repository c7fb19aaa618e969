#include "mesh/shared/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>

namespace mesh::unicode {

namespace {

icu::UnicodeString Decode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string Encode(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string Lowercase(std::string_view text) {
  icu::UnicodeString s = Decode(text);
  s.toLower(icu::Locale::getRoot());
  return Encode(s);
}

std::vector<std::string> Characters(std::string_view text) {
  icu::UnicodeString s = Decode(text);
  std::vector<std::string> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without the break rules every code point stands alone.
    for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
      out.push_back(Encode(s.tempSubStringBetween(i, s.moveIndex32(i, 1))));
    }
    return out;
  }
  it->setText(s);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.push_back(Encode(s.tempSubStringBetween(start, end)));
  }
  return out;
}

std::string ComparisonKey(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString s = Decode(text);
  if (U_FAILURE(status) || nfc == nullptr) return Encode(s);
  icu::UnicodeString normal = nfc->normalize(s, status);
  return U_FAILURE(status) ? Encode(s) : Encode(normal);
}

}  // namespace mesh::unicode
