// Shared parts of the engine stand-in: its scenario file and its journal, both in one
// folder ("stub-scenario.json", "stub-journal.jsonl"): beside the stub programs, or the
// folder a test gives the in-process local API. The scenario is read at start and for
// every request; each journal line is one JSON object, appended in one write so the
// daemon's threads and the tool's runs never interleave.
#pragma once

#include <string>

#include "base/json.h"

namespace stub {

std::string OwnDir();
// The scenario document; an empty object when there is none.
base::Json Scenario(const std::string& dir);
void Journal(const std::string& dir, const base::Json& event);
// The status document the tool prints unless the scenario gives one: several peers,
// "Tags" null and lists.
std::string DefaultStatus();

}  // namespace stub
