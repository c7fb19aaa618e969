#include "screenshare/desktop/input/keys.h"

#include <X11/keysym.h>

#include <array>

#include "screenshare/desktop/input/event.h"

namespace velbrook::screenshare::input {
namespace {

struct NamedModifier {
  std::string_view name;
  ModifierKey key;
};

constexpr ModifierKey kControl{59, kFlagControl};
constexpr ModifierKey kShift{56, kFlagShift};
constexpr ModifierKey kOption{58, kFlagOption};
constexpr ModifierKey kCommand{55, kFlagCommand};

constexpr std::array<NamedModifier, 8> kModifiers{{
    {"CTRL", kControl},
    {"CONTROL", kControl},
    {"SHIFT", kShift},
    {"OPTION", kOption},
    {"ALT", kOption},
    {"META", kCommand},
    {"CMD", kCommand},
    {"COMMAND", kCommand},
}};

struct NamedKey {
  std::string_view name;
  uint16_t key_code;
};

constexpr std::array<NamedKey, 22> kNamedKeys{{
    {"RETURN", 36},    {"ENTER", 36},       {"TAB", 48},    {"SPACE", 49},      {"DELETE", 51},
    {"BACKSPACE", 51}, {"ESC", 53},         {"ESCAPE", 53}, {"LEFT", 123},      {"ARROWLEFT", 123},
    {"RIGHT", 124},    {"ARROWRIGHT", 124}, {"DOWN", 125},  {"ARROWDOWN", 125}, {"UP", 126},
    {"ARROWUP", 126},  {"HOME", 115},       {"END", 119},   {"PAGEUP", 116},    {"PAGEDOWN", 121},
}};

// Each US-keyboard character with its ANSI key code and the keysym of that key.
struct CharacterKey {
  char upper;
  uint16_t key_code;
  uint32_t keysym;
};

constexpr std::array<CharacterKey, 47> kCharacterKeys{{
    {'A', 0, XK_a},
    {'S', 1, XK_s},
    {'D', 2, XK_d},
    {'F', 3, XK_f},
    {'H', 4, XK_h},
    {'G', 5, XK_g},
    {'Z', 6, XK_z},
    {'X', 7, XK_x},
    {'C', 8, XK_c},
    {'V', 9, XK_v},
    {'B', 11, XK_b},
    {'Q', 12, XK_q},
    {'W', 13, XK_w},
    {'E', 14, XK_e},
    {'R', 15, XK_r},
    {'Y', 16, XK_y},
    {'T', 17, XK_t},
    {'1', 18, XK_1},
    {'2', 19, XK_2},
    {'3', 20, XK_3},
    {'4', 21, XK_4},
    {'6', 22, XK_6},
    {'5', 23, XK_5},
    {'=', 24, XK_equal},
    {'9', 25, XK_9},
    {'7', 26, XK_7},
    {'-', 27, XK_minus},
    {'8', 28, XK_8},
    {'0', 29, XK_0},
    {']', 30, XK_bracketright},
    {'O', 31, XK_o},
    {'U', 32, XK_u},
    {'[', 33, XK_bracketleft},
    {'I', 34, XK_i},
    {'P', 35, XK_p},
    {'L', 37, XK_l},
    {'J', 38, XK_j},
    {'\'', 39, XK_apostrophe},
    {'K', 40, XK_k},
    {';', 41, XK_semicolon},
    {'\\', 42, XK_backslash},
    {',', 43, XK_comma},
    {'/', 44, XK_slash},
    {'N', 45, XK_n},
    {'M', 46, XK_m},
    {'.', 47, XK_period},
    {'`', 50, XK_grave},
}};

struct CodeKeysym {
  uint16_t key_code;
  uint32_t keysym;
};

constexpr std::array<CodeKeysym, 17> kOtherKeysyms{{
    {36, XK_Return},
    {48, XK_Tab},
    {49, XK_space},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
    {115, XK_Home},
    {119, XK_End},
    {116, XK_Prior},
    {121, XK_Next},
    {59, XK_Control_L},
    {56, XK_Shift_L},
    {58, XK_Alt_L},
    {55, XK_Super_L},
}};

}  // namespace

std::optional<ModifierKey> ModifierForName(std::string_view upper_name) {
  for (const auto& m : kModifiers) {
    if (m.name == upper_name) return m.key;
  }
  return std::nullopt;
}

std::optional<uint16_t> KeyCodeFor(std::string_view upper_name) {
  for (const auto& k : kNamedKeys) {
    if (k.name == upper_name) return k.key_code;
  }
  if (upper_name.size() == 1) {
    for (const auto& k : kCharacterKeys) {
      if (k.upper == upper_name[0]) return k.key_code;
    }
  }
  return std::nullopt;
}

uint32_t KeysymForKeyCode(uint16_t key_code) {
  for (const auto& k : kOtherKeysyms) {
    if (k.key_code == key_code) return k.keysym;
  }
  for (const auto& k : kCharacterKeys) {
    if (k.key_code == key_code) return k.keysym;
  }
  return 0;
}

uint32_t KeysymForCharacter(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c > 0x10ffff ||
      (c >= 0xd800 && c <= 0xdfff)) {
    return 0;
  }
  if (c < 0x100) return static_cast<uint32_t>(c);
  return 0x1000000 + static_cast<uint32_t>(c);
}

}  // namespace velbrook::screenshare::input
