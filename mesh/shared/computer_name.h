// The computer's name as the user set it, for the mesh host name: PRETTY_HOSTNAME of
// /etc/machine-info, else the host name; none when both are empty. Stateless; safe on
// any thread. Callers take it as an injected function so that tests give their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mesh {

using ComputerNameFn = std::function<std::optional<std::string>()>;

std::optional<std::string> LocalizedComputerName();
// The same over given texts: the machine-info file's content and the host name.
std::optional<std::string> ComputerNameFrom(std::string_view machine_info,
                                            std::string_view hostname);

}  // namespace mesh
