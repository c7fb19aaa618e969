#include "screenshare/room/protocol.h"

namespace velbrook::room {

const base::Error kFrameTooLarge = base::Error::New("frame too large");

std::string Text(const base::Json& j, const char* key, std::string fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

base::Error WriteMessage(base::Conn& conn, const base::Json& message) {
  std::string body = base::WriteJson(message);
  if (body.size() > kMaxFrame) return kFrameTooLarge;
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame += body;
  return conn.WriteAll(frame);
}

base::Result<base::Json> ReadMessage(base::Conn& conn) {
  unsigned char len[4];
  VB_RETURN_IF_ERROR(conn.ReadFull(reinterpret_cast<char*>(len), 4));
  size_t n = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3];
  if (n > kMaxFrame) return kFrameTooLarge;
  std::string body(n, '\0');
  VB_RETURN_IF_ERROR(conn.ReadFull(body.data(), n));
  VB_ASSIGN_OR_RETURN(base::Json msg, base::ParseJson(body));
  if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) {
    return base::Error::New("room message without a type");
  }
  return msg;
}

}  // namespace velbrook::room
