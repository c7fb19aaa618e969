// TailnetProvider: which way the product reaches the user's mesh network, set by the key
// VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER in ~/.velbrook/.env. Only kCorvane makes the app
// drive the privileged helper. Plain functions of their input, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mesh::menubar {

enum class TailnetProvider { kCorvane, kTailscale, kCorvaneTsnet };

inline constexpr std::string_view kProviderKey = "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER";

// "corvane", "tailscale", "corvane-tsnet".
std::string_view RawValue(TailnetProvider p);
// Exact, case-sensitive match of a raw value.
std::optional<TailnetProvider> ProviderFromRawValue(std::string_view text);

// The provider an environment file's text names; kTailscale when it names none.
TailnetProvider ParseProvider(std::string_view env_file_contents);

// Reads env_path afresh on every call; a missing file or one that is not UTF-8 gives
// kTailscale.
TailnetProvider CurrentProvider(const std::string& env_path);

}  // namespace mesh::menubar
