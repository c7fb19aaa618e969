// Records exchanged with the index database: one struct per table, plain values.
//
// The caller owns every record it passes to or receives from DB. Kind and Op carry the
// integer values of the peer wire enums of the same names, so a record converts to and
// from a wire Change without a table. No synchronisation: a record belongs to one task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velbrook::index {

// Entry kind; the values equal the wire enum Kind.
enum class Kind : int32_t {
  kFile = 0,
  kDir = 1,
  kSymlink = 2,
};

// Journal operation; the values equal the wire enum Op.
enum class Op : int32_t {
  kPut = 0,
  kDelete = 1,
  kRename = 2,
  kGit = 3,
};

// Entry placements.
inline constexpr const char* kPlacementPresent = "present";
inline constexpr const char* kPlacementStub = "stub";
inline constexpr const char* kPlacementHydrating = "hydrating";

// One known path of a root (table entries). Hashes are raw 32-byte digests; an absent
// hash is empty.
struct Entry {
  std::string Root{};
  std::string Path{};
  index::Kind Kind = index::Kind::kFile;
  bool Executable = false;
  int64_t Size = 0;
  int64_t MtimeNS = 0;
  std::string Hash{};
  std::string Ancestor{};
  std::string Placement{};  // empty is stored as "present"

  bool operator==(const Entry&) const = default;
};

// One journal record (table journal).
struct Record {
  std::string Root{};
  uint64_t Seq = 0;  // assigned by AppendRecord
  index::Op Op = index::Op::kPut;
  std::string Path{};      // a RENAME's destination; a GIT record's repository path
  std::string FromPath{};  // a RENAME's source, else empty
  index::Kind Kind = index::Kind::kFile;
  bool Executable = false;
  int64_t Size = 0;
  int64_t MtimeNS = 0;
  std::string Hash{};
  std::string Ancestor{};
  std::string Origin{};
  int64_t CreatedNS = 0;  // set to now by AppendRecord when 0
  std::string Payload{};  // encoded GitState of a GIT record

  bool operator==(const Record&) const = default;
};

// A journal record as a sender streams it: Superseded when it is a PUT or DELETE that a
// later record of its path makes moot.
struct SendRecord {
  Record Rec{};
  bool Superseded = false;
};

// An entry as a hub reads it before it passes a peer's change on: whether the journal
// needs a record of it.
struct JournaledEntry {
  Entry Now;
  // The journal's latest record of the path is no deletion and holds the entry's kind,
  // mode and hash.
  bool Journaled = false;
};

// A record as the walk over a peer's acknowledged records reads it: its Root, Seq, Op,
// Path, Kind and Hash (and a git state's Payload), with its path's entry as the read
// found it.
struct AckedRecord {
  Record Rec{};
  std::optional<Entry> Now;
};

// Progress of one peer through one root's journal (table peers).
struct PeerState {
  std::string Peer{};
  std::string Root{};
  uint64_t SentSeq = 0;
  uint64_t AckedSeq = 0;
  uint64_t PeerSeq = 0;  // never written; always 0
  uint64_t AppliedPeerSeq = 0;

  bool operator==(const PeerState&) const = default;
};

// The last file this device wrote into a root for a peer (table receipts).
struct Receipt {
  std::string Root{};
  std::string Path{};
  std::string Hash{};
  int64_t Size = 0;
  int64_t MtimeNS = 0;
  int64_t AppliedNS = 0;
  bool Executable = false;

  bool operator==(const Receipt&) const = default;
};

// A peer's content about to be renamed over its path (table applying).
struct Applying {
  std::string Root{};
  std::string Path{};
  std::string Hash{};
  std::string Device{};  // the peer that sent the change

  bool operator==(const Applying&) const = default;
};

// A peer's file whose content was not written because free space was below the
// low-water mark (table held); it is fetched once space is back.
struct Held {
  std::string Root{};
  std::string Path{};
  std::string Hash{};
  int64_t Size = 0;
  std::string Device{};  // the peer that sent the change

  bool operator==(const Held&) const = default;
};

// A recorded conflict (table conflicts); side A is this device, side B the peer.
struct Conflict {
  int64_t ID = 0;
  std::string Root{};
  std::string Path{};
  std::string Kind{};  // "content", "delete-edit", "type", "git-branch", "sqlite-writer"
  std::string AHash{};
  std::string BHash{};
  std::string Ancestor{};
  std::string ADevice{};
  std::string BDevice{};
  int64_t CreatedNS = 0;  // filled with now by AddConflict when 0
  std::string Status{};   // "open" or "resolved"; filled with "open" when empty
  std::string Resolution{};
  std::string Label{};

  bool operator==(const Conflict&) const = default;
};

}  // namespace velbrook::index
