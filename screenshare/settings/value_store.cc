#include "screenshare/settings/value_store.h"

#include <unistd.h>

#include <string>

namespace velbrook::settings {

void PrintLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

}  // namespace velbrook::settings
