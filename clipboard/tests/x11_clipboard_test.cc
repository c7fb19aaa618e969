#include <gtest/gtest.h>

#include "clipboard/x11_clipboard.h"
#include "screenshare/desktop/testing/x_server.h"

namespace velbrook::clipboard {
namespace {

TEST(X11Clipboard, TheTextIsOnTheClipboardForOtherClients) {
  desktop::testing::PrivateXServer x;
  X11Clipboard board(x.display());
  board.setString("first");
  board.setString("Open https://example.com/ \xe2\x80\x94 then stop.");
  EXPECT_EQ(x.Run("xclip", {"-o", "-selection", "clipboard"}),
            "Open https://example.com/ \xe2\x80\x94 then stop.");
  EXPECT_EQ(board.string(), "Open https://example.com/ \xe2\x80\x94 then stop.");
  EXPECT_NE(x.Run("xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"}).find("UTF8_STRING"),
            std::string::npos);
}

TEST(X11Clipboard, WithoutADisplayTheTextIsKept) {
  X11Clipboard board(std::string(":999"));
  board.setString("kept");
  EXPECT_EQ(board.string(), "kept");
}

}  // namespace
}  // namespace velbrook::clipboard
