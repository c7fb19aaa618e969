// Shared parts of the engine stand-in: its scenario file and its journal, both beside the
// stub programs ("stub-scenario.json", "stub-journal.jsonl"). The scenario is read at
// start and for every request; each journal line is one JSON object, appended in one
// write so the daemon's threads and the tool's runs never interleave.
#pragma once

#include <string>

#include "base/json.h"

namespace stub {

std::string OwnDir();
// The scenario document; an empty object when there is none.
base::Json Scenario();
void Journal(const base::Json& event);
// The status document the tool prints unless the scenario gives one: several peers,
// "Tags" null and lists.
std::string DefaultStatus();

}  // namespace stub
