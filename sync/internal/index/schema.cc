#include "sync/internal/index/schema.h"

namespace velbrook::index {

const std::array<const char*, 26> kSchema = {
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS entries (root TEXT NOT NULL, path TEXT NOT NULL, "
    "kind INTEGER NOT NULL, exec INTEGER NOT NULL, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, hash BLOB, ancestor BLOB, "
    "placement TEXT NOT NULL DEFAULT 'present', PRIMARY KEY (root, path)) WITHOUT ROWID",

    "CREATE TABLE IF NOT EXISTS journal (root TEXT NOT NULL, seq INTEGER NOT NULL, "
    "op INTEGER NOT NULL, path TEXT NOT NULL, from_path TEXT NOT NULL DEFAULT '', "
    "kind INTEGER NOT NULL, exec INTEGER NOT NULL, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, hash BLOB, ancestor BLOB, origin TEXT NOT NULL, "
    "created_ns INTEGER NOT NULL, payload BLOB, PRIMARY KEY (root, seq)) WITHOUT ROWID",

    "CREATE INDEX IF NOT EXISTS journal_path ON journal(root, path, seq)",

    // The parent directory of path with its trailing "/", or "" at the top of the root.
    "CREATE INDEX IF NOT EXISTS entries_parent ON entries(root, "
    "rtrim(path, replace(path, '/', '')))",

    "CREATE TABLE IF NOT EXISTS peers (peer TEXT NOT NULL, root TEXT NOT NULL, "
    "sent_seq INTEGER NOT NULL DEFAULT 0, acked_seq INTEGER NOT NULL DEFAULT 0, "
    "peer_seq INTEGER NOT NULL DEFAULT 0, applied_peer_seq INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (peer, root)) WITHOUT ROWID",

    "CREATE TABLE IF NOT EXISTS receipts (root TEXT NOT NULL, path TEXT NOT NULL, hash BLOB, "
    "size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, applied_ns INTEGER NOT NULL, "
    "exec INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (root, path)) WITHOUT ROWID",

    "CREATE TABLE IF NOT EXISTS conflicts (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "root TEXT NOT NULL, path TEXT NOT NULL, kind TEXT NOT NULL, a_hash BLOB, b_hash BLOB, "
    "ancestor BLOB, a_device TEXT NOT NULL DEFAULT '', b_device TEXT NOT NULL DEFAULT '', "
    "created_ns INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'open', "
    "resolution TEXT NOT NULL DEFAULT '', label TEXT NOT NULL DEFAULT '')",

    "CREATE INDEX IF NOT EXISTS conflicts_open ON conflicts(root, status)",

    "CREATE TABLE IF NOT EXISTS versions (root TEXT NOT NULL, path TEXT NOT NULL, "
    "hash BLOB NOT NULL, size INTEGER NOT NULL, replaced_ns INTEGER NOT NULL, "
    "reason TEXT NOT NULL)",

    "CREATE INDEX IF NOT EXISTS versions_path ON versions(root, path, replaced_ns)",
    "CREATE INDEX IF NOT EXISTS entries_hash ON entries(hash)",
    // Ancestors that name other content than the entry holds: an entry agreed on its
    // content (most of them), or never agreed, is found through entries_hash or not at
    // all, and its agreement writes no index row. It replaces an index of every
    // ancestor, which older versions made.
    "DROP INDEX IF EXISTS entries_ancestor",
    "CREATE INDEX IF NOT EXISTS entries_ancestor_apart ON entries(ancestor) "
    "WHERE length(ancestor) > 0 AND ancestor IS NOT hash",
    "CREATE INDEX IF NOT EXISTS versions_hash ON versions(hash)",
    "CREATE INDEX IF NOT EXISTS versions_replaced ON versions(replaced_ns)",
    "CREATE INDEX IF NOT EXISTS receipts_applied ON receipts(applied_ns)",

    "CREATE TABLE IF NOT EXISTS seq (root TEXT PRIMARY KEY, next INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS agreed (root TEXT NOT NULL, path TEXT NOT NULL, "
    "hash BLOB NOT NULL, at INTEGER NOT NULL, PRIMARY KEY (root, path, hash)) WITHOUT ROWID",

    // The peer whose change was written as a path's current content. The row goes with
    // the entry, and as soon as the entry's content, kind or mode changes.
    "CREATE TABLE IF NOT EXISTS applied_from (root TEXT NOT NULL, path TEXT NOT NULL, "
    "peer TEXT NOT NULL, hash BLOB, PRIMARY KEY (root, path)) WITHOUT ROWID",
    "CREATE TRIGGER IF NOT EXISTS applied_from_gone AFTER DELETE ON entries BEGIN "
    "DELETE FROM applied_from WHERE root = old.root AND path = old.path; END",
    "CREATE TRIGGER IF NOT EXISTS applied_from_changed AFTER UPDATE OF kind, exec, hash "
    "ON entries WHEN old.kind IS NOT new.kind OR old.exec IS NOT new.exec "
    "OR old.hash IS NOT new.hash BEGIN "
    "DELETE FROM applied_from WHERE root = old.root AND path = old.path; END",

    "CREATE TABLE IF NOT EXISTS held (root TEXT NOT NULL, path TEXT NOT NULL, hash BLOB, "
    "size INTEGER NOT NULL, device TEXT NOT NULL DEFAULT '', PRIMARY KEY (root, path)) "
    "WITHOUT ROWID",

    // A peer's content on its way into place: the row is written before the file is
    // renamed over its path and goes in the transaction that records the entry, so a
    // stop in between leaves it for the next start to finish.
    "CREATE TABLE IF NOT EXISTS applying (root TEXT NOT NULL, path TEXT NOT NULL, "
    "hash BLOB NOT NULL, device TEXT NOT NULL, PRIMARY KEY (root, path)) WITHOUT ROWID",

    // A file whose content was found never to be a merge base (binary, or too large),
    // with the hash it had then: agreeing on that hash later needs no read of the file.
    // The row goes with the entry; one for an older hash of the path says nothing.
    "CREATE TABLE IF NOT EXISTS no_base (root TEXT NOT NULL, path TEXT NOT NULL, "
    "hash BLOB NOT NULL, PRIMARY KEY (root, path)) WITHOUT ROWID",
    "CREATE TRIGGER IF NOT EXISTS no_base_gone AFTER DELETE ON entries BEGIN "
    "DELETE FROM no_base WHERE root = old.root AND path = old.path; END",
};

}  // namespace velbrook::index
