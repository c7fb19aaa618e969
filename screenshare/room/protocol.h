// The loopback room's wire: each message one JSON object with a "type", sent as a 4-byte
// big-endian length and the JSON text. Both the loopback server and its clients use it.
//
// Client to server: "join" {token, options}, "publish" {cid, name, source, capture,
// options}, "unpublish" {sid}, "data" {payload (Base64), reliable, topic, to}, "frame"
// {sid, image (Base64)}, "leave". Server to client: "joined" {room, participant,
// participants, publications} or "refused" {reason}; "participant_joined" and
// "participant_left" {participant}; "track_published" and "track_unpublished"
// {participant, track}; "published" {cid, track} or "publish_failed" {cid, reason};
// "unpublished" or "unpublish_failed" {sid, reason}; "data" {from (a participant or
// null), payload, topic, reliable}; "data_failed" {reason}; "frame" {from, sid, image};
// "transcription" {participant, sid, segments}; "e2ee_state" {participant, sid, state};
// "removed" {reason: "removed" or "room_deleted"}. Plain functions, safe for concurrent
// use on distinct connections.
#pragma once

#include <string>

#include "base/json.h"
#include "base/net.h"

namespace velbrook::room {

// The largest data payload the server forwards.
inline constexpr size_t kMaxDataPayload = 64 << 10;
// The largest frame either side reads; a video frame image fits.
inline constexpr size_t kMaxFrame = 16 << 20;

extern const base::Error kFrameTooLarge;  // "frame too large"

// The string member key of j, or fallback when it is missing or not a string.
std::string Text(const base::Json& j, const char* key, std::string fallback = "");

base::Error WriteMessage(base::Conn& conn, const base::Json& message);
base::Result<base::Json> ReadMessage(base::Conn& conn);

}  // namespace velbrook::room
