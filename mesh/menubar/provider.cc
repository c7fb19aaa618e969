#include "mesh/menubar/provider.h"

#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "mesh/menubar/text.h"

namespace mesh::menubar {

std::string_view RawValue(TailnetProvider p) {
  switch (p) {
    case TailnetProvider::kCorvane:
      return "corvane";
    case TailnetProvider::kCorvaneTsnet:
      return "corvane-tsnet";
    case TailnetProvider::kTailscale:
      break;
  }
  return "tailscale";
}

std::optional<TailnetProvider> ProviderFromRawValue(std::string_view text) {
  for (TailnetProvider p :
       {TailnetProvider::kCorvane, TailnetProvider::kTailscale, TailnetProvider::kCorvaneTsnet}) {
    if (RawValue(p) == text) return p;
  }
  return std::nullopt;
}

TailnetProvider ParseProvider(std::string_view text) {
  for (std::string_view raw : SplitLines(text)) {
    std::string_view line = TrimBlanks(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimBlanks(line.substr(0, eq)) != kProviderKey) continue;
    std::string_view value = TrimBlanks(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    std::string lower = Lowercase(value);
    if (lower == "corvane") return TailnetProvider::kCorvane;
    if (lower == "corvane-tsnet") return TailnetProvider::kCorvaneTsnet;
    return TailnetProvider::kTailscale;
  }
  return TailnetProvider::kTailscale;
}

TailnetProvider CurrentProvider(const std::string& env_path) {
  auto text = base::ReadFile(env_path);
  if (!text.ok() || !IsUTF8(*text)) return TailnetProvider::kTailscale;
  return ParseProvider(*text);
}

}  // namespace mesh::menubar
