// Remote change reconciliation, acknowledgements, hub relay and conflict recording,
// against a real index, version store and root folder, with peers over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "base/timer.h"
#include "sync/internal/engine/batch.h"
#include "sync/internal/engine/codec.h"
#include "sync/internal/engine/tests/remote_fixture.h"
#include "sync/internal/judge/judge.h"
#include "sync/internal/merge/merge.h"

namespace velbrook::engine::remotetest {
namespace {

// Texts of the decision table, by key. "o" is the common origin; "l" edits line 1
// here, "r" edits line 5 there (merges cleanly with "l"), "c" edits line 1 there
// (clashes with "l"); "b" is an older version with line 3 changed and "rb" the peer's
// edit of it.
const std::map<std::string, std::string>& texts() {
  static const auto* t = new std::map<std::string, std::string>{
      {"o", "1\n2\n3\n4\n5\n"},        {"l", "1 local\n2\n3\n4\n5\n"},
      {"r", "1\n2\n3\n4\n5 remote\n"}, {"c", "1 clash\n2\n3\n4\n5\n"},
      {"b", "1\n2\n3 b\n4\n5\n"},      {"rb", "1\n2\n3 b\n4\n5 remote\n"},
  };
  return *t;
}
std::string text(const std::string& key) { return texts().at(key); }
// The hash of a key's text; "" stays empty and "dir" is the directory value.
std::string H(const std::string& key) {
  if (key.empty()) return "";
  return hash::Sum(text(key));
}

struct Row {
  const char* name;
  const char* role;                 // "hub" or "zuri" (edge)
  const char* L;                    // local: "" none, "dir" a directory, else a text key
  const char* A;                    // local ancestor
  const char* kind;                 // "file", "dir", "symlink", "delete", "rename"
  const char* R;                    // remote text (for a DELETE: the hash it deleted)
  const char* B;                    // remote base
  std::vector<std::string> agreed;  // hashes once agreed for the path
  const char* origin;               //
  const char* want;                 // converged, applied, merged, ignored, deleted,
                                    // deferred, or the conflict kind
  bool stored = true;               // A's and B's texts are in the version store
  bool inlined = true;              // the change carries its content
  const char* from = "";            // a rename's source text (source ancestor the same)
  const char* wrote = "";           // whose change was written here as A: "peer" the
                                    // row's peer, "other" another device, "" none
};

// Rows are tried in the order of the decision; each uses its own path.
const std::vector<Row>& rows() {
  // clang-format off
  static const auto* r = new std::vector<Row>{
      // PUT of a file onto an existing file.
      {"same content converges",
       "zuri", "l",   "o", "file",   "l",  "o", {},    "local",   "converged"},
      {"same content converges on a hub",
       "hub",  "l",   "o", "file",   "l",  "",  {},    "local",   "converged"},
      {"metadata-only record is ignored",
       "zuri", "l",   "o", "file",   "o",  "o", {},    "local",   "ignored"},
      {"metadata-only record is ignored on a hub",
       "hub",  "l",   "o", "file",   "o",  "o", {},    "local",   "ignored"},
      {"clean, base is ours: fast-forward",
       "zuri", "o",   "o", "file",   "r",  "o", {},    "local",   "applied"},
      {"clean, base is ours: fast-forward on a hub",
       "hub",  "o",   "o", "file",   "r",  "o", {},    "local",   "applied"},
      {"clean, base agreed earlier: edge applies",
       "zuri", "o",   "o", "file",   "rb", "b", {"b"}, "local",   "applied"},
      {"clean, base agreed earlier: hub merges",
       "hub",  "o",   "o", "file",   "rb", "b", {"b"}, "local",   "merged"},
      {"clean, base agreed earlier, not stored: hub conflict",
       "hub",  "o",   "o", "file",   "rb", "b", {"b"}, "local",   "content",     false},
      {"clean, base never agreed: merge",
       "zuri", "o",   "o", "file",   "rb", "b", {},    "local",   "merged"},
      {"clean, base never agreed, not stored: conflict",
       "zuri", "o",   "o", "file",   "rb", "b", {},    "local",   "content",     false},
      {"clean, no base: edge merges against its ancestor",
       "zuri", "o",   "o", "file",   "r",  "",  {},    "local",   "merged"},
      {"clean, no base, ancestor not stored: conflict",
       "zuri", "o",   "o", "file",   "r",  "",  {},    "local",   "content",     false},
      {"clean, no base: hub conflict",
       "hub",  "o",   "o", "file",   "r",  "",  {},    "local",   "content"},
      {"changed here: disjoint edits merge",
       "zuri", "l",   "o", "file",   "r",  "o", {},    "local",   "merged"},
      {"changed here: clashing edits conflict",
       "zuri", "l",   "o", "file",   "c",  "o", {},    "local",   "content"},
      {"changed here: hub merges with a base",
       "hub",  "l",   "o", "file",   "r",  "o", {},    "local",   "merged"},
      {"changed here: hub without a base conflicts",
       "hub",  "l",   "o", "file",   "r",  "",  {},    "local",   "content"},
      {"changed here, content not inline: deferred for the fetch",
       "zuri", "l",   "o", "file",   "r",  "o", {},    "local",   "deferred",    true,  false},
      // A resolution journaled by the peer skips the metadata and base checks.
      {"resolve onto a clean file applies without a base",
       "hub",  "o",   "o", "file",   "r",  "",  {},    "resolve", "applied"},
      {"resolve onto a changed file still merges",
       "zuri", "l",   "o", "file",   "r",  "",  {},    "resolve", "merged"},
      {"resolve equal to its base is not metadata-only",
       "zuri", "o",   "o", "file",   "b",  "b", {},    "resolve", "applied"},
      // No entry here.
      {"new file",
       "zuri", "",    "",  "file",   "r",  "",  {},    "local",   "applied"},
      {"new file with an unknown base",
       "hub",  "",    "",  "file",   "r",  "o", {},    "local",   "applied"},
      {"deleted here, peer's record unchanged since agreed",
       "zuri", "",    "",  "file",   "o",  "o", {"o"}, "local",   "ignored"},
      {"deleted here, edited there",
       "zuri", "",    "",  "file",   "r",  "o", {"o"}, "local",   "delete-edit"},
      {"deleted here, edited there, on a hub",
       "hub",  "",    "",  "file",   "r",  "o", {"o"}, "local",   "delete-edit"},
      // Kinds differ.
      {"directory here, file there",
       "zuri", "dir", "",  "file",   "r",  "",  {},    "local",   "type"},
      {"clean file here, directory there",
       "zuri", "o",   "o", "dir",    "",   "",  {},    "local",   "applied"},
      {"changed file here, directory there",
       "hub",  "l",   "o", "dir",    "",   "",  {},    "local",   "type"},
      {"directory on both sides converges",
       "hub",  "dir", "",  "dir",    "",   "",  {},    "local",   "converged"},
      // DELETE.
      {"delete of a path unknown here",
       "zuri", "",    "",  "delete", "o",  "o", {},    "local",   "converged"},
      {"delete of a directory",
       "hub",  "dir", "",  "delete", "",   "",  {},    "local",   "deleted"},
      {"delete of exactly our content",
       "hub",  "l",   "o", "delete", "l",  "o", {},    "local",   "deleted"},
      {"hub: delete of other content than our clean file",
       "hub",  "o",   "o", "delete", "r",  "o", {},    "local",   "delete-edit"},
      {"edge: delete based on our clean file",
       "zuri", "o",   "o", "delete", "r",  "o", {},    "local",   "deleted"},
      {"edge: delete without hash of a clean file",
       "zuri", "o",   "o", "delete", "",   "",  {},    "local",   "deleted"},
      {"delete of a file changed here",
       "zuri", "l",   "o", "delete", "o",  "o", {},    "local",   "delete-edit"},
      {"delete on a base never seen",
       "zuri", "o",   "o", "delete", "r",  "b", {},    "local",   "delete-edit"},
      // The peer's change after one of its own that was written here as A, which it has
      // not heard back about (or whose record was compacted away before it came here).
      {"hub: the same peer's content, no base: fast-forward",
       "hub",  "o",   "o", "file",   "r",  "",  {},    "local", "applied", true, true, "", "peer"},
      {"hub: the same peer's content, base never agreed: fast-forward",
       "hub",  "o",   "o", "file",   "rb", "b", {},    "local", "applied", false, true, "", "peer"},
      {"edge: the hub's content, base never seen: fast-forward",
       "zuri", "o",   "o", "file",   "rb", "b", {},    "local", "applied", false, true, "", "peer"},
      {"hub: another device's content, no base: conflict",
       "hub",  "o",   "o", "file",   "r",  "",  {},    "local", "content", true, true, "", "other"},
      {"hub: the same peer's content changed here since: conflict",
       "hub",  "l",   "o", "file",   "c",  "",  {},    "local", "content", true, true, "", "peer"},
      {"hub: a directory after the same peer's file",
       "hub",  "o",   "o", "dir",    "",   "",  {},    "local", "applied", true, true, "", "peer"},
      {"hub: a symlink after the same peer's file",
       "hub",  "o",   "o", "symlink", "r", "",  {},    "local", "applied", true, true, "", "peer"},
      {"hub: a delete after the same peer's file",
       "hub",  "o",   "o", "delete", "r",  "",  {},    "local", "deleted", true, true, "", "peer"},
      {"edge: a delete on a base never seen after the hub's file",
       "zuri", "o",   "o", "delete", "r",  "b", {},    "local", "deleted", true, true, "", "peer"},
      {"hub: a delete of another device's content: conflict",
       "hub", "o", "o", "delete", "r",  "",  {}, "local", "delete-edit", true, true, "", "other"},
      // RENAME from the row's source path.
      {"rename moves the file",
       "zuri", "",    "",  "rename", "r",  "r", {},    "local",   "applied",     true,  true,  "r"},
      {"rename of a source holding other content",
       "zuri", "",    "",  "rename", "r",  "r", {},    "local",   "applied",     true,  true,  "c"},
      {"rename onto a destination changed here",
       "zuri", "l",   "o", "rename", "r",  "r", {},    "local",   "content",     false, true,  "r"},
  };
  // clang-format on
  return *r;
}

struct Observed {
  std::string outcome;
  std::string result;
};

// The peer a device of role talks to in these tests: a hub's edge, an edge's hub.
struct Counterpart {
  std::string device;
  std::string role;
};
Counterpart counterpart(const std::string& role) {
  return role == "hub" ? Counterpart{"edge1", "zuri"} : Counterpart{"hub1", "hub"};
}

class ReconcileTable : public ::testing::Test {
 protected:
  Device& device(const std::string& role) {
    auto& d = devices_[role];
    if (!d) {
      d = std::make_unique<Device>(role);
      const Counterpart other = counterpart(role);
      peers_[role] = d->connect(other.device, other.role, &fars_[role]);
    }
    return *d;
  }

  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::map<std::string, FarEnd> fars_;
  std::map<std::string, std::shared_ptr<peer>> peers_;
};

TEST_F(ReconcileTable, DecidesEveryCase) {
  uint64_t seq = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Device& d = device(row.role);
    const std::shared_ptr<peer>& p = peers_[row.role];
    const std::string path = fmt::format("row{}.txt", ++seq);
    const std::string src = path + ".src";
    const std::string kind = row.kind;
    // Texts of this row alone, so that no row finds another's in the version store.
    const std::string tail = fmt::format("tail of {}\n", path);
    auto T = [&](const std::string& key) { return text(key) + tail; };
    auto Hs = [&](const std::string& key) { return key.empty() ? "" : hash::Sum(T(key)); };

    // Local side.
    std::string L = row.L;
    if (L == "dir") {
      d.indexDir(path);
    } else if (!L.empty()) {
      d.write(path, T(L));
      d.indexFile(path, Hs(row.A));
    }
    if (*row.from) {
      d.write(src, T(row.from));
      d.indexFile(src, Hs(row.from));
    }
    d.onActor([&] {
      if (*row.wrote) {
        const std::string by = std::string(row.wrote) == "peer" ? p->id() : "edge9";
        (void)d.db().SetAppliedFrom("r", path, by, Hs(row.A));
      }
      for (const std::string& k : row.agreed) (void)d.db().RememberAgreed("r", path, Hs(k));
      if (row.stored) {
        for (const char* k : {row.A, row.B}) {
          if (*k) (void)d.engine().vstore().Put(T(k));
        }
      }
    });

    // The peer's change.
    wire::Change ch;
    ch.set_root_id("r");
    ch.set_seq(seq);
    ch.set_path(path);
    ch.set_ancestor(Hs(row.B));
    ch.set_origin(row.origin);
    if (kind == "delete") {
      ch.set_op(wire::DELETE);
      ch.set_hash(Hs(row.R));
    } else if (kind == "dir") {
      ch.set_op(wire::PUT);
      ch.set_kind(wire::DIR);
    } else if (kind == "symlink") {
      ch.set_op(wire::PUT);
      ch.set_kind(wire::SYMLINK);
      ch.set_size(static_cast<int64_t>(T(row.R).size()));
      ch.set_hash(Hs(row.R));
      ch.set_inline_content(T(row.R));
    } else {
      ch.set_op(kind == "rename" ? wire::RENAME : wire::PUT);
      if (kind == "rename") ch.set_from_path(src);
      ch.set_kind(wire::FILE);
      ch.set_size(static_cast<int64_t>(T(row.R).size()));
      ch.set_hash(Hs(row.R));
      if (row.inlined) ch.set_inline_content(T(row.R));
    }

    const int64_t merges = d.engine().Metrics.Merges.load();
    const int64_t conflicts = d.engine().Metrics.Conflicts.load();
    const std::optional<std::string> before = d.read(path);
    const std::string outcome = d.onActor([&] { return d.r().reconcile(p, ch); });
    const std::optional<index::Entry> after = d.entry(path);
    const std::optional<std::string> now = d.read(path);

    std::string got;
    if (outcome == kDeferred) {
      got = "deferred";
    } else if (!outcome.empty()) {
      EXPECT_EQ(outcome, path);
      auto c = d.openConflict(path);
      got = c ? c->Kind : "not applied";
      if (c) {
        EXPECT_EQ(c->ADevice, "self");
        EXPECT_EQ(c->BDevice, p->id());
        EXPECT_EQ(d.engine().Metrics.Conflicts.load(), conflicts + 1);
      }
      // A conflict never touches the local copy.
      EXPECT_EQ(now, before);
    } else if (d.engine().Metrics.Merges.load() == merges + 1) {
      got = "merged";
      EXPECT_EQ(now, std::optional<std::string>(
                         merge::Merge3(T(*row.B ? row.B : row.A), T(L), T(row.R)).merged));
    } else if (kind == "delete") {
      if (before || !L.empty()) {
        got = !after && !d.exists(path) ? "deleted" : "kept";
      } else {
        got = !after && !now ? "converged" : "changed";
      }
    } else if (kind == "dir") {
      bool isDir = fs::is_directory(d.tree() / path);
      if (L == "dir") {
        got = isDir && after && after->Ancestor.empty() ? "converged" : "changed";
      } else {
        got = isDir && after && after->Kind == index::Kind::kDir ? "applied" : "not applied";
      }
    } else if (kind == "symlink") {
      std::error_code ec;
      got = fs::read_symlink(d.tree() / path, ec).string() == T(row.R) && after &&
                    after->Kind == index::Kind::kSymlink
                ? "applied"
                : "not applied";
    } else if (now && *now == T(row.R) && (L.empty() || T(L) != T(row.R))) {
      got = "applied";
      ASSERT_TRUE(after);
      EXPECT_EQ(after->Hash, Hs(row.R));
      EXPECT_EQ(after->Ancestor, Hs(row.R));
    } else if (!L.empty() && now == before && T(L) == T(row.R)) {
      got = after && after->Ancestor == Hs(row.R) ? "converged" : "changed";
    } else if (now == before && (!after || after->Hash == Hs(L))) {
      got = "ignored";
    } else {
      got = "unexpected";
    }
    EXPECT_EQ(got, row.want) << "outcome " << base::Quote(outcome);
    if (kind == "rename" && got == row.want) {
      EXPECT_FALSE(d.exists(src)) << "the source stays";
      EXPECT_FALSE(d.entry(src)) << "the source stays indexed";
    }
  }
}

// The decision of the PUT of a merged file's journal record.
TEST_F(ReconcileTable, MergeIsJournaledWithTheRemoteHashAsAncestor) {
  Device& d = device("zuri");
  d.write("m.txt", text("l"));
  d.indexFile("m.txt", H("o"));
  d.onActor([&] { (void)d.engine().vstore().Put(text("o")); });
  std::string out = d.onActor(
      [&] { return d.r().reconcile(peers_["zuri"], fileChange(1, "m.txt", text("r"), H("o"))); });
  EXPECT_EQ(out, "");
  auto j = d.journal();
  ASSERT_FALSE(j.empty());
  const index::Record& rec = j.back();
  EXPECT_EQ(rec.Path, "m.txt");
  EXPECT_EQ(rec.Origin, "merge");
  EXPECT_EQ(rec.Ancestor, H("r"));
  EXPECT_EQ(rec.Hash, hash::Sum(*d.read("m.txt")));
  auto e = d.entry("m.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Ancestor, H("r"));
  EXPECT_TRUE(d.onActor([&] { return d.db().WasAgreed("r", "m.txt", H("r")); }));
  // Both inputs are kept; the local one with a version row.
  EXPECT_TRUE(d.engine().vstore().Has(H("l")));
  EXPECT_TRUE(d.engine().vstore().Has(H("r")));
  EXPECT_TRUE(d.traced("m.txt", "MERGE A="));
}

// What a peer moved here is its own content, as what it wrote here is: its edit made
// before the move's acknowledgement got back to it (so without a base) is a fast-forward
// on a hub, not a conflict. So are the files of a folder it moved after writing them.
TEST_F(ReconcileTable, TheMovedFileIsThePeersForItsNextChange) {
  Device& d = device("hub");
  const std::shared_ptr<peer>& p = peers_["hub"];
  auto reconcile = [&](const wire::Change& ch) {
    return d.onActor([&] { return d.r().reconcile(p, ch); });
  };
  auto rename = [&](uint64_t seq, const std::string& from, const std::string& to, wire::Kind kind) {
    wire::Change ch = fileChange(seq, to, kind == wire::DIR ? "" : text("o"), "");
    ch.set_op(wire::RENAME);
    ch.set_from_path(from);
    ch.set_kind(kind);
    if (kind == wire::DIR) ch.clear_hash();
    return ch;
  };

  d.write("a.txt", text("o"));
  d.indexFile("a.txt", H("o"));
  ASSERT_EQ(reconcile(rename(1, "a.txt", "b.txt", wire::FILE)), "");
  ASSERT_EQ(d.read("b.txt"), text("o"));
  EXPECT_EQ(reconcile(fileChange(2, "b.txt", text("c"), "")), "");
  EXPECT_EQ(d.read("b.txt"), text("c"));

  d.indexDir("dir");
  ASSERT_EQ(reconcile(fileChange(3, "dir/x.txt", text("o"), "")), "");
  ASSERT_EQ(reconcile(rename(4, "dir", "moved", wire::DIR)), "");
  ASSERT_EQ(d.read("moved/x.txt"), text("o"));
  EXPECT_EQ(reconcile(fileChange(5, "moved/x.txt", text("c"), "")), "");
  EXPECT_EQ(d.read("moved/x.txt"), text("c"));
}

// A text with a zero byte early on is never merged.
TEST_F(ReconcileTable, BinaryContentIsNotMerged) {
  Device& d = device("zuri");
  std::string base = std::string("\0", 1) + text("o");
  std::string local = std::string("\0", 1) + text("l");
  std::string remote = std::string("\0", 1) + text("r");
  d.write("bin", local);
  d.indexFile("bin", hash::Sum(base));
  d.onActor([&] { (void)d.engine().vstore().Put(base); });
  std::string out = d.onActor([&] {
    return d.r().reconcile(peers_["zuri"], fileChange(1, "bin", remote, hash::Sum(base)));
  });
  EXPECT_EQ(out, "bin");
  auto c = d.openConflict("bin");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kind, "content");
  EXPECT_EQ(*d.read("bin"), local);
  // Both sides are in the version store.
  EXPECT_TRUE(d.engine().vstore().Has(hash::Sum(local)));
  EXPECT_TRUE(d.engine().vstore().Has(hash::Sum(remote)));
}

// A local edit the watcher has not reported yet is seen before the decision.
TEST_F(ReconcileTable, PendingLocalEditIsIndexedFirst) {
  Device& d = device("zuri");
  d.write("p.txt", text("o"));
  d.indexFile("p.txt", H("o"));
  std::this_thread::sleep_for(10ms);
  d.write("p.txt", text("c"));  // not yet indexed
  std::string out = d.onActor(
      [&] { return d.r().reconcile(peers_["zuri"], fileChange(1, "p.txt", text("l"), H("o"))); });
  EXPECT_EQ(out, "p.txt");
  EXPECT_EQ(*d.read("p.txt"), text("c"));
  EXPECT_TRUE(d.traced("p.txt", "pending local edit indexed before reconcile"));
  auto c = d.openConflict("p.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AHash, H("c"));
  EXPECT_EQ(c->BHash, H("l"));
  EXPECT_EQ(c->Ancestor, H("o"));
}

// Equal content with only the executable bit differing: the newer side's bit wins,
// equal times go to the greater device id.
TEST_F(ReconcileTable, ExecutableBitOfConvergedContent) {
  Device& d = device("zuri");  // device "self", peer "hub1"
  struct Case {
    const char* name;
    int64_t remoteDelta;  // the change's changed_ns minus the local record's time
    bool wantExec;
  };
  for (const Case& c : {Case{"local record newer", -1000, false}, Case{"remote newer", +1000, true},
                        Case{"equal times: self > hub1 keeps its bit", 0, false}}) {
    SCOPED_TRACE(c.name);
    static int n = 0;
    std::string path = fmt::format("x{}.sh", ++n);
    d.write(path, text("o"));
    index::Entry e = d.indexFile(path, H("o"));
    index::Record rec = localRecord("r", index::Op::kPut, e);
    d.onActor([&] { ASSERT_FALSE(d.db().AppendRecord(&rec, &e)); });
    wire::Change ch = fileChange(static_cast<uint64_t>(n), path, text("o"), H("o"));
    ch.set_executable(true);
    ch.set_changed_ns(rec.CreatedNS + c.remoteDelta);
    EXPECT_EQ(d.onActor([&] { return d.r().reconcile(peers_["zuri"], ch); }), "");
    auto after = d.entry(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Executable, c.wantExec);
    struct stat st;
    ASSERT_EQ(::stat((d.tree() / path).c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & 0111) != 0, c.wantExec);
  }
}

// A converged file's content is kept as a merge base only where a merge could take it.
// Content that never can be one is marked so for its path and hash, by the journaling
// that read it or else by the agreement that did, so that agreeing on it again (after a
// restart too) needs no read of the file; a mark for the path's older content says
// nothing of the newer one.
TEST_F(ReconcileTable, AConvergedFileIsKeptAsABaseOnlyWhereAMergeCouldTakeIt) {
  Device& d = device("zuri");
  struct Case {
    const char* name;
    bool binary;
    bool journaled;    // indexed by the local pipeline, else only stored as an entry
    bool binaryFirst;  // the path was journaled with binary content before
  };
  const Case cases[] = {
      {"binary, journaled", true, true, false},
      {"binary, found by the agreement", true, false, false},
      {"text", false, false, false},
      {"text after binary content", false, false, true},
  };
  uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("nb{}", ++seq);
    // Contents of this case alone, so that none finds another's in the version store.
    auto content = [&](bool binary, std::string_view tail) {
      return (binary ? std::string("bin\0ary ", 8) : std::string("plain text ")) + path +
             std::string(tail) + "\n";
    };
    auto journal = [&] { d.onActor([&] { d.r().processLocal(path, false); }); };
    if (c.binaryFirst) {
      const std::string old = content(true, " before");
      d.write(path, old);
      journal();
      ASSERT_TRUE(d.db().NoBase("r", path, hash::Sum(old)));
    }
    const std::string now = content(c.binary, "");
    const std::string h = hash::Sum(now);
    d.write(path, now);
    if (c.journaled) {
      journal();
    } else {
      d.indexFile(path, "");
    }
    EXPECT_EQ(d.db().NoBase("r", path, h), c.binary && c.journaled);

    EXPECT_EQ(
        d.onActor([&] { return d.r().reconcile(peers_["zuri"], fileChange(seq, path, now, "")); }),
        "");
    EXPECT_EQ(d.entry(path)->Ancestor, h);
    EXPECT_EQ(d.engine().vstore().Has(h), !c.binary);
    EXPECT_EQ(d.db().NoBase("r", path, h), c.binary);
  }
}

TEST_F(ReconcileTable, ConvergenceResolvesAnOpenConflict) {
  Device& d = device("hub");
  d.write("k.txt", text("l"));
  d.indexFile("k.txt", H("o"));
  EXPECT_EQ(d.onActor([&] {
    return d.r().reconcile(peers_["hub"], fileChange(1, "k.txt", text("c"), H("o")));
  }),
            "k.txt");
  ASSERT_TRUE(d.openConflict("k.txt"));
  // The peer later takes our side.
  EXPECT_EQ(d.onActor([&] {
    return d.r().reconcile(peers_["hub"], fileChange(2, "k.txt", text("l"), H("c")));
  }),
            "");
  EXPECT_FALSE(d.openConflict("k.txt"));
  EXPECT_EQ(d.entry("k.txt")->Ancestor, H("l"));
}

TEST_F(ReconcileTable, ExcludedPathsAndGitStatesCountAsApplied) {
  Device& d = device("zuri");
  wire::Change ch = fileChange(1, "node_modules/x.js", "x", "");
  EXPECT_EQ(d.onActor([&] { return d.r().reconcile(peers_["zuri"], ch); }), "");
  EXPECT_FALSE(d.exists("node_modules"));
  EXPECT_TRUE(d.traced("node_modules/x.js", "for a path excluded here; ignored"));

  wire::Change git;
  git.set_root_id("r");
  git.set_seq(2);
  git.set_op(wire::GIT);
  git.set_path("node_modules/dep");
  EXPECT_EQ(d.onActor([&] { return d.r().reconcile(peers_["zuri"], git); }), "");
  EXPECT_TRUE(d.traced("node_modules/dep", "git state for a repository excluded here; ignored"));
  git.set_path(".");
  git.set_inline_content("\xff\xff garbage");
  EXPECT_EQ(d.onActor([&] { return d.r().reconcile(peers_["zuri"], git); }), "");
}

TEST(InlineOrNil, DecodesAndChecksTheHash) {
  Device d("zuri");
  std::string content(4096, 'z');
  Compressed z = compress(content);
  ASSERT_TRUE(z.zstd);
  wire::Change ch = fileChange(1, "f", content, "");
  ch.set_inline_content(z.bytes);
  ch.set_zstd(true);
  EXPECT_EQ(d.onActor([&] { return d.r().inlineOrNil(ch); }), std::optional<std::string>(content));
  ch.set_zstd(false);  // the compressed bytes do not hash to the change's hash
  EXPECT_FALSE(d.onActor([&] { return d.r().inlineOrNil(ch); }));
  ch.set_inline_content("corrupt");
  ch.set_zstd(true);
  EXPECT_FALSE(d.onActor([&] { return d.r().inlineOrNil(ch); }));
  // An empty file needs no bytes; other content without bytes is not at hand.
  wire::Change empty = fileChange(2, "e", "", "");
  EXPECT_EQ(d.onActor([&] { return d.r().inlineOrNil(empty); }), std::optional<std::string>(""));
  ch.clear_inline_content();
  EXPECT_FALSE(d.onActor([&] { return d.r().inlineOrNil(ch); }));
  // A few KiB that decode to more than kInlineDecodedMax are not taken, whatever size the
  // change declares: such content is fetched.
  const std::string big(kInlineDecodedMax + 1, '\0');
  wire::Change bomb = fileChange(3, "b", big, "");
  Compressed zb = compress(big);
  ASSERT_LT(zb.bytes.size(), 65536u);
  bomb.set_inline_content(zb.bytes);
  bomb.set_zstd(true);
  EXPECT_FALSE(d.onActor([&] { return d.r().inlineOrNil(bomb); }));
}

TEST(SafePeerPath, RefusesPathsThatLeaveOrNameTheRoot) {
  struct Case {
    std::string path;
    bool git;
    bool ok;
  };
  // A path of exactly n bytes made of names of at most 255 bytes.
  auto pathOf = [](size_t n) {
    std::string p;
    while (p.size() < n) {
      if (!p.empty()) p += '/';
      p += std::string(std::min<size_t>(200, n - p.size()), 'p');
    }
    return p;
  };
  for (const Case& c : std::vector<Case>{{"a/b.txt", false, true},
                                         {"x/./f", false, false},
                                         {"./f", false, false},
                                         {"./x", true, false},
                                         {"a//b", false, false},
                                         {"d/.", false, false},
                                         {"d/", false, false},
                                         {"d/", true, false},
                                         {".velbrook-sync.tmp.", false, false},
                                         {"a/.velbrook-sync.tmp.1f2e/b", false, false},
                                         {".velbrook-sync.tmp", false, true},
                                         {"x.velbrook-sync.tmp.1", false, true},
                                         {pathOf(4096), false, true},
                                         {pathOf(4097), false, false},
                                         {std::string(255, 'n'), false, true},
                                         {"a/" + std::string(256, 'n'), false, false},
                                         {"a..b/c", false, true},
                                         {"..a", false, true},
                                         {"", false, false},
                                         {".", false, false},
                                         {"", true, true},
                                         {".", true, true},
                                         {"/etc/passwd", false, false},
                                         {"/etc", true, false},
                                         {"..", false, false},
                                         {"../x", false, false},
                                         {"a/../../x", false, false},
                                         {"a/..", true, false},
                                         {"a/b/..", false, false}}) {
    EXPECT_EQ(safePeerPath(c.path, c.git), c.ok) << base::Quote(c.path) << " git=" << c.git;
  }
  EXPECT_FALSE(safePeerPath(std::string("a\0b", 3), false));
}

// A device of one role and its peer of the other over a loopback session.
class OnePeer : public ::testing::Test {
 protected:
  explicit OnePeer(std::string role) : role_(std::move(role)) {}
  void SetUp() override {
    d_ = std::make_unique<Device>(role_);
    const Counterpart other = counterpart(role_);
    p_ = d_->connect(other.device, other.role, &far_);
  }
  void apply(const wire::Change& ch) {
    d_->onActor([&] { d_->r().applyRemote(p_, ch); });
  }

  std::string role_;
  FarEnd far_;
  std::unique_ptr<Device> d_;
  std::shared_ptr<peer> p_;
};

// applyRemote and the acknowledgements it sends.
class Acks : public OnePeer {
 protected:
  Acks() : OnePeer("zuri") {}
  void setApplied(uint64_t seq) {
    d_->onActor([&] { ASSERT_FALSE(d_->db().SetAppliedPeerSeq("hub1", "r", seq)); });
  }
  // On the actor: applies the peer's change 1 of path with as much content as a batch
  // takes, and waits until the pool has placed the file; the batch is settled after the
  // calling closure.
  void placeFullBatch(const std::string& path, const std::string& content) {
    std::vector<root::remoteChange> batch = {{p_, fileChange(1, path, content, "")}};
    d_->r().applyRemoteBatch(batch);
    for (int i = 0; i < 500 && !d_->exists(path); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(d_->exists(path));
  }
  // The acknowledged sequences, in order, until one reaches last; onEach looks at each
  // as it arrives.
  std::vector<uint64_t> acksUpTo(uint64_t last, const std::function<void(uint64_t)>& onEach = {}) {
    std::vector<uint64_t> acked;
    while (acked.empty() || acked.back() < last) {
      auto ack = far_.ack();
      if (!ack) {
        ADD_FAILURE() << "acknowledged up to " << (acked.empty() ? 0 : acked.back());
        break;
      }
      acked.push_back(ack->applied_seq());
      if (onEach) onEach(acked.back());
    }
    return acked;
  }
};

TEST_F(Acks, SettledSequenceIsAnsweredAtOnce) {
  setApplied(10);
  apply(fileChange(7, "late.txt", "x", ""));
  auto ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->root_id(), "r");
  EXPECT_EQ(ack->applied_seq(), 10u);
  EXPECT_EQ(ack->conflicted_paths_size(), 0);
  EXPECT_FALSE(d_->exists("late.txt"));
  EXPECT_FALSE(d_->entry("late.txt"));
  EXPECT_EQ(d_->appliedPeerSeq("hub1"), 10u);
}

TEST_F(Acks, AdvanceMarkerMovesTheAcknowledgement) {
  setApplied(30);
  wire::Change adv;
  adv.set_root_id("r");
  adv.set_seq(40);
  adv.set_op(static_cast<wire::Op>(kOpAdvance));
  apply(adv);
  auto ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), 40u);
  EXPECT_EQ(ack->conflicted_paths_size(), 0);
  EXPECT_EQ(d_->appliedPeerSeq("hub1"), 40u);
  // A far-off marker passes over the gap without walking it.
  adv.set_seq(uint64_t{1} << 62);
  apply(adv);
  ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), uint64_t{1} << 62);
}

TEST_F(Acks, DeferredSequenceHoldsLaterOnesBack) {
  setApplied(4);
  for (const char* outcome : {"", "f5.txt"}) {
    SCOPED_TRACE(base::Quote(outcome));
    const uint64_t first = d_->appliedPeerSeq("hub1") + 1;
    d_->onActor([&] {
      peerAcks& a = d_->r().acksOf("hub1");
      a.deferred.insert(first);
      a.deferredAt[first] = deferInfo{"f5.txt", 1};
    });
    apply(fileChange(first + 1, fmt::format("f{}.txt", first + 1), "six", ""));
    apply(fileChange(first + 2, fmt::format("f{}.txt", first + 2), "seven", ""));
    EXPECT_TRUE(far_.noAck());
    EXPECT_EQ(d_->appliedPeerSeq("hub1"), first - 1);
    EXPECT_EQ(d_->onActor([&] { return d_->r().deferredStats().first; }), 1);

    d_->onActor([&] { d_->r().settleDeferred(p_, first, outcome); });
    auto ack = far_.ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->applied_seq(), first + 2);
    if (*outcome) {
      ASSERT_EQ(ack->conflicted_paths_size(), 1);
      EXPECT_EQ(ack->conflicted_paths(0), outcome);
    } else {
      EXPECT_EQ(ack->conflicted_paths_size(), 0);
    }
    EXPECT_TRUE(far_.noAck()) << "one Ack for the three";
    EXPECT_EQ(d_->appliedPeerSeq("hub1"), first + 2);
    EXPECT_EQ(d_->onActor([&] { return d_->r().deferredStats(); }),
              (std::pair<int64_t, int64_t>{0, 0}));
  }
}

// The whole road: a change without content waits for its fetch, later ones wait
// behind it, and the served content settles all of them with one Ack.
TEST_F(Acks, ChangeWithoutContentIsAcknowledgedOnceFetched) {
  setApplied(4);
  const std::string big = text("r");
  wire::Change five = fileChange(5, "five.txt", big, "");
  five.clear_inline_content();
  apply(five);
  apply(fileChange(6, "six.txt", "6", ""));
  apply(fileChange(7, "seven.txt", "7", ""));
  EXPECT_TRUE(far_.noAck());
  EXPECT_EQ(d_->appliedPeerSeq("hub1"), 4u);
  EXPECT_EQ(*d_->read("seven.txt"), "7");

  auto req = far_.contentRequest();
  ASSERT_TRUE(req) << "no content request";
  EXPECT_EQ(req->path(), "five.txt");
  EXPECT_EQ(req->hash(), five.hash());
  wire::ContentData data;
  data.set_id(req->id());
  data.set_hash(req->hash());
  data.set_data(big);
  p_->onContentData(data);
  wire::ContentData last;
  last.set_id(req->id());
  last.set_hash(req->hash());
  last.set_last(true);
  p_->onContentData(last);

  auto ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), 7u);
  EXPECT_EQ(ack->conflicted_paths_size(), 0);
  EXPECT_EQ(*d_->read("five.txt"), big);
}

// Inline content that does not hold the change's hash, as sent or once decoded, is not
// written: the file's content is asked for instead.
TEST_F(Acks, InlineContentThatDoesNotHoldTheHashIsFetched) {
  const std::string wanted(4096, 'w');
  for (const bool zstd : {false, true}) {
    SCOPED_TRACE(zstd ? "compressed" : "plain");
    const std::string path = zstd ? "compressed.txt" : "plain.txt";
    wire::Change ch = fileChange(zstd ? 2 : 1, path, wanted, "");
    const std::string other(4096, 'x');
    if (zstd) {
      Compressed c = compress(other);
      ASSERT_TRUE(c.zstd);
      ch.set_inline_content(c.bytes);
      ch.set_zstd(true);
    } else {
      ch.set_inline_content(other);
    }
    d_->r().postRemote(p_, ch);
    auto req = far_.contentRequest();
    ASSERT_TRUE(req) << "no content request";
    EXPECT_EQ(req->path(), path);
    EXPECT_EQ(req->hash(), hash::Sum(wanted));
    EXPECT_FALSE(d_->exists(path));
  }
}

// A merge whose remote side is not inline waits for it; the Ack follows the merge.
TEST_F(Acks, MergeWaitsForFetchedContent) {
  d_->write("m.txt", text("l"));
  d_->indexFile("m.txt", H("o"));
  d_->onActor([&] { (void)d_->engine().vstore().Put(text("o")); });
  wire::Change ch = fileChange(1, "m.txt", text("r"), H("o"));
  ch.clear_inline_content();
  apply(ch);
  EXPECT_TRUE(far_.noAck());
  EXPECT_EQ(*d_->read("m.txt"), text("l"));

  auto req = far_.contentRequest();
  ASSERT_TRUE(req) << "no content request";
  wire::ContentData data;
  data.set_id(req->id());
  data.set_hash(req->hash());
  data.set_data(text("r"));
  data.set_last(true);
  p_->onContentData(data);

  auto ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), 1u);
  EXPECT_EQ(ack->conflicted_paths_size(), 0);
  EXPECT_EQ(*d_->read("m.txt"), "1 local\n2\n3\n4\n5 remote\n");
  EXPECT_EQ(d_->engine().Metrics.Merges.load(), 1);
  EXPECT_FALSE(d_->openConflict("m.txt"));
}

TEST_F(Acks, UnsafePathsAreRefusedAndAcknowledged) {
  fs::path outside = d_->dir() / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, d_->tree() / "link");
  d_->write("keep.txt", "keep");
  d_->indexFile("keep.txt", hash::Sum("keep"));
  d_->write("x/f.txt", "keep");
  d_->indexFile("x/f.txt", hash::Sum("keep"));
  d_->indexDir("x");
  // Deeper than a peer may name, in names a peer may use.
  std::string deep;
  while (deep.size() <= kMaxPeerPath) deep += std::string(200, 'd') + "/";
  deep += "f";

  struct Case {
    const char* name;
    wire::Op op;
    std::string path;
    std::string from;
    std::string reported;  // the conflicted path in the Ack, "" for none
  };
  const std::vector<Case> cases = {
      {"empty path", wire::DELETE, "", "", ""},
      {"the root itself", wire::DELETE, ".", "", "."},
      {"absolute", wire::PUT, "/tmp/evil", "", "/tmp/evil"},
      {"parent", wire::PUT, "../evil", "", "../evil"},
      {"inner parent", wire::PUT, "a/../../evil", "", "a/../../evil"},
      {"through a link", wire::PUT, "link/evil", "", "link/evil"},
      {"deep through a link", wire::DELETE, "link/a/b", "", "link/a/b"},
      {"rename from outside", wire::RENAME, "stolen.txt", "../outside/secret", "stolen.txt"},
      {"rename through a link", wire::RENAME, "stolen.txt", "link/secret", "stolen.txt"},
      {"rename to outside", wire::RENAME, "../evil", "keep.txt", "../evil"},
      // Spellings the writer would clean to another path.
      {"leading dot", wire::DELETE, "./keep.txt", "", "./keep.txt"},
      {"inner dot", wire::DELETE, "x/./f.txt", "", "x/./f.txt"},
      {"empty segment", wire::DELETE, "x//f.txt", "", "x//f.txt"},
      {"trailing dot", wire::DELETE, "x/.", "", "x/."},
      {"trailing slash", wire::PUT, "new/", "", "new/"},
      {"rename from a dot path", wire::RENAME, "moved.txt", "./keep.txt", "moved.txt"},
      // The writer's temporary names and oversized paths.
      {"temporary name", wire::PUT, ".velbrook-sync.tmp.1", "", ".velbrook-sync.tmp.1"},
      {"temporary name inside", wire::PUT, "x/.velbrook-sync.tmp.2/a", "",
       "x/.velbrook-sync.tmp.2/a"},
      {"rename from a temporary name", wire::RENAME, "moved.txt", "x/.velbrook-sync.tmp.3",
       "moved.txt"},
      {"long name", wire::PUT, std::string(256, 'n'), "", std::string(256, 'n')},
      {"long path", wire::PUT, deep, "", deep},
  };
  std::ofstream(outside / "secret") << "secret";
  uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Change ch = fileChange(++seq, c.path, "evil", "");
    ch.set_op(c.op);
    ch.set_from_path(c.from);
    if (c.op == wire::DELETE) ch.set_hash(hash::Sum("keep"));
    if (c.op == wire::RENAME) ch.set_hash(hash::Sum("keep"));
    apply(ch);
    auto ack = far_.ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->applied_seq(), seq);
    if (c.reported.empty()) {
      EXPECT_EQ(ack->conflicted_paths_size(), 0);
    } else {
      ASSERT_EQ(ack->conflicted_paths_size(), 1);
      EXPECT_EQ(ack->conflicted_paths(0), c.reported);
    }
  }
  EXPECT_EQ(d_->read("keep.txt"), std::optional<std::string>("keep"));
  EXPECT_EQ(d_->read("x/f.txt"), std::optional<std::string>("keep"));
  for (const char* made : {"new", ".velbrook-sync.tmp.1", "x/.velbrook-sync.tmp.2", "moved.txt"}) {
    EXPECT_FALSE(fs::exists(d_->tree() / made)) << made;
  }
  EXPECT_FALSE(d_->exists(std::string(256, 'n')));
  EXPECT_FALSE(d_->exists(std::string(200, 'd')));
  EXPECT_TRUE(fs::exists(d_->tree()));
  EXPECT_FALSE(fs::exists(d_->dir() / "evil"));
  EXPECT_FALSE(fs::exists(outside / "evil"));
  EXPECT_FALSE(d_->exists("stolen.txt"));
  EXPECT_TRUE(fs::exists(outside / "secret"));
  EXPECT_NE(d_->log().find("refused a change with an unsafe path"), std::string::npos);
  // Nothing of it reached the index or the journal.
  EXPECT_TRUE(d_->journal().empty());

  // A git state may name the root itself.
  wire::Change git;
  git.set_root_id("r");
  git.set_seq(++seq);
  git.set_op(wire::GIT);
  git.set_path(".");
  apply(git);
  auto ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), seq);
  EXPECT_EQ(ack->conflicted_paths_size(), 0);
}

// Whether the change is taken at once or through the peer's queue (whose content is
// checked on the way), the merge that fails leaves the peer's side kept for the conflict.
TEST_F(Acks, ConflictedPathIsReported) {
  d_->onActor([&] { (void)d_->engine().vstore().Put(text("o")); });
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "at once");
    const uint64_t seq = queued ? 2 : 1;
    const std::string path = queued ? "queued.txt" : "both.txt";
    d_->write(path, text("l"));
    d_->indexFile(path, H("o"));
    const wire::Change ch = fileChange(seq, path, text("c"), H("o"));
    if (queued) {
      d_->r().postRemote(p_, ch);
    } else {
      apply(ch);
    }
    auto ack = far_.ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->applied_seq(), seq);
    ASSERT_EQ(ack->conflicted_paths_size(), 1);
    EXPECT_EQ(ack->conflicted_paths(0), path);
    EXPECT_EQ(*d_->read(path), text("l"));
    EXPECT_TRUE(d_->engine().vstore().Has(H("c")));
    d_->onActor([&] { (void)d_->engine().vstore().Delete(H("c")); });
  }
}

// Changes that arrive together are applied as one batch: the files that could be
// written are placed, recorded and kept as merge bases and one acknowledgement covers
// the batch, listing the file that could not be written (a file stands where its folder
// would be), whose content is not kept; a path changed twice in a batch ends with the
// later content.
TEST_F(Acks, ABatchCommitsItsWritesAndReportsTheOneThatFailed) {
  d_->write("blocker", "a file");
  d_->indexFile("blocker", hash::Sum("a file"));
  std::vector<root::remoteChange> batch;
  for (const wire::Change& ch :
       {fileChange(1, "a.txt", "a1", ""), fileChange(2, "blocker/b.txt", "b", ""),
        fileChange(3, "d/c.txt", "c", ""), fileChange(4, "d/c.txt", "c2", hash::Sum("c")),
        fileChange(5, "e.txt", "e", "")}) {
    batch.push_back({p_, ch});
  }
  d_->onActor([&] { d_->r().applyRemoteBatch(batch); });
  std::vector<std::string> conflicted;
  uint64_t acked = 0;
  while (acked < 5) {
    auto ack = far_.ack();
    ASSERT_TRUE(ack) << "acknowledged up to " << acked;
    EXPECT_GT(ack->applied_seq(), acked);
    acked = ack->applied_seq();
    for (const std::string& p : ack->conflicted_paths()) conflicted.push_back(p);
  }
  EXPECT_TRUE(far_.noAck());
  EXPECT_EQ(conflicted, std::vector<std::string>{"blocker/b.txt"});
  EXPECT_EQ(d_->appliedPeerSeq("hub1"), 5u);
  for (const auto& [rel, content] :
       std::map<std::string, std::string>{{"a.txt", "a1"}, {"d/c.txt", "c2"}, {"e.txt", "e"}}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(d_->read(rel), content);
    auto en = d_->entry(rel);
    ASSERT_TRUE(en);
    EXPECT_EQ(en->Hash, hash::Sum(content));
    EXPECT_EQ(en->Ancestor, hash::Sum(content));
    auto rc = d_->onActor([&, path = rel] { return d_->db().GetReceipt("r", path); });
    ASSERT_TRUE(rc.ok() && rc->has_value());
    EXPECT_EQ((*rc)->Hash, hash::Sum(content));
    EXPECT_EQ((*rc)->MtimeNS, en->MtimeNS);
    EXPECT_TRUE(d_->engine().vstore().Has(hash::Sum(content)));
  }
  EXPECT_FALSE(d_->engine().vstore().Has(hash::Sum("b")));
  EXPECT_EQ(*d_->read("blocker"), "a file");
  EXPECT_FALSE(d_->entry("blocker/b.txt"));
  for (const auto& it : fs::recursive_directory_iterator(d_->tree())) {
    EXPECT_FALSE(it.path().filename().string().starts_with(apply::kTempPrefix)) << it.path();
  }
  auto pending = d_->onActor([&] { return d_->db().PendingApplies("r"); });
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
}

// A record of a batch that cannot be stored (here refused, as a full disk refuses a
// write) loses the records of its group. Nothing is acknowledged and no applied sequence
// is stored: the session ends, so that the peer sends the changes again, and the files
// already placed are recorded from their applying notes, as at a start.
TEST_F(Acks, ABatchWhoseRecordsAreLostIsAbandoned) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((d_->dir() / "state" / "state.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse BEFORE INSERT ON receipts WHEN new.path = "
                           "'bad.txt' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  std::vector<root::remoteChange> batch;
  for (const char* rel : {"a.txt", "bad.txt", "c.txt"}) {
    batch.push_back({p_, fileChange(batch.size() + 1, rel, rel, "")});
  }
  d_->onActor([&] { d_->r().applyRemoteBatch(batch); });
  for (int i = 0; i < 500 && !p_->done().done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(p_->done().done());
  EXPECT_TRUE(far_.noAck());
  EXPECT_EQ(d_->appliedPeerSeq("hub1"), 0u);
  for (const char* rel : {"a.txt", "c.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(d_->read(rel), std::optional<std::string>(rel));
    auto entry = d_->db().GetEntry("r", rel);
    ASSERT_TRUE(entry.ok() && entry->has_value());
    EXPECT_EQ((*entry)->Hash, hash::Sum(rel));
  }
}

// A peer's change equal to the local file resolves the path's open conflict, inside a
// batch too: one that an earlier change of the same batch opened (after a change that
// found no conflict open), and one opened before the batch.
TEST_F(Acks, AConvergedChangeInABatchResolvesTheOpenConflict) {
  for (const char* rel : {"same.txt", "within.txt", "before.txt"}) {
    d_->write(rel, text("l"));
    d_->indexFile(rel, H("o"));
  }
  auto applyBatch = [&](std::vector<root::remoteChange> batch) {
    const uint64_t last = batch.back().ch.seq();
    d_->onActor([&] { d_->r().applyRemoteBatch(batch); });
    acksUpTo(last);
  };
  applyBatch({{p_, fileChange(1, "same.txt", text("l"), H("o"))},
              {p_, fileChange(2, "within.txt", text("c"), H("o"))},
              {p_, fileChange(3, "within.txt", text("l"), H("o"))}});
  apply(fileChange(4, "before.txt", text("c"), H("o")));
  ASSERT_TRUE(far_.ack());
  ASSERT_TRUE(d_->openConflict("before.txt"));
  applyBatch({{p_, fileChange(5, "before.txt", text("l"), H("o"))}});
  for (const char* rel : {"same.txt", "within.txt", "before.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(d_->openConflict(rel));
    EXPECT_EQ(d_->read(rel), text("l"));
    auto en = d_->entry(rel);
    ASSERT_TRUE(en);
    EXPECT_EQ(en->Ancestor, H("l"));
  }
}

// The watcher reports a batch's rename of its temporary file into place after the
// fact, with its source or, when another rename came between its halves, as an arrival
// of its own. That report is dropped only while the file is as the batch left it: a
// write right after the rename, of the same size, is journaled like any local edit.
TEST_F(Acks, TheReportOfABatchsOwnRenameHidesNoLaterWrite) {
  const std::string tmp = std::string(apply::kTempPrefix) + "1";
  uint64_t seq = 0;
  for (const bool paired : {true, false}) {
    SCOPED_TRACE(paired ? "reported with its source" : "reported as an arrival");
    const std::string kept = fmt::format("kept{}.txt", seq);
    const std::string edited = fmt::format("edited{}.txt", seq);
    {
      std::vector<root::remoteChange> batch = {{p_, fileChange(seq + 1, kept, "kept", "")},
                                               {p_, fileChange(seq + 2, edited, "old!", "")}};
      // The edit comes straight after the batch's commit, on the actor, before the
      // watcher's report: the actor settles the batch before it runs another closure.
      d_->onActor([&] { d_->r().applyRemoteBatch(batch); });
      d_->onActor([&] { d_->write(edited, "new!"); });
    }
    seq += 2;
    if (const auto acked = acksUpTo(seq); acked.empty() || acked.back() < seq) return;
    const size_t before = d_->journal().size();
    const std::string from = paired ? tmp : "";
    d_->onActor([&] {
      d_->r().onWatchBatch({{.Path = kept, .FromPath = from, .MovedIn = !paired},
                            {.Path = edited, .FromPath = from, .MovedIn = !paired}});
    });
    std::vector<std::string> journaled;
    for (const index::Record& rec : d_->journal()) journaled.push_back(rec.Path);
    journaled.erase(journaled.begin(), journaled.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(journaled, std::vector<std::string>{edited});
    auto en = d_->entry(edited);
    ASSERT_TRUE(en);
    EXPECT_EQ(en->Hash, hash::Sum("new!"));
    EXPECT_EQ(d_->entry(kept)->Hash, hash::Sum("kept"));
  }
}

// The watcher can report a batch's renames while the pool is still placing its files
// and before the batch has recorded them. Those reports wait for the batch's records:
// taken at once they would read as new local files and go back to the peer.
TEST_F(Acks, ReportsOnABatchBeingPlacedWaitForItsRecords) {
  const std::string tmp = std::string(apply::kTempPrefix) + "1";
  // As much content as a batch takes: the pool places it while the actor goes on.
  const std::string content(static_cast<size_t>(kApplyBatchBytes), 'x');
  const size_t before = d_->journal().size();
  d_->onActor([&] {
    placeFullBatch("placed.txt", content);
    d_->r().onWatchTurn(
        {{.Path = "placed.txt", .FromPath = tmp}, {.Path = "other.txt", .FromPath = {}}});
  });
  auto ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), 1u);
  EXPECT_EQ(d_->journal().size(), before);
  auto en = d_->entry("placed.txt");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->Hash, hash::Sum(content));
}

// A full batch's files are placed by the pool while the actor reconciles the next
// batch's changes, which have been seen by then. The first batch's acknowledgement
// covers its own changes only: the later ones are acknowledged once their files are
// in place and recorded.
TEST_F(Acks, APlacedBatchAcknowledgesNoChangeOfTheNextOne) {
  const uint64_t total = kApplyBatchChanges + 10;
  std::vector<root::remoteChange> batch;
  for (uint64_t seq = 1; seq <= total; ++seq) {
    batch.push_back({p_, fileChange(seq, fmt::format("d{}/f{}.txt", seq % 7, seq),
                                    fmt::format("content {}", seq), "")});
  }
  d_->onActor([&] { d_->r().applyRemoteBatch(batch); });
  // What an acknowledgement reports is in place and recorded when it arrives.
  const std::vector<uint64_t> acked = acksUpTo(total, [&](uint64_t last) {
    for (uint64_t seq : {uint64_t{1}, last}) {
      const std::string rel = fmt::format("d{}/f{}.txt", seq % 7, seq);
      EXPECT_EQ(d_->read(rel), fmt::format("content {}", seq)) << rel;
      auto en = d_->entry(rel);
      ASSERT_TRUE(en) << rel;
      EXPECT_EQ(en->Hash, hash::Sum(fmt::format("content {}", seq))) << rel;
    }
  });
  EXPECT_EQ(acked, (std::vector<uint64_t>{kApplyBatchChanges, total}));
}

// Changes that write nothing, as between two sides that already hold the same files, are
// acknowledged a batch at a time too, not only once the run ends: the sender's window
// comes back while the receiver goes on.
TEST_F(Acks, ARunOfChangesThatWriteNothingIsAcknowledgedABatchAtATime) {
  const uint64_t total = kApplyBatchChanges + 10;
  auto rel = [](uint64_t seq) { return fmt::format("d{}/f{}.txt", seq % 7, seq); };
  std::vector<root::remoteChange> batch;
  for (uint64_t seq = 1; seq <= total; ++seq) {
    const std::string content = fmt::format("content {}", seq);
    d_->write(rel(seq), content);
    d_->indexFile(rel(seq), "");
    batch.push_back({p_, fileChange(seq, rel(seq), content, "")});
  }
  d_->onActor([&] { d_->r().applyRemoteBatch(batch); });
  EXPECT_EQ(acksUpTo(total), (std::vector<uint64_t>{kApplyBatchChanges, total}));
  for (uint64_t seq : {uint64_t{1}, total}) {
    auto en = d_->entry(rel(seq));
    ASSERT_TRUE(en) << rel(seq);
    EXPECT_EQ(en->Ancestor, hash::Sum(fmt::format("content {}", seq))) << rel(seq);
  }
}

// A peer's acknowledgement of this device's records is taken beside an open batch, in
// its index group; when an acknowledged path is one the batch writes, the batch is
// committed first. Either way both end recorded: the acknowledged sequence, the agreed
// ancestor, and the batch's file in place and acknowledged.
TEST_F(Acks, AnAcknowledgementBesideAnOpenBatchIsTakenWithIt) {
  for (const bool meets : {false, true}) {
    SCOPED_TRACE(meets ? "the batch writes the acknowledged path" : "apart from the batch");
    const std::string mine = meets ? "both.txt" : "mine.txt";
    const std::string theirs = meets ? mine : "theirs.txt";
    d_->write(mine, "local content");
    d_->onActor([&] { d_->r().processLocal(mine, true); });
    const std::vector<index::Record> journal = d_->journal();
    ASSERT_FALSE(journal.empty());
    ASSERT_EQ(journal.back().Path, mine);
    const uint64_t recSeq = journal.back().Seq;
    const std::string local = hash::Sum("local content");
    if (meets) d_->onActor([&] { ASSERT_FALSE(d_->db().SetAncestor("r", mine, local)); });
    const uint64_t seq = d_->appliedPeerSeq("hub1") + 1;
    d_->onActor([&] {
      std::vector<root::remoteChange> batch = {
          {p_, fileChange(seq, theirs, "peer content", meets ? local : "")}};
      // The batch has room left and stays open; the acknowledgement queues behind.
      d_->r().applyRemoteBatch(batch);
      wire::Ack a;
      a.set_root_id("r");
      a.set_applied_seq(recSeq);
      p_->onAck(a);
    });
    auto ack = far_.ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->applied_seq(), seq);
    EXPECT_EQ(ack->conflicted_paths_size(), 0);
    EXPECT_EQ(d_->read(theirs), std::optional<std::string>("peer content"));
    auto placed = d_->entry(theirs);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->Hash, hash::Sum("peer content"));
    EXPECT_EQ(placed->Ancestor, hash::Sum("peer content"));
    auto st = d_->db().GetPeer("hub1", "r");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->AckedSeq, recSeq);
    if (!meets) {
      auto en = d_->entry(mine);
      ASSERT_TRUE(en);
      EXPECT_EQ(en->Hash, local);
      EXPECT_EQ(en->Ancestor, local);
    }
  }
}

// A folder's rescan runs beside a batch being placed: a file the batch renamed into
// place but has not recorded yet is the batch's to record, not a local edit.
TEST_F(Acks, ARescanBesideABatchLeavesItsFilesToIt) {
  const std::string content(static_cast<size_t>(kApplyBatchBytes), 'x');
  d_->onActor([&] {
    placeFullBatch("d/placed.txt", content);
    d_->r().onWatchTurn({{.Path = "d", .FromPath = {}, .Rescan = true}});
    // The walk and its hashing end meanwhile; the scan's items queue behind this, and
    // the batch is settled only after them.
    std::this_thread::sleep_for(500ms);
  });
  auto ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), 1u);
  for (const index::Record& rec : d_->journal()) EXPECT_NE(rec.Path, "d/placed.txt");
  auto en = d_->entry("d/placed.txt");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->Hash, hash::Sum(content));
}

// A scan's look at a file can be older than a peer's version placed since: the walker
// saw the file (its time changed, its content not), then the actor placed the peer's
// version before the scan's items reached it. The scan takes the file as it is now and
// records nothing of the old look.
TEST_F(Acks, AScanDoesNotTakeBackAPeersVersionPlacedWhileItWalked) {
  d_->write("f.txt", "one");
  d_->indexFile("f.txt", hash::Sum("one"));
  const struct timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d_->tree() / "f.txt").c_str(), past, 0), 0);
  std::atomic<bool> scanned = false;
  d_->onActor([&] {
    d_->r().requestScan(".", [&] { scanned = true; });
    // The walk and its hashing end meanwhile; the scan's items queue behind this.
    std::this_thread::sleep_for(500ms);
    std::vector<root::remoteChange> batch = {{p_, fileChange(1, "f.txt", "two", hash::Sum("one"))}};
    d_->r().applyRemoteBatch(batch);
  });
  auto ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->conflicted_paths_size(), 0);
  for (int i = 0; i < 500 && !scanned; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(d_->read("f.txt"), std::optional<std::string>("two"));
  auto en = d_->entry("f.txt");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->Hash, hash::Sum("two"));
  for (const index::Record& rec : d_->journal()) EXPECT_NE(rec.Hash, hash::Sum("one")) << rec.Path;
}

// A root holding d/f.txt ("one", indexed, then touched so that a scan hashes it) and an
// empty d/z, which the walker enters after the file; its peer is a far end. hooks sets
// the test hooks, which act only while armed (from the scan's start to its end).
struct LookedFile {
  static void setTime(const fs::path& file, time_t sec) {
    const struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
  }
  LookedFile(std::atomic<bool>& armed, std::function<void(Config&)> hooks)
      : armed(armed), d("zuri", std::move(hooks)) {
    p = d.connect("hub1", "hub", &far);
    d.write("d/f.txt", "one");
    fs::create_directories(d.tree() / "d" / "z");
    d.indexFile("d/f.txt", hash::Sum("one"));
    setTime(d.tree() / "d" / "f.txt", 1000);
  }
  void scan() {
    armed = true;
    d.onActor([&] { d.r().requestScan(".", [&] { scanned = true; }); });
  }
  // The peer's change is acknowledged; then goOn lets the walker go on, and the scan
  // ends with the file as the change made it, on disk and in the index, and with no
  // record of it otherwise.
  void expectTaken(const wire::Change& ch, std::promise<void>& goOn) {
    auto ack = far.ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->conflicted_paths_size(), 0);
    goOn.set_value();
    for (int i = 0; i < 500 && !scanned; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(scanned);
    armed = false;
    EXPECT_EQ(hash::Sum(d.read(ch.path()).value_or("")), ch.hash());
    struct stat st;
    ASSERT_EQ(::lstat((d.tree() / ch.path()).c_str(), &st), 0);
    EXPECT_EQ(execState(st), ch.executable());
    auto en = d.entry(ch.path());
    ASSERT_TRUE(en);
    EXPECT_EQ(en->Hash, ch.hash());
    EXPECT_EQ(en->Executable, ch.executable());
    EXPECT_EQ(en->MtimeNS, mtimeNS(st));  // not the look's
    for (const index::Record& rec : d.journal()) {
      if (rec.Path != ch.path()) continue;
      EXPECT_EQ(rec.Hash, ch.hash());
      EXPECT_EQ(rec.Executable, ch.executable());
    }
  }

  std::atomic<bool>& armed;
  std::atomic<bool> scanned = false;
  Device d;
  FarEnd far;
  std::shared_ptr<peer> p;
};

// The actor places a batch once it has nothing else to do, after the closure that took
// the peer's change has ended: a walker's look at the file between the two is older
// than the placement, although no closure ended after it. The walker looks at d/f.txt
// (touched again meanwhile) while the placement waits, and goes on into d/z only once
// the file is placed.
TEST(ScanAndPlacement, ALookJustBeforeAnIdlePlacementDoesNotTakeThePeersVersionBack) {
  std::promise<void> atD, pastF, lookAtD, goOn;
  std::shared_future<void> lookAtDNow = lookAtD.get_future().share();
  std::shared_future<void> goOnNow = goOn.get_future().share();
  std::future<void> walkerPastF = pastF.get_future();
  std::atomic<bool> armed = false;
  LookedFile f(armed, [&](Config& c) {
    c.TestBeforeScanDir = [&](const std::string& dir) {
      if (!armed) return;
      if (dir == "d") {
        atD.set_value();
        lookAtDNow.wait();
      } else if (dir == "d/z") {
        pastF.set_value();
        goOnNow.wait();
      }
    };
    c.TestBeforePlace = [&, file = fs::path(c.Roots[0].Path) / "d" / "f.txt"] {
      if (!armed) return;
      LookedFile::setTime(file, 2000);
      lookAtD.set_value();
      walkerPastF.wait();
      std::this_thread::sleep_for(200ms);  // the look's hashing reads the old content
    };
  });
  f.scan();
  atD.get_future().wait();
  const wire::Change ch = fileChange(1, "d/f.txt", "two", hash::Sum("one"));
  f.d.r().postRemote(f.p, ch);
  f.expectTaken(ch, goOn);
}

// A walker's look at a file, then a peer's change of it, then the scan's turn with that
// look: whatever the change did on disk, the scan does not record the older look. The
// walker has hashed d/f.txt and waits before d/z.
TEST(ScanAndPlacement, APeersChangeAfterALookIsNotTakenBackByTheScan) {
  struct Case {
    const char* name;
    wire::Change change;
  };
  wire::Change modeOnly = fileChange(1, "d/f.txt", "one", hash::Sum("one"));
  modeOnly.set_executable(true);
  const Case cases[] = {
      {"the same content made executable", modeOnly},
      {"new content", fileChange(1, "d/f.txt", "two", hash::Sum("one"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> pastF, goOn;
    std::shared_future<void> goOnNow = goOn.get_future().share();
    std::atomic<bool> armed = false;
    LookedFile f(armed, [&](Config& cfg) {
      cfg.TestBeforeScanDir = [&](const std::string& dir) {
        if (!armed || dir != "d/z") return;
        pastF.set_value();
        goOnNow.wait();
      };
    });
    f.scan();
    pastF.get_future().wait();
    std::this_thread::sleep_for(100ms);  // the look's hashing reads the file as it was
    f.d.r().postRemote(f.p, c.change);
    f.expectTaken(c.change, goOn);
  }
}

TEST_F(Acks, WorkOfAClosedPeerIsDropped) {
  setApplied(2);
  p_->close();
  apply(fileChange(3, "after-close.txt", "x", ""));
  apply(fileChange(1, "stale.txt", "x", ""));
  d_->onActor([&] { d_->r().settleDeferred(p_, 3, ""); });
  EXPECT_TRUE(far_.noAck());
  EXPECT_FALSE(d_->exists("after-close.txt"));
  EXPECT_EQ(d_->appliedPeerSeq("hub1"), 2u);
}

TEST_F(Acks, SessionEndForgetsTheAcknowledgementState) {
  d_->onActor([&] { d_->r().acksOf("hub1").deferred.insert(1); });
  apply(fileChange(2, "two.txt", "2", ""));
  EXPECT_EQ(d_->onActor([&] { return d_->r().highestSeen("hub1"); }), 2u);
  d_->onActor([&] { d_->r().peerClosed(p_.get()); });
  EXPECT_EQ(d_->onActor([&] { return d_->r().highestSeen("hub1"); }), 0u);
  EXPECT_EQ(d_->onActor([&] { return d_->r().deferredStats().first; }), 0);
}

// Two sides that start with the same tree: a peer's change that comes before the first
// scan has indexed its file waits for the scan, and the changes after it wait behind it.
// The device's tree holds b/same.txt and c/d/x.txt. Its first scan is held at folder "b"
// until letFolderBGo, then at "c/d" until letScanGo.
class FirstScan : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<Device>(
        "zuri",
        [this](Config& c) {
          Write(fs::path(c.Roots[0].Path) / "b" / "same.txt", "same");
          Write(fs::path(c.Roots[0].Path) / "c" / "d" / "x.txt", "x");
          c.TestBeforeScanDir = [this, once = std::make_shared<std::once_flag>(),
                                 twice =
                                     std::make_shared<std::once_flag>()](const std::string& dir) {
            if (dir == "b") {
              std::call_once(*once, [this] { atB_.set_value(); });
              bGoes_.wait();
            } else if (dir == "c") {
              // The walker hands "b"'s batch over with a later one that finds it old
              // enough: the next, the top folder's, is finished past the wait.
              std::this_thread::sleep_for(kScanGroupHold + 50ms);
            } else if (dir == "c/d") {
              std::call_once(*twice, [this] { atCD_.set_value(); });
              scanGoes_.wait();
            }
          };
        },
        /*awaitScan=*/false);
    p_ = d_->connect("hub1", "hub", &far_);
    atB_.get_future().wait();
  }
  void TearDown() override { letScanGo(); }
  // Lets the walker past "b" and waits until it is held at "c/d".
  void letFolderBGo() {
    if (std::exchange(bLet_, true)) return;
    letB_.set_value();
    atCD_.get_future().wait();
  }
  void letScanGo() {
    if (std::exchange(let_, true)) return;
    if (!std::exchange(bLet_, true)) letB_.set_value();
    letScan_.set_value();
    d_->awaitInitialScan();
  }
  // The changes of the peer: the file's own content without it (as a seeding sender
  // sends it), a new file, then an edit of the first.
  void sendThree() {
    wire::Change same = fileChange(1, "b/same.txt", "same", "");
    same.clear_inline_content();
    d_->r().postRemote(p_, same);
    d_->r().postRemote(p_, fileChange(2, "new.txt", "new", ""));
    d_->r().postRemote(p_, fileChange(3, "b/same.txt", "edited", hash::Sum("same")));
  }
  // Waits for the acknowledgement of all three and checks what they did.
  void expectThreeApplied() {
    std::optional<wire::Ack> ack;
    while ((ack = far_.ack()) && ack->applied_seq() < 3) {
    }
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->conflicted_paths_size(), 0);
    EXPECT_EQ(d_->read("new.txt"), std::optional<std::string>("new"));
    EXPECT_EQ(d_->read("b/same.txt"), std::optional<std::string>("edited"));
    // The first change found the file as the scan indexed it: nothing to fetch.
    EXPECT_FALSE(far_.contentRequest(100ms));
  }

  std::promise<void> letB_, letScan_, atB_, atCD_;
  std::shared_future<void> bGoes_ = letB_.get_future().share();
  std::shared_future<void> scanGoes_ = letScan_.get_future().share();
  bool bLet_ = false, let_ = false;
  std::unique_ptr<Device> d_;
  FarEnd far_;
  std::shared_ptr<peer> p_;
};

TEST_F(FirstScan, APeersChangeOfAFileNotYetScannedWaitsForTheScanAndKeepsItsOrder) {
  sendThree();
  EXPECT_TRUE(far_.noAck());
  EXPECT_FALSE(d_->exists("new.txt"));
  letScanGo();
  expectThreeApplied();
}

// The held changes go on as soon as the scan has indexed their file, while it walks on.
TEST_F(FirstScan, HeldChangesGoOnOnceTheScanHasIndexedTheirFile) {
  sendThree();
  EXPECT_TRUE(far_.noAck());
  letFolderBGo();
  expectThreeApplied();
  EXPECT_EQ(d_->log().find("initial scan complete"), std::string::npos);
}

TEST_F(FirstScan, ChangesHeldForAPeerWhoseSessionEndsAreDropped) {
  sendThree();
  EXPECT_TRUE(far_.noAck());
  p_->close();
  d_->onActor([&] { d_->r().peerClosed(p_.get()); });
  letScanGo();
  // The scan's end applies nothing of the ended session: its next one sends it again.
  d_->onActor([] {});
  EXPECT_FALSE(d_->exists("new.txt"));
  EXPECT_EQ(d_->read("b/same.txt"), std::optional<std::string>("same"));
  EXPECT_EQ(d_->appliedPeerSeq("hub1"), 0u);
}

// On a hub, what one edge's change did is journaled for the other edges.
class Relay : public OnePeer {
 protected:
  Relay() : OnePeer("hub") {}
  std::vector<index::Record> relayed() {
    std::vector<index::Record> out;
    for (index::Record& r : d_->journal()) {
      if (r.Origin.starts_with("relay:")) out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(Relay, AppliedChangesAreJournaledForTheOthers) {
  // A new file. The relay record is in the journal by the time its Ack arrives.
  size_t relayedAtAck = 0;
  std::thread reader([&] {
    if (far_.ack()) relayedAtAck = relayed().size();
  });
  apply(fileChange(1, "new.txt", text("o"), ""));
  reader.join();
  EXPECT_EQ(relayedAtAck, 1u);
  auto rel = relayed();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].Origin, "relay:edge1");
  EXPECT_EQ(rel[0].Op, index::Op::kPut);
  EXPECT_EQ(rel[0].Path, "new.txt");
  EXPECT_EQ(rel[0].Hash, H("o"));
  EXPECT_EQ(rel[0].Ancestor, "");
  EXPECT_TRUE(d_->traced("new.txt", "relay journaled seq="));

  // An edit: the ancestor is what the others hold.
  apply(fileChange(2, "new.txt", text("r"), H("o")));
  ASSERT_TRUE(far_.ack());
  rel = relayed();
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[1].Hash, H("r"));
  EXPECT_EQ(rel[1].Ancestor, H("o"));

  // A delete of that content.
  wire::Change del;
  del.set_root_id("r");
  del.set_seq(3);
  del.set_op(wire::DELETE);
  del.set_path("new.txt");
  del.set_hash(H("r"));
  del.set_ancestor(H("r"));
  apply(del);
  ASSERT_TRUE(far_.ack());
  rel = relayed();
  ASSERT_EQ(rel.size(), 3u);
  EXPECT_EQ(rel[2].Op, index::Op::kDelete);
  EXPECT_EQ(rel[2].Hash, H("r"));
  EXPECT_EQ(rel[2].Ancestor, H("r"));
  EXPECT_FALSE(d_->exists("new.txt"));

  // The same delete again finds the journal already holding it.
  del.set_seq(4);
  apply(del);
  ASSERT_TRUE(far_.ack());
  EXPECT_EQ(relayed().size(), 3u);

  // A rename keeps its source and the peer's base.
  d_->write("s.txt", text("b"));
  d_->indexFile("s.txt", H("b"));
  wire::Change mv = fileChange(5, "t.txt", text("b"), H("b"));
  mv.set_op(wire::RENAME);
  mv.set_from_path("s.txt");
  mv.clear_inline_content();
  apply(mv);
  ASSERT_TRUE(far_.ack());
  rel = relayed();
  ASSERT_EQ(rel.size(), 4u);
  EXPECT_EQ(rel[3].Op, index::Op::kRename);
  EXPECT_EQ(rel[3].FromPath, "s.txt");
  EXPECT_EQ(rel[3].Path, "t.txt");
  EXPECT_EQ(rel[3].Hash, H("b"));
  EXPECT_EQ(rel[3].Ancestor, H("b"));
  EXPECT_FALSE(d_->exists("s.txt"));

  // A git state is passed on with its payload.
  wire::Change git;
  git.set_root_id("r");
  git.set_seq(6);
  git.set_op(wire::GIT);
  git.set_path(".");
  wire::GitState st;
  st.set_repo_path(".");
  st.set_head_ref("refs/heads/main");
  git.set_inline_content(st.SerializeAsString());
  apply(git);
  ASSERT_TRUE(far_.ack());
  rel = relayed();
  ASSERT_EQ(rel.size(), 5u);
  EXPECT_EQ(rel[4].Op, index::Op::kGit);
  EXPECT_EQ(rel[4].Path, ".");
  EXPECT_EQ(rel[4].Payload, git.inline_content());
}

TEST_F(Relay, AChangeOfContentTheJournalHoldsIsPassedOnOnlyForItsMode) {
  apply(fileChange(1, "f.txt", text("o"), ""));
  ASSERT_TRUE(far_.ack());
  ASSERT_EQ(relayed().size(), 1u);
  // The same content again: the journal's record stands.
  apply(fileChange(2, "f.txt", text("o"), H("o")));
  ASSERT_TRUE(far_.ack());
  EXPECT_EQ(relayed().size(), 1u);
  // The same content made executable, later than the file's last record: the mode is
  // news to the others.
  wire::Change exec = fileChange(3, "f.txt", text("o"), H("o"));
  exec.set_executable(true);
  exec.set_changed_ns(std::numeric_limits<int64_t>::max());
  apply(exec);
  ASSERT_TRUE(far_.ack());
  auto rel = relayed();
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[1].Hash, H("o"));
  EXPECT_TRUE(rel[1].Executable);
  // A file whose state the journal does not hold (applied before, its relay gone with
  // that session): the same content from the peer is passed on.
  d_->write("g.txt", text("b"));
  d_->indexFile("g.txt", "");
  apply(fileChange(4, "g.txt", text("b"), ""));
  ASSERT_TRUE(far_.ack());
  rel = relayed();
  ASSERT_EQ(rel.size(), 3u);
  EXPECT_EQ(rel[2].Path, "g.txt");
  EXPECT_EQ(rel[2].Hash, H("b"));
}

TEST_F(Relay, ConflictedChangeIsNotRelayed) {
  d_->write("c.txt", text("l"));
  d_->indexFile("c.txt", H("o"));
  apply(fileChange(1, "c.txt", text("c"), H("o")));
  auto ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->conflicted_paths_size(), 1);
  EXPECT_TRUE(relayed().empty());
  EXPECT_TRUE(d_->traced("c.txt", "relay skipped for peer seq 1 (conflicted=\"c.txt\")"));
}

TEST_F(Relay, MergeJournalsItsOwnRecordOnly) {
  d_->write("m.txt", text("l"));
  d_->indexFile("m.txt", H("o"));
  d_->onActor([&] { (void)d_->engine().vstore().Put(text("o")); });
  apply(fileChange(1, "m.txt", text("r"), H("o")));
  ASSERT_TRUE(far_.ack());
  EXPECT_TRUE(relayed().empty());
  auto j = d_->journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].Origin, "merge");
}

TEST_F(Relay, DeferredChangeIsRelayedOnlyOnceSettled) {
  wire::Change ch = fileChange(1, "late.txt", text("r"), "");
  d_->onActor([&] {
    // As applyRemote leaves a change whose content is being fetched.
    peerAcks& a = d_->r().acksOf("edge1");
    a.relay[1] = d_->r().relayBefore(ch);
    a.deferred.insert(1);
  });
  apply(fileChange(2, "other.txt", "2", ""));
  EXPECT_TRUE(far_.noAck());
  EXPECT_EQ(relayed().size(), 0u) << "nothing relayed past a deferred sequence";
  d_->write("late.txt", text("r"));  // the fetched content arrived
  d_->indexFile("late.txt", H("r"));
  d_->onActor([&] { d_->r().settleDeferred(p_, 1, ""); });
  auto ack = far_.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), 2u);
  auto rel = relayed();
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[0].Path, "late.txt");
  EXPECT_EQ(rel[1].Path, "other.txt");
}

// A RENAME whose source moved on here is passed on as what it did: the destination's
// write and, when the source went, its removal.
TEST_F(Relay, RenameNotAppliedAsAMoveIsRelayedAsWhatItDid) {
  struct Case {
    const char* name;
    const char* source;             // a.txt here, agreed on "line-AAAA" with the peer
    bool sourceAgreed;              // source is agreed as is (else an indexed edit)
    const char* destination;        // b.txt on disk, not indexed; null when absent
    std::vector<std::string> want;  // relayed: "op path hash-text"
  };
  const std::vector<Case> cases = {
      {"source edited here", "line-EDIT", false, nullptr, {"put b.txt line-AAAA"}},
      {"source agreed on other content",
       "line-OTHR",
       true,
       nullptr,
       {"put b.txt line-AAAA", "delete a.txt line-OTHR"}},
      {"destination made here", "line-AAAA", true, "line-NEWB", {"delete a.txt line-AAAA"}},
  };
  auto opName = [](index::Op op) {
    return op == index::Op::kPut ? "put" : op == index::Op::kDelete ? "delete" : "rename";
  };
  uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fmt::format("case{}/", ++seq);
    const std::string a = dir + "a.txt", b = dir + "b.txt";
    d_->write(a, c.source);
    d_->indexFile(a, hash::Sum(c.sourceAgreed ? c.source : "line-AAAA"));
    if (c.destination) d_->write(b, c.destination);
    const size_t before = relayed().size();

    wire::Change mv = fileChange(seq, b, "line-AAAA", hash::Sum("line-AAAA"));
    mv.set_op(wire::RENAME);
    mv.set_from_path(a);
    apply(mv);
    ASSERT_TRUE(far_.ack());

    std::vector<std::string> got;
    auto rel = relayed();
    for (size_t i = before; i < rel.size(); ++i) {
      std::string content = rel[i].Path == a ? c.source : rel[i].Path == b ? "line-AAAA" : "?";
      got.push_back(fmt::format("{} {} {}", opName(rel[i].Op), rel[i].Path.substr(dir.size()),
                                rel[i].Hash == hash::Sum(content) ? content : "other"));
    }
    EXPECT_EQ(got, c.want);
    // A source kept here keeps its entry.
    if (d_->exists(a)) {
      EXPECT_TRUE(d_->entry(a));
    }
  }
}

// A peer's RENAME meets what the disk holds at both of its ends, indexed or not.
class RemoteRename : public OnePeer {
 protected:
  RemoteRename() : OnePeer("zuri") {}
};

TEST_F(RemoteRename, NeitherMovesNorReplacesUnagreedWork) {
  struct Case {
    const char* name;
    const char* source;       // a.txt on disk, indexed and agreed as "line-AAAA"
    const char* synced;       // b.txt indexed and agreed as this; null: no entry
    const char* destination;  // b.txt on disk; null: absent
    const char* wantSource;   // a.txt afterwards; null: gone
    const char* wantDestination;
    bool conflict;  // b.txt is reported and recorded as conflicted
  };
  const std::vector<Case> cases = {
      {"new file at the destination", "line-AAAA", nullptr, "line-NEWB", nullptr, "line-NEWB",
       true},
      {"edited destination", "line-AAAA", "line-OLDB", "line-NEWB", nullptr, "line-NEWB", true},
      {"edited source", "line-EDGE", nullptr, nullptr, "line-EDGE", "line-AAAA", false},
  };
  uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fmt::format("case{}/", ++seq);
    const std::string a = dir + "a.txt", b = dir + "b.txt";
    // Indexed as synced, then changed on disk with a newer time: not indexed yet.
    auto syncThenWrite = [&](const std::string& rel, const char* synced, const char* now) {
      if (synced) {
        d_->write(rel, synced);
        d_->indexFile(rel, hash::Sum(synced));
      }
      if (now && (!synced || std::string_view(now) != synced)) {
        d_->write(rel, now);
        SetMtime(d_->tree() / rel, NowNS() + 5'000'000'000);
      }
    };
    syncThenWrite(a, "line-AAAA", c.source);
    syncThenWrite(b, c.synced, c.destination);

    wire::Change mv = fileChange(seq, b, "line-AAAA", hash::Sum("line-AAAA"));
    mv.set_op(wire::RENAME);
    mv.set_from_path(a);
    apply(mv);
    auto ack = far_.ack();
    ASSERT_TRUE(ack);

    EXPECT_EQ(d_->read(a), c.wantSource ? std::optional<std::string>(c.wantSource) : std::nullopt);
    EXPECT_EQ(d_->read(b), std::optional<std::string>(c.wantDestination));
    auto bEntry = d_->entry(b);
    ASSERT_TRUE(bEntry);
    EXPECT_EQ(bEntry->Hash, hash::Sum(c.wantDestination)) << "the entry says what is on disk";
    EXPECT_EQ(ack->conflicted_paths_size(), c.conflict ? 1 : 0);
    auto open = d_->openConflict(b);
    EXPECT_EQ(open.has_value(), c.conflict);
    if (open) {
      EXPECT_EQ(open->AHash, hash::Sum(c.destination));
      EXPECT_TRUE(d_->engine().vstore().Has(open->AHash)) << "the local side is kept";
    }
    if (c.wantSource && std::string_view(c.wantSource) != "line-AAAA") {
      // The edit stays at the source and is journaled there as the local change it is.
      bool journaled = false;
      for (const index::Record& r : d_->journal()) {
        journaled |= r.Path == a && r.Op == index::Op::kPut && r.Hash == hash::Sum(c.wantSource) &&
                     r.Ancestor == hash::Sum("line-AAAA");
      }
      EXPECT_TRUE(journaled);
    }
  }
}

TEST(Conflicts, SecondConflictAddsNoRowButKeepsTheNewerContent) {
  Device d("zuri");
  FarEnd far;
  auto p = d.connect("hub1", "hub", &far);
  d.write("f.txt", text("l"));
  d.indexFile("f.txt", H("o"));
  EXPECT_EQ(
      d.onActor([&] { return d.r().reconcile(p, fileChange(1, "f.txt", text("c"), H("o"))); }),
      "f.txt");
  EXPECT_TRUE(d.engine().vstore().Has(H("l")));
  EXPECT_TRUE(d.engine().vstore().Has(H("c")));
  auto first = d.openConflict("f.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Kind, "content");
  EXPECT_EQ(first->Status, "open");
  const int64_t conflicts = d.engine().Metrics.Conflicts.load();
  std::string log = d.log();
  EXPECT_NE(log.find("msg=conflict root=r path=f.txt kind=content"), std::string::npos) << log;

  const std::string newer = "1 clash again\n2\n3\n4\n5\n";
  EXPECT_EQ(d.onActor([&] { return d.r().reconcile(p, fileChange(2, "f.txt", newer, H("o"))); }),
            "f.txt");
  EXPECT_EQ(d.openConflict("f.txt")->ID, first->ID);
  EXPECT_EQ(d.engine().Metrics.Conflicts.load(), conflicts);
  EXPECT_TRUE(d.engine().vstore().Has(hash::Sum(newer)));
  EXPECT_EQ(d.log().size(), log.size()) << "no second log line";
  auto all = d.onActor([&] { return *d.db().OpenConflicts("r"); });
  EXPECT_EQ(all.size(), 1u);
}

TEST(Conflicts, TypeConflictOfADirectoryStoresNoLocalContent) {
  Device d("zuri");
  FarEnd far;
  auto p = d.connect("hub1", "hub", &far);
  d.indexDir("d");
  const uint64_t usage = d.engine().vstore().Usage();
  EXPECT_EQ(
      d.onActor([&] { return d.r().conflictWith(p, nullptr, "d", "type", "dir", H("r"), ""); }),
      "d");
  EXPECT_EQ(d.engine().vstore().Usage(), usage);
  auto c = d.openConflict("d");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kind, "type");
  EXPECT_EQ(c->AHash, "dir");
  EXPECT_EQ(c->Label, "");  // only content conflicts are labelled
}

TEST(Conflicts, ContentConflictIsLabelledInTheBackground) {
  auto client = std::make_shared<judge::Client>();
  client->Enabled = true;
  client->Endpoint = "https://127.0.0.1:1/judge";  // never asked: the rules decide
  Device d("zuri", [&](Config& c) { c.Judge = client; });
  FarEnd far;
  auto p = d.connect("hub1", "hub", &far);
  // Both sides reindent the same line differently.
  const std::string base = "int x;\nint y;\n";
  d.write("w.c", "int  x;\nint y;\n");
  d.indexFile("w.c", hash::Sum(base));
  d.onActor([&] { (void)d.engine().vstore().Put(base); });
  EXPECT_EQ(d.onActor([&] {
    return d.r().reconcile(p, fileChange(1, "w.c", "int\tx;\nint y;\n", hash::Sum(base)));
  }),
            "w.c");
  std::string label;
  for (int i = 0; i < 500 && label.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    auto c = d.openConflict("w.c");
    ASSERT_TRUE(c);
    label = c->Label;
  }
  EXPECT_EQ(label, "formatting_only (prefer a, auto, via rules)");
}

TEST(Conflicts, WithoutAJudgeNoLabelIsMade) {
  Device d("zuri");
  FarEnd far;
  auto p = d.connect("hub1", "hub", &far);
  d.write("w.c", "a\n");
  d.indexFile("w.c", "");
  d.onActor([&] { (void)d.r().conflictWith(p, nullptr, "w.c", "content", H("l"), H("r"), ""); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d.openConflict("w.c")->Label, "");
}

TEST(DeferredStats, CountsAndAgesOverAllPeers) {
  Device d("hub");
  EXPECT_EQ(d.onActor([&] { return d.r().deferredStats(); }), (std::pair<int64_t, int64_t>{0, 0}));
  const int64_t now = NowNS();
  auto [count, oldest] = d.onActor([&] {
    peerAcks& a = d.r().acksOf("e1");
    a.deferred = {3, 4};
    a.deferredAt[3] = deferInfo{"x", now - 5'000'000'000};
    peerAcks& b = d.r().acksOf("e2");
    b.deferred = {9};
    b.deferredAt[9] = deferInfo{"y", now - 1'000'000'000};
    return d.r().deferredStats();
  });
  d.onActor([] {});  // the values published after the closure above
  EXPECT_EQ(count, 3);
  EXPECT_GE(oldest, 5'000'000'000);
  // The actor publishes them after every closure.
  EXPECT_EQ(d.r().pubDeferred(), 3);
  EXPECT_GE(d.r().pubDeferredOldest(), 5'000'000'000);
}

TEST(Reaper, ReleasesOnlyWhatNothingWillSettle) {
  Device d("zuri");
  FarEnd far;
  auto p = d.connect("hub1", "hub", &far, /*adopt=*/true);
  const int64_t now = NowNS();
  d.onActor([&] {
    peerAcks& a = d.r().acksOf("hub1");
    a.deferred = {1, 2, 3};
    a.deferredAt[1] = deferInfo{"stuck.txt", now - kStuckDeferredNS - 1'000'000'000};
    a.deferredAt[2] = deferInfo{"young.txt", now - 10'000'000'000};
  });
  // A later change, applied, waits behind them.
  d.onActor([&] { d.r().applyRemote(p, fileChange(4, "four.txt", "4", "")); });
  EXPECT_TRUE(far.noAck());
  // 3 has no entry yet: the reaper gives it one.
  d.onActor([&] { d.r().reapStuckDeferred(); });
  auto ack = far.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), 1u);
  ASSERT_EQ(ack->conflicted_paths_size(), 1);
  EXPECT_EQ(ack->conflicted_paths(0), "stuck.txt");
  std::string log = d.log();
  EXPECT_NE(log.find("msg=\"releasing a deferred record nothing will settle\" root=r peer=hub1 "
                     "seq=1 path=stuck.txt age=2m1s"),
            std::string::npos)
      << log;
  auto left = d.onActor([&] {
    peerAcks& a = d.r().acksOf("hub1");
    return std::make_pair(a.deferred, a.deferredAt.count(3));
  });
  EXPECT_EQ(left.first, (std::set<uint64_t>{2, 3}));
  EXPECT_EQ(left.second, 1u);
}

// The reaper runs from the maintenance loop on its one-minute timer, not before, and
// again every minute.
TEST(Reaper, TheMaintenanceLoopRunsItEveryMinute) {
  base::FakeTimers timers;
  Device d("zuri", [&](Config& c) { c.Timers = &timers; });
  ASSERT_TRUE(WaitUntil([&] { return timers.pending() == 3; })) << "the loop set no timers";
  FarEnd far;
  auto p = d.connect("hub1", "hub", &far, /*adopt=*/true);
  const int64_t old = NowNS() - kStuckDeferredNS - 1'000'000'000;
  for (uint64_t minute = 1; minute <= 2; ++minute) {
    SCOPED_TRACE(minute);
    const uint64_t stuck = 2 * minute - 1;
    const std::string path = fmt::format("stuck-{}.txt", minute);
    d.onActor([&] {
      peerAcks& a = d.r().acksOf("hub1");
      a.deferred.insert(stuck);
      a.deferredAt[stuck] = deferInfo{path, old};
    });
    // A later change, applied, waits behind it.
    d.onActor([&] { d.r().applyRemote(p, fileChange(stuck + 1, path + ".next", "n", "")); });
    timers.Advance(59s);
    EXPECT_TRUE(far.noAck());
    timers.Advance(1s);
    auto ack = far.ack();
    ASSERT_TRUE(ack) << "no reap at the minute";
    EXPECT_EQ(ack->applied_seq(), stuck + 1);
    ASSERT_EQ(ack->conflicted_paths_size(), 1);
    EXPECT_EQ(ack->conflicted_paths(0), path);
  }
  EXPECT_EQ(d.onActor([&] { return d.r().deferredStats().first; }), 0);
}

TEST(Reaper, LeavesASequenceWhoseFetchIsPending) {
  Device d("zuri");
  FarEnd far;
  auto p = d.connect("hub1", "hub", &far, /*adopt=*/true);
  wire::Change ch = fileChange(1, "slow.txt", text("r"), "");
  ch.clear_inline_content();
  d.onActor([&] { d.r().applyRemote(p, ch); });
  ASSERT_TRUE(far.contentRequest()) << "no fetch started";
  const int64_t old = 1;  // long ago
  d.onActor([&] {
    d.r().acksOf("hub1").deferredAt[1].at = old;
    d.r().reapStuckDeferred();
  });
  EXPECT_TRUE(far.noAck());
  EXPECT_EQ(d.onActor([&] { return d.r().deferredStats().first; }), 1);
}

}  // namespace
}  // namespace velbrook::engine::remotetest
