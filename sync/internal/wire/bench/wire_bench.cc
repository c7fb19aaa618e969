#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sync/internal/wire/wire.pb.h"

namespace {

std::vector<wire::Change> MakeBatch() {
  std::vector<wire::Change> batch(256);
  for (size_t i = 0; i < batch.size(); i++) {
    wire::Change& c = batch[i];
    c.set_root_id("workspace");
    c.set_seq(100000 + i);
    c.set_op(wire::PUT);
    c.set_path("src/components/module_" + std::to_string(i) + "/file.ts");
    c.set_kind(wire::FILE);
    c.set_size(2048);
    c.set_mtime_ns(1760000000000000000 + static_cast<int64_t>(i));
    c.set_hash(std::string(32, static_cast<char>(i)));
    c.set_ancestor(std::string(32, static_cast<char>(i + 1)));
    c.set_inline_content(std::string(2048, 'a' + static_cast<char>(i % 26)));
    c.set_origin("local");
    c.set_changed_ns(1760000000000000000 + static_cast<int64_t>(i));
  }
  return batch;
}

void BM_ChangeBatchEncodeDecode(benchmark::State& state) {
  const auto batch = MakeBatch();
  std::vector<std::string> payloads(batch.size());
  wire::Change decoded;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < batch.size(); i++) {
      batch[i].SerializeToString(&payloads[i]);
      bytes += static_cast<int64_t>(payloads[i].size());
    }
    for (const auto& p : payloads) {
      if (!decoded.ParseFromString(p)) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_ChangeBatchEncodeDecode);

void BM_ContentDataEncodeDecode(benchmark::State& state) {
  wire::ContentData data;
  data.set_id(42);
  data.set_hash(std::string(32, 'h'));
  data.set_data(std::string(1 << 20, 'd'));
  data.set_last(true);
  std::string payload;
  wire::ContentData decoded;
  for (auto _ : state) {
    data.SerializeToString(&payload);
    if (!decoded.ParseFromString(payload)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_ContentDataEncodeDecode);

}  // namespace

BENCHMARK_MAIN();
