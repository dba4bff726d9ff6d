// The history database's schema as an ordered list of migrations: entry N
// brings a file from version N to N + 1 (PRAGMA user_version). A file from
// a later version stays usable while its "compatible" version (the oldest
// version that can still read and write it, kept in the meta table) is one
// this program knows.
#pragma once

#include <array>
#include <string_view>

namespace history::schema {

inline constexpr auto MIGRATIONS = std::to_array<std::string_view>({
    // 1: entries, conversations, their search index and the tasks.
    R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT INTO meta (key, value) VALUES ('compatible', 1);
CREATE TABLE conversations (
  id TEXT PRIMARY KEY,
  created_ms INTEGER NOT NULL
);
CREATE TABLE entries (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  started_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  command TEXT NOT NULL,
  model TEXT NOT NULL,
  host TEXT NOT NULL,
  key_source TEXT NOT NULL,
  prompt TEXT NOT NULL,
  options TEXT NOT NULL,
  request_ids TEXT NOT NULL,
  usage TEXT NOT NULL,
  exit_status INTEGER NOT NULL,
  message TEXT NOT NULL,
  conversation TEXT REFERENCES conversations (id),
  system_prompt TEXT,
  content TEXT,
  attachments TEXT NOT NULL,
  answer TEXT,
  reasoning TEXT,
  finish_reason TEXT,
  cut INTEGER NOT NULL,
  task_id TEXT,
  task_status TEXT,
  paths TEXT NOT NULL
);
CREATE INDEX entries_by_start ON entries (started_ms);
CREATE INDEX entries_by_conversation ON entries (conversation, seq);
CREATE VIRTUAL TABLE entries_text USING fts5 (prompt, answer);
CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  model TEXT NOT NULL,
  host TEXT NOT NULL,
  prompt TEXT NOT NULL,
  status TEXT NOT NULL,
  first_seen_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL
);
)sql",
});

// The version this program writes.
inline constexpr int LATEST = static_cast<int>(MIGRATIONS.size());

}  // namespace history::schema
