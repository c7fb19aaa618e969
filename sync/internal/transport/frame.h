// Frames on a peer lane: a 4-byte big-endian length, a kind byte, a protobuf payload.
//
// A Conn is one lane of a session. Any number of tasks may Send or SendBatch on it at
// once (frames never interleave); Recv has one caller, the lane's reader task. The
// session's owner closes it and destroys it after those tasks have ended.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/net.h"
#include "base/result.h"

namespace velbrook::transport {

// The kind byte. Values outside the list (11-13, 22 and above) can arrive and are
// ignored by readers.
enum class Kind : uint8_t {
  kHello = 1,
  kRootState = 2,
  kChange = 3,
  kAck = 4,
  kProbe = 5,
  kProbeReply = 6,
  kContentRequest = 7,
  kContentData = 8,
  kPing = 9,
  kPong = 10,
  kGitState = 14,
  kGitStream = 15,
  kReady = 16,  // an empty Ping
  kExecRequest = 17,
  kExecData = 18,
  kPeerInfo = 19,
  kForwardOpen = 20,
  kForwardData = 21,
};

// Largest value of the length field: the kind byte plus the payload.
inline constexpr uint32_t kMaxFrameLength = 8 * 1024 * 1024;
inline constexpr size_t kFrameBufferSize = 256 * 1024;

extern const base::Error kFrameTooLarge;  // "frame too large"

// A received payload as message M; nothing when it does not parse. Every reader of
// frames decodes through this.
template <typename M>
std::optional<M> Decode(std::string_view payload) {
  M m;
  if (!m.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
  return m;
}

// One element of a batch; msg is borrowed for the call.
struct Frame {
  Kind kind;
  const google::protobuf::MessageLite* msg;
};

struct Received {
  Kind kind;
  std::string payload;
};

// A write buffer in front of a sink. The first sink error is sticky: every later
// Write and Flush returns it, so nothing follows a partly written frame.
class BufferedWriter {
 public:
  using Sink = std::function<base::Error(std::string_view)>;
  BufferedWriter(Sink sink, size_t capacity);

  base::Error Write(std::string_view data);
  base::Error Flush();

 private:
  base::Error Emit(std::string_view data);

  Sink sink_;
  std::string buf_;
  size_t capacity_;
  base::Error err_;
};

class Conn {
 public:
  // NewConn: wraps a connected socket.
  explicit Conn(std::unique_ptr<base::Conn> c);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One frame, flushed. kFrameTooLarge (nothing written) when 1 + payload exceeds
  // kMaxFrameLength.
  base::Error Send(Kind kind, const google::protobuf::MessageLite& msg);
  // Frames in order under one hold of the write lock, flushed once. An encoding error
  // or kFrameTooLarge stops the batch; the frames before it are still sent.
  base::Error SendBatch(std::span<const Frame> frames);
  // The next frame. A length of 0 or over kMaxFrameLength is kFrameTooLarge with the
  // length ("frame too large: 8388609"); the lane is then unusable.
  base::Result<Received> Recv();

  void Close() { c_->Close(); }
  const std::string& RemoteAddr() const { return c_->remote_address(); }
  // The socket, for deadlines and options.
  base::Conn& socket() { return *c_; }

 private:
  // Encodes one frame into the buffer; the caller holds wm_.
  base::Error Put(Kind kind, const google::protobuf::MessageLite& msg);
  base::Error ReadFull(char* dst, size_t n);

  std::unique_ptr<base::Conn> c_;
  // Reader state, used by the single Recv caller.
  std::string r_;
  size_t r_pos_ = 0;
  size_t r_end_ = 0;
  // Writer state, under wm_.
  std::mutex wm_;
  BufferedWriter w_;
  std::string scratch_;
};

}  // namespace velbrook::transport
