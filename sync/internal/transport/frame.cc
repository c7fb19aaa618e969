#include "sync/internal/transport/frame.h"

#include <algorithm>
#include <cstring>

namespace velbrook::transport {

const base::Error kFrameTooLarge = base::Error::New("frame too large");

namespace {

constexpr size_t kHeaderSize = 5;
// Recv grows a payload buffer from this size as bytes arrive, never trusting the
// announced length with memory up front.
constexpr size_t kRecvStep = 64 * 1024;

void PutHeader(char* out, uint32_t length, Kind kind) {
  out[0] = static_cast<char>(length >> 24);
  out[1] = static_cast<char>(length >> 16);
  out[2] = static_cast<char>(length >> 8);
  out[3] = static_cast<char>(length);
  out[4] = static_cast<char>(kind);
}

}  // namespace

// --- BufferedWriter ---

BufferedWriter::BufferedWriter(Sink sink, size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
  buf_.reserve(capacity);
}

base::Error BufferedWriter::Emit(std::string_view data) {
  if (err_) return err_;
  err_ = sink_(data);
  return err_;
}

base::Error BufferedWriter::Write(std::string_view data) {
  if (err_) return err_;
  while (data.size() > capacity_ - buf_.size()) {
    if (buf_.empty()) return Emit(data);  // too big to buffer: straight through
    size_t n = capacity_ - buf_.size();
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    VB_RETURN_IF_ERROR(Flush());
  }
  buf_.append(data);
  return base::Error();
}

base::Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return base::Error();
  base::Error e = Emit(buf_);
  buf_.clear();
  return e;
}

// --- Conn ---

Conn::Conn(std::unique_ptr<base::Conn> c)
    : c_(std::move(c)),
      r_(kFrameBufferSize, '\0'),
      w_([conn = c_.get()](std::string_view d) { return conn->WriteAll(d); }, kFrameBufferSize) {}

base::Error Conn::Put(Kind kind, const google::protobuf::MessageLite& msg) {
  size_t size = msg.ByteSizeLong();
  if (1 + size > kMaxFrameLength) return kFrameTooLarge;
  scratch_.resize(kHeaderSize + size);
  PutHeader(scratch_.data(), static_cast<uint32_t>(1 + size), kind);
  if (!msg.SerializeToArray(scratch_.data() + kHeaderSize, static_cast<int>(size))) {
    return base::Errorf("encode {}", msg.GetTypeName());
  }
  base::Error e = w_.Write(scratch_);
  // Keep a large frame's memory only as long as the normal buffer size.
  if (scratch_.capacity() > kFrameBufferSize) std::string().swap(scratch_);
  return e;
}

base::Error Conn::Send(Kind kind, const google::protobuf::MessageLite& msg) {
  std::lock_guard lock(wm_);
  VB_RETURN_IF_ERROR(Put(kind, msg));
  return w_.Flush();
}

base::Error Conn::SendBatch(std::span<const Frame> frames) {
  std::lock_guard lock(wm_);
  for (const Frame& f : frames) {
    if (base::Error e = Put(f.kind, *f.msg)) {
      // Whole frames already buffered still go out; a write error is sticky and
      // comes back from Flush as well.
      if (base::Error fe = w_.Flush()) return fe;
      return e;
    }
  }
  return w_.Flush();
}

base::Error Conn::ReadFull(char* dst, size_t n) {
  while (n > 0) {
    if (r_pos_ == r_end_) {
      // Large reads bypass the buffer.
      if (n >= r_.size()) return c_->ReadFull(dst, n);
      VB_ASSIGN_OR_RETURN(size_t got, c_->Read(r_.data(), r_.size()));
      r_pos_ = 0;
      r_end_ = got;
    }
    size_t take = std::min(n, r_end_ - r_pos_);
    std::memcpy(dst, r_.data() + r_pos_, take);
    r_pos_ += take;
    dst += take;
    n -= take;
  }
  return base::Error();
}

base::Result<Received> Conn::Recv() {
  unsigned char header[kHeaderSize - 1];
  VB_RETURN_IF_ERROR(ReadFull(reinterpret_cast<char*>(header), sizeof header));
  uint32_t length = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                    uint32_t{header[2]} << 8 | uint32_t{header[3]};
  if (length == 0 || length > kMaxFrameLength) {
    return base::WrapMessage(kFrameTooLarge, fmt::format("frame too large: {}", length));
  }
  char kind;
  VB_RETURN_IF_ERROR(ReadFull(&kind, 1));
  Received out{static_cast<Kind>(static_cast<uint8_t>(kind)), {}};
  size_t want = length - 1;
  while (out.payload.size() < want) {
    size_t have = out.payload.size();
    size_t step = std::min(want - have, std::max(have, kRecvStep));
    out.payload.resize(have + step);
    VB_RETURN_IF_ERROR(ReadFull(out.payload.data() + have, step));
  }
  return out;
}

}  // namespace velbrook::transport
