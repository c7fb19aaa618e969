#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "sync/internal/wire/wire.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

std::string Hex(std::string_view text) {
  auto bytes = base::HexDecode(text);
  EXPECT_TRUE(bytes.ok()) << text;
  return bytes.ok() ? *bytes : std::string();
}

std::unique_ptr<Message> NewMessage(const std::string& name) {
  const auto* desc = wire::Hello::descriptor()->file()->FindMessageTypeByName(name);
  if (desc == nullptr) return nullptr;
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
}

TEST(WireSchema, MessagesInOrderAndZeroValuesEncodeToNothing) {
  const std::vector<std::string> names = {
      "Hello",         "RootState",      "ChunkRef",    "Change",      "Ack",      "Probe",
      "ProbeReply",    "ContentRequest", "ContentData", "Ping",        "Pong",     "SnapshotBegin",
      "SnapshotEntry", "SnapshotEnd",    "GitState",    "ExecRequest", "ExecData", "PeerInfo",
      "ForwardOpen",   "ForwardData",    "GitStream"};
  const auto* file = wire::Hello::descriptor()->file();
  EXPECT_EQ(file->package(), "wire");
  ASSERT_EQ(file->message_type_count(), static_cast<int>(names.size()));
  for (int i = 0; i < file->message_type_count(); i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(file->message_type(i)->name(), names[i]);
    auto msg = NewMessage(names[i]);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->SerializeAsString(), "");
    EXPECT_TRUE(msg->ParseFromString(""));
    EXPECT_EQ(msg->ByteSizeLong(), 0u);
  }

  // Zero enum values and false are not written either.
  wire::Change change;
  change.set_op(wire::PUT);
  change.set_kind(wire::FILE);
  change.set_executable(false);
  change.set_size(0);
  EXPECT_EQ(change.SerializeAsString(), "");
}

TEST(WireSchema, EnumNamesAndNumbers) {
  struct Case {
    int number;
    std::string name;
  };
  for (const auto& [n, name] : std::vector<Case>{{0, "FILE"}, {1, "DIR"}, {2, "SYMLINK"}}) {
    EXPECT_EQ(wire::Kind_Name(static_cast<wire::Kind>(n)), name);
  }
  for (const auto& [n, name] :
       std::vector<Case>{{0, "PUT"}, {1, "DELETE"}, {2, "RENAME"}, {3, "GIT"}}) {
    EXPECT_EQ(wire::Op_Name(static_cast<wire::Op>(n)), name);
  }
  EXPECT_EQ(wire::Op_descriptor()->value_count(), 4);
}

TEST(WireChange, AdvanceMarkerKeepsOpFour) {
  // root_id "r", seq 9, op 4.
  const std::string bytes = Hex("0a017210091804");
  wire::Change change;
  ASSERT_TRUE(change.ParseFromString(bytes));
  EXPECT_EQ(change.root_id(), "r");
  EXPECT_EQ(change.seq(), 9u);
  EXPECT_EQ(static_cast<int>(change.op()), 4);
  EXPECT_EQ(change.SerializeAsString(), bytes);

  wire::Change built;
  built.set_root_id("r");
  built.set_seq(9);
  built.set_op(static_cast<wire::Op>(4));
  EXPECT_EQ(built.SerializeAsString(), bytes);
}

TEST(WireGitState, RefsMap) {
  wire::GitState empty;
  empty.set_root_id("r");
  EXPECT_EQ(empty.SerializeAsString(), Hex("0a0172"));
  wire::GitState decoded;
  ASSERT_TRUE(decoded.ParseFromString(empty.SerializeAsString()));
  EXPECT_TRUE(decoded.refs().empty());

  wire::GitState full;
  (*full.mutable_refs())["refs/heads/main"] = Hex("0123456789abcdef0123456789abcdef01234567");
  (*full.mutable_refs())["refs/tags/v1"] = Hex("ff");
  (*full.mutable_refs())["refs/stash"] = "";
  wire::GitState back;
  ASSERT_TRUE(back.ParseFromString(full.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(full, back));
  ASSERT_EQ(back.refs().size(), 3u);
  EXPECT_EQ(back.refs().at("refs/tags/v1"), Hex("ff"));
  EXPECT_EQ(back.refs().at("refs/stash"), "");
}

TEST(WireDecode, ReservedAndUnknownFieldsAreAccepted) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // RootState: root_id "r", index_digest (5) = aa.
      {"RootState", Hex("0a01722a01aa")},
      // Change: chunks (14) {hash cc, size 5}, merge_of_a (16), merge_of_b (17).
      {"Change", Hex("0a017272050a01cc1005820101018a010102")},
      // ContentRequest: chunk_hashes (5) twice.
      {"ContentRequest", Hex("08012a01aa2a01bb")},
      // GitState: seq (3) = 7.
      {"GitState", Hex("0a01721807")},
      // SnapshotEntry with chunks.
      {"SnapshotEntry", Hex("0a0172120161180142050a01cc1005")},
      // Hello: unknown varint 99, bytes 50, fixed32 52 and fixed64 52.
      {"Hello", Hex("0801980600920302abcda50301020304a1030102030405060708")},
      // Ping: field 1 with the wrong wire type is kept as unknown.
      {"Ping", Hex("0a03787878")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = NewMessage(c.name);
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(msg->ParseFromString(c.bytes));
  }

  wire::Hello hello;
  ASSERT_TRUE(hello.ParseFromString(cases[5].bytes));
  EXPECT_EQ(hello.protocol_version(), 1u);
  wire::Ping ping;
  ASSERT_TRUE(ping.ParseFromString(cases[6].bytes));
  EXPECT_EQ(ping.sent_ns(), 0);
}

TEST(WireDecode, TruncatedInputFails) {
  for (const char* hex : {"0a057272", "10", "10ff", "72050a01"}) {
    wire::Change change;
    EXPECT_FALSE(change.ParseFromString(Hex(hex))) << hex;
  }
}

// Byte strings worked out by hand from the field tables.
TEST(WireGolden, EncodeAndDecode) {
  wire::Hello hello;
  hello.set_protocol_version(1);
  hello.set_device_id("dev");
  hello.set_sync_group("g");
  hello.set_role("hub");
  hello.set_nonce(Hex("0102"));
  hello.set_session_id("s");
  hello.set_lane("hot");
  hello.set_session_mac(Hex("ff"));
  hello.set_pair_secret_mac("ab");
  const std::string hello_bytes =
      Hex("0801"        // 1 protocol_version
          "1203646576"  // 2 device_id "dev"
          "1a0167"      // 3 sync_group "g"
          "2203687562"  // 4 role "hub"
          "32020102"    // 6 nonce
          "3a0173"      // 7 session_id "s"
          "4203686f74"  // 8 lane "hot"
          "4a01ff"      // 9 session_mac
          "52026162");  // 10 pair_secret_mac "ab"

  wire::Change change;
  change.set_root_id("r");
  change.set_seq(300);
  change.set_op(wire::RENAME);
  change.set_path("b");
  change.set_from_path("a");
  change.set_kind(wire::SYMLINK);
  change.set_executable(true);
  change.set_size(-1);
  change.set_mtime_ns(1);
  change.set_hash(Hex("aa"));
  change.set_ancestor(Hex("bb"));
  change.set_inline_content("x");
  change.set_zstd(true);
  auto* chunk = change.add_chunks();
  chunk->set_hash(Hex("cc"));
  chunk->set_size(5);
  change.set_origin("local");
  change.set_merge_of_a(Hex("01"));
  change.set_merge_of_b(Hex("02"));
  change.set_changed_ns(2);
  const std::string change_bytes =
      Hex("0a0172"                  // 1 root_id "r"
          "10ac02"                  // 2 seq 300
          "1802"                    // 3 op RENAME
          "220162"                  // 4 path "b"
          "2a0161"                  // 5 from_path "a"
          "3002"                    // 6 kind SYMLINK
          "3801"                    // 7 executable
          "40ffffffffffffffffff01"  // 8 size -1
          "4801"                    // 9 mtime_ns
          "5201aa"                  // 10 hash
          "5a01bb"                  // 11 ancestor
          "620178"                  // 12 inline_content "x"
          "6801"                    // 13 zstd
          "72050a01cc1005"          // 14 chunks {hash cc, size 5}
          "7a056c6f63616c"          // 15 origin "local"
          "82010101"                // 16 merge_of_a
          "8a010102"                // 17 merge_of_b
          "900102");                // 18 changed_ns

  wire::ExecData exec;
  exec.set_id(7);
  exec.set_stream(2);
  exec.set_data("e");
  exec.set_eof(true);
  exec.set_exit_code(-1);
  exec.set_from_server(true);
  const std::string exec_bytes =
      Hex("0807"                    // 1 id
          "1002"                    // 2 stream
          "1a0165"                  // 3 data "e"
          "2001"                    // 4 eof
          "28ffffffffffffffffff01"  // 5 exit_code -1, sign-extended to ten bytes
          "3801");                  // 7 from_server

  wire::GitState git;
  git.set_root_id("r");
  git.set_head_ref("main");
  git.set_head_sha(Hex("ab"));
  (*git.mutable_refs())["m"] = Hex("01");
  git.add_worktrees("w");
  git.set_removed(true);
  const std::string git_bytes =
      Hex("0a0172"            // 1 root_id "r"
          "22046d61696e"      // 4 head_ref "main"
          "2a01ab"            // 5 head_sha
          "32060a016d120101"  // 6 refs {"m": 01}
          "4a0177"            // 9 worktrees ["w"]
          "5001");            // 10 removed

  struct Case {
    const Message* msg;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{{&hello, hello_bytes},
                                         {&change, change_bytes},
                                         {&exec, exec_bytes},
                                         {&git, git_bytes}}) {
    SCOPED_TRACE(c.msg->GetTypeName());
    EXPECT_EQ(base::HexEncode(c.msg->SerializeAsString()), base::HexEncode(c.bytes));
    std::unique_ptr<Message> back(c.msg->New());
    ASSERT_TRUE(back->ParseFromString(c.bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(*c.msg, *back));
  }

  // The full runtime prints messages as text.
  EXPECT_NE(change.DebugString().find("op: RENAME"), std::string::npos);
}

}  // namespace
