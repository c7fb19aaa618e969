// The index stores the wire enums' integers; the two definitions must agree.
#include <gtest/gtest.h>

#include "sync/internal/index/records.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::index {
namespace {

TEST(IndexRecords, KindAndOpEqualWireEnums) {
  EXPECT_EQ(static_cast<int>(Kind::kFile), wire::FILE);
  EXPECT_EQ(static_cast<int>(Kind::kDir), wire::DIR);
  EXPECT_EQ(static_cast<int>(Kind::kSymlink), wire::SYMLINK);
  EXPECT_EQ(wire::Kind_MAX, static_cast<int>(Kind::kSymlink));

  EXPECT_EQ(static_cast<int>(Op::kPut), wire::PUT);
  EXPECT_EQ(static_cast<int>(Op::kDelete), wire::DELETE);
  EXPECT_EQ(static_cast<int>(Op::kRename), wire::RENAME);
  EXPECT_EQ(static_cast<int>(Op::kGit), wire::GIT);
  EXPECT_EQ(wire::Op_MAX, static_cast<int>(Op::kGit));
}

}  // namespace
}  // namespace velbrook::index
