#include "base/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace base::unicode {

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

// The break iterator of user-perceived characters; none when ICU's rules cannot be loaded.
std::unique_ptr<icu::BreakIterator> CharacterBreaks() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return nullptr;
  return it;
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
  std::unique_ptr<icu::BreakIterator> it = CharacterBreaks();
  if (!it) {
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

std::string_view FirstCharacters(std::string_view text, size_t n) {
  if (n == 0) return {};
  if (text.size() <= n) return text;  // n bytes hold at most n characters
  // Over the UTF-8 bytes themselves, so each boundary is a byte offset into text.
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> it = CharacterBreaks();
  size_t end = text.size();
  if (U_SUCCESS(status) && it) {
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
      const int32_t boundary = it->next(static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)));
      if (boundary != icu::BreakIterator::DONE) end = static_cast<size_t>(boundary);
    }
  } else {
    // Without the break rules every code point stands alone.
    size_t count = 0;
    for (end = 0; end < text.size() && count < n; ++count) {
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
    }
  }
  utext_close(ut);
  return text.substr(0, end);
}

std::string ComparisonKey(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString s = Decode(text);
  if (U_FAILURE(status) || nfc == nullptr) return Encode(s);
  icu::UnicodeString normal = nfc->normalize(s, status);
  return U_FAILURE(status) ? Encode(s) : Encode(normal);
}

}  // namespace base::unicode
