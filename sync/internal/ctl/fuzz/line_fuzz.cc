// The control socket's request lines: the input arrives on a real socket and is read line
// by line as the daemon reads it; each line is decoded as a request and answered the way
// a line that does not decode is answered. A request that decodes encodes again to a line
// that decodes to the same request. The client's decoders of reply and event lines get the
// same lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fuzz/peer.h"
#include "fmt/format.h"
#include "sync/internal/ctl/client.h"
#include "sync/internal/ctl/rawjson.h"
#include "sync/internal/ctl/records.h"

using namespace velbrook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::fuzz::Peer far(std::string_view(reinterpret_cast<const char*>(data), size));
  auto conn = far.TakeConn();
  ctl::LineReader reader(*conn);
  for (;;) {
    auto line = reader.ReadLine();
    if (!line.ok()) break;
    auto req = ctl::DecodeRequest(*line);
    if (!req.ok()) {
      ctl::Response r;
      r.Error = fmt::format("bad request: {}", req.error().message());
      (void)ctl::Encode(r);
    } else {
      std::string again = ctl::Encode(*req);
      auto back = ctl::DecodeRequest(again);
      if (!back.ok() || ctl::Encode(*back) != again) std::abort();
    }
    if (auto resp = ctl::DecodeResponse(*line); resp.ok() && !resp->Data.empty()) {
      (void)ctl::IndentJson(resp->Data, "  ");
    }
    (void)ctl::DecodeExecEvent(*line);
  }
  conn->Close();
  return 0;
}
