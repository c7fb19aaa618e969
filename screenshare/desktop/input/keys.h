// Key names, virtual key codes and their X keysyms. Plain tables; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velbrook::screenshare::input {

struct ModifierKey {
  uint16_t key_code;
  uint64_t flag;
};

// CTRL/CONTROL, SHIFT, OPTION/ALT, META/CMD/COMMAND; the name is compared as given
// (callers upper-case it).
std::optional<ModifierKey> ModifierForName(std::string_view upper_name);

// The named keys (RETURN, TAB, ... PAGEDOWN) first, then the 47 single characters of a
// US keyboard; any other name has none.
std::optional<uint16_t> KeyCodeFor(std::string_view upper_name);

// The X keysym of a virtual key code of the tables above (modifiers as their left-hand
// keys, letters as lower case); 0 for a code outside them.
uint32_t KeysymForKeyCode(uint16_t key_code);

// The X keysym that types one character: Return for "\n" and "\r", Tab for "\t", Latin-1
// characters as themselves, others as Unicode keysyms; 0 for none.
uint32_t KeysymForCharacter(char32_t c);

}  // namespace velbrook::screenshare::input
