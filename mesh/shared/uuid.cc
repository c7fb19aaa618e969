#include "mesh/shared/uuid.h"

#include "base/crypto.h"

namespace mesh {

std::string UUIDText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto c = static_cast<unsigned char>(bytes[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

base::Result<std::string> RandomUUID() {
  VB_ASSIGN_OR_RETURN(std::string b, base::RandomBytes(16));
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return UUIDText(b);
}

}  // namespace mesh
