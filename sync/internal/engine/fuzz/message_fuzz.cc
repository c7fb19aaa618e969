// Every message of the peer protocol as a lane reader hands it to the engine: the first
// input byte is the frame kind, the rest its payload. After decoding, the checks that a
// received message meets before anything touches a root run on it: peer paths, the
// content a change carries inline (Zstandard included), a content chunk, the git state
// inside a GIT change and the ref names a git state may set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "sync/internal/engine/codec.h"
#include "sync/internal/engine/git.h"
#include "sync/internal/engine/remote.h"
#include "sync/internal/transport/fuzz/messages.h"

using namespace velbrook;

namespace {

void checkGitState(const wire::GitState& st) {
  (void)engine::safePeerPath(st.repo_path(), true);
  (void)engine::gitHeadRefAllowed(st.head_ref());
  for (const auto& [name, id] : st.refs()) (void)engine::gitRefAllowed(name);
  (void)engine::canonicalState(st);
}

void checkChange(const wire::Change& ch) {
  (void)engine::safePeerPath(ch.path(), ch.op() == wire::GIT);
  (void)engine::safePeerPath(ch.from_path(), false);
  if (ch.op() == wire::GIT) {
    if (auto st = transport::Decode<wire::GitState>(ch.inline_content())) checkGitState(*st);
    return;
  }
  auto content = engine::inlineContent(ch);
  // Decoded content never exceeds the size the change declares.
  if (content && ch.zstd() && static_cast<int64_t>(content->size()) > ch.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto kind = static_cast<transport::Kind>(data[0]);
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  transport::fuzz::VisitMessage(kind, payload, [](const auto& m) {
    using M = std::decay_t<decltype(m)>;
    if constexpr (std::is_same_v<M, wire::Change>) {
      checkChange(m);
    } else if constexpr (std::is_same_v<M, wire::GitState>) {
      checkGitState(m);
    } else if constexpr (std::is_same_v<M, wire::ContentData>) {
      if (m.zstd()) {
        auto plain = engine::decompress(m.data(), engine::kContentChunk);
        if (plain.ok() && plain->size() > engine::kContentChunk) std::abort();
      }
    } else if constexpr (std::is_same_v<M, wire::ContentRequest>) {
      (void)engine::safePeerPath(m.path(), false);
    }
  });
  return 0;
}
