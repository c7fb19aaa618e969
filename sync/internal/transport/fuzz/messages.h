// The message each frame kind carries, for the fuzz targets of the peer protocol: every
// kind that a lane reader decodes, decoded the way the readers do.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <string_view>

#include "sync/internal/transport/frame.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::transport::fuzz {

// Protobuf's complaints about text fields that are not UTF-8 would fill the fuzzer's
// output; the readers decode such messages all the same.
inline const bool kQuietProtobuf = [] {
  google::protobuf::SetLogHandler(nullptr);
  return true;
}();

// Calls f with the decoded message of kind; false when kind carries no message the
// readers decode or the payload does not parse.
template <typename F>
bool VisitMessage(Kind kind, std::string_view payload, F&& f) {
  auto as = [&]<typename M>(M*) {
    auto m = Decode<M>(payload);
    if (m) f(*m);
    return m.has_value();
  };
  switch (kind) {
    case Kind::kHello:
      return as(static_cast<wire::Hello*>(nullptr));
    case Kind::kRootState:
      return as(static_cast<wire::RootState*>(nullptr));
    case Kind::kChange:
      return as(static_cast<wire::Change*>(nullptr));
    case Kind::kAck:
      return as(static_cast<wire::Ack*>(nullptr));
    case Kind::kProbe:
      return as(static_cast<wire::Probe*>(nullptr));
    case Kind::kProbeReply:
      return as(static_cast<wire::ProbeReply*>(nullptr));
    case Kind::kContentRequest:
      return as(static_cast<wire::ContentRequest*>(nullptr));
    case Kind::kContentData:
      return as(static_cast<wire::ContentData*>(nullptr));
    case Kind::kPing:
    case Kind::kReady:
      return as(static_cast<wire::Ping*>(nullptr));
    case Kind::kPong:
      return as(static_cast<wire::Pong*>(nullptr));
    case Kind::kGitState:
      return as(static_cast<wire::GitState*>(nullptr));
    case Kind::kGitStream:
      return as(static_cast<wire::GitStream*>(nullptr));
    case Kind::kExecRequest:
      return as(static_cast<wire::ExecRequest*>(nullptr));
    case Kind::kExecData:
      return as(static_cast<wire::ExecData*>(nullptr));
    case Kind::kPeerInfo:
      return as(static_cast<wire::PeerInfo*>(nullptr));
    case Kind::kForwardOpen:
      return as(static_cast<wire::ForwardOpen*>(nullptr));
    case Kind::kForwardData:
      return as(static_cast<wire::ForwardData*>(nullptr));
  }
  return false;
}

}  // namespace velbrook::transport::fuzz
