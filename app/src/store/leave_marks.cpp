#include "korvane/app/store/leave_marks.hpp"

namespace korvane::app {

namespace {

constexpr char kReadMarks[] =
    "SELECT coalesce(max(out_time, out_acked), out_time, out_acked), in_time, added, left_at FROM member_marks "
    "WHERE member=?1 AND group_id=?2";
// ?4 the time of the leave that took the member out, or none.
constexpr char kWentOut[] =
    "INSERT INTO member_marks(member,group_id,out_time,left_at) VALUES(?1,?2,?3,?4) ON CONFLICT(member,group_id) "
    "DO UPDATE SET out_time=max(coalesce(out_time, excluded.out_time), coalesce(out_acked, excluded.out_time), "
    "excluded.out_time), out_acked=NULL, left_at=coalesce(excluded.left_at, left_at), in_time=NULL, added=NULL";
constexpr char kAdded[] =
    "INSERT INTO member_marks(member,group_id,added) VALUES(?1,?2,?3) ON CONFLICT(member,group_id) DO UPDATE "
    "SET added=excluded.added, in_time=NULL";
// ?3 the acknowledgement's time, ?4 its version.
// The earliest: acknowledgements can come out of order, and a copy of one carries its time.
constexpr char kAcknowledgedIn[] =
    "UPDATE member_marks SET in_time=min(coalesce(in_time, ?3), ?3) WHERE member=?1 AND group_id=?2 "
    "AND added IS NOT NULL AND ?4 >= added";
// Taken out and added with ?3, none of its acknowledgements known: what it dated out stays.
constexpr char kUnplaced[] =
    "INSERT INTO member_marks(member,group_id,out_time,added) VALUES(?1,?2,0,?3) ON CONFLICT(member,group_id) "
    "DO UPDATE SET out_time=coalesce(out_time, 0), added=excluded.added, in_time=NULL";
// The earliest acknowledgement of a record that did not list the member (or of one older than its
// add) is when it learnt it was out: what it dated before then it may have sent before it knew. A
// later one, of a copy the admin sent again, says nothing more, and its clock may be ahead by then.
constexpr char kAcknowledgedBefore[] =
    "UPDATE member_marks SET out_acked=min(coalesce(out_acked, ?3), ?3) WHERE member=?1 AND group_id=?2 "
    "AND (?5 = 0 OR (added IS NOT NULL AND ?4 < added))";
constexpr char kHeldLeaves[] = "SELECT member, group_id, key, payload, sent FROM held_leaves ORDER BY held_at, rowid";
constexpr char kNoteSeen[] = "INSERT OR IGNORE INTO member_leaves(member,group_id,key) VALUES(?1,?2,?3)";
constexpr char kTrimSeen[] =
    "DELETE FROM member_leaves WHERE rowid IN (SELECT rowid FROM member_leaves WHERE member=?1 AND group_id=?2 "
    "ORDER BY rowid DESC LIMIT -1 OFFSET ?3)";
constexpr char kIsSeen[] = "SELECT 1 FROM member_leaves WHERE member=?1 AND group_id=?2 AND key=?3";
constexpr char kDropHeld[] = "DELETE FROM held_leaves WHERE member=?1 AND group_id=?2";
// The build before kept the leaves it held among the early changes, their target the group.
constexpr char kDropHeldBefore[] = "DELETE FROM early_changes WHERE sender=?1 AND target=?2";

// The marks on group ?1 of everyone but the members ?2 (joined with ",") and the user ?3; those
// beyond the newest ?4 go. The leave marks' kind (kLeaveMarkKind) is ?5.
constexpr char kOthersLeaveMarks[] =
    "SELECT sender FROM newest_applied WHERE kind=?5 AND target=?1 AND sender!=?3 "
    "AND instr(','||?2||',', ','||sender||',')=0 "
    "UNION SELECT member FROM seen_out WHERE group_id=?1 AND member!=?3 AND instr(','||?2||',', ','||member||',')=0";
constexpr char kDropOthersLeaveMarks[] =
    "DELETE FROM newest_applied WHERE rowid IN (SELECT rowid FROM newest_applied WHERE kind=?5 AND target=?1 "
    "AND sender!=?3 AND instr(','||?2||',', ','||sender||',')=0 ORDER BY rowid DESC LIMIT -1 OFFSET ?4)";
constexpr char kDropOthersSeenOut[] =
    "DELETE FROM seen_out WHERE rowid IN (SELECT rowid FROM seen_out WHERE group_id=?1 "
    "AND member!=?3 AND instr(','||?2||',', ','||member||',')=0 ORDER BY rowid DESC LIMIT -1 OFFSET ?4)";
constexpr char kNoteMarksVersion[] =
    "INSERT INTO marks_version(group_id,ver) VALUES(?1,?2) ON CONFLICT(group_id) DO UPDATE SET ver=excluded.ver";
// Every member of each active group the user ?1 runs whose version another build moved since this
// one last stored it (or that this build never stored) is marked taken out and added with that
// version; one that has acknowledged that version is in since its newest leave or acknowledgement
// the earlier build noted (its leave mark, kind ?2), later than the first but never before its add.
constexpr char kPlaceAfterOtherBuilds[] = R"sql(
WITH RECURSIVE member(target, ver, rest, id) AS (
  SELECT id, ver, members || ',', '' FROM groups WHERE admin=?1 AND active=1
    AND NOT EXISTS (SELECT 1 FROM marks_version AS at WHERE at.group_id=groups.id AND at.ver=groups.ver)
  UNION ALL SELECT target, ver, substr(rest, instr(rest, ',') + 1), substr(rest, 1, instr(rest, ',') - 1)
    FROM member WHERE rest != ''
)
INSERT INTO member_marks(member, group_id, out_time, added, in_time)
  SELECT id, target, 0, ver,
         CASE WHEN EXISTS (SELECT 1 FROM group_acks WHERE msg='card:' || target || ':' || ver AND group_acks.member=id)
              THEN (SELECT max(sent, ahead) FROM newest_applied WHERE sender=id AND kind=?2 AND newest_applied.target=member.target) END
  FROM member WHERE id != '' AND id != ?1
  ON CONFLICT(member, group_id) DO UPDATE SET out_time=coalesce(out_time, 0), added=excluded.added, in_time=excluded.in_time
)sql";
constexpr char kNoteAllMarksVersions[] =
    "INSERT INTO marks_version(group_id,ver) SELECT id, ver FROM groups WHERE admin=?1 AND active=1 AND true "
    "ON CONFLICT(group_id) DO UPDATE SET ver=excluded.ver";
constexpr char kMarkGroupLeft[] = "INSERT OR IGNORE INTO groups_left(group_id) VALUES(?1)";
constexpr char kDropGroupLeft[] = "DELETE FROM groups_left WHERE group_id=?1";
constexpr char kHasLeftGroup[] = "SELECT 1 FROM groups_left WHERE group_id=?1";
// The user's own leaves (sender ?1) the builds before kept as leave marks (kind ?2), moved here.
constexpr char kTakeInOwnLeaveMarks[] =
    "INSERT OR IGNORE INTO groups_left(group_id) SELECT target FROM newest_applied WHERE sender=?1 AND kind=?2";
constexpr char kDropOwnLeaveMarks[] = "DELETE FROM newest_applied WHERE sender=?1 AND kind=?2";
// The groups the user left under a build that kept no mark of them: inactive, and of the lines that
// tell the user's own place in it ("You left the group", "You were removed from the group", "...
// added you"), the newest says the user left. A group the user was removed from keeps counting
// against the strangers' caps.
constexpr char kMarkGroupsLeftBefore[] =
    "INSERT OR IGNORE INTO groups_left(group_id) "
    "SELECT groups.id FROM groups JOIN messages AS line ON line.rowid=("
    "SELECT rowid FROM messages WHERE convo=groups.id AND kind='sys' AND mine=1 AND "
    "(body IN ('You left the group','You were removed from the group') OR body LIKE '% added you') "
    "ORDER BY ts DESC, rowid DESC LIMIT 1) "
    "WHERE groups.active=0 AND line.body='You left the group'";

Result<std::optional<std::int64_t>> optional_int(sqlite3_stmt* stmt, int position) {
  if (sqlite3_column_type(stmt, position) != SQLITE_INTEGER) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt, position));
}

Result<CachedStmt> member_statement(sqlite3* db, const char* sql, std::string_view member, std::string_view group_id) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind_text(stmt.get(), 1, member));
  KOR_TRY(bind_text(stmt.get(), 2, group_id));
  return stmt;
}

}  // namespace

Result<MemberMarks> read_member_marks(sqlite3* db, std::string_view member, std::string_view group_id) {
  CachedStmt stmt = KOR_TRY(member_statement(db, kReadMarks, member, group_id));
  if (KOR_TRY(step(stmt.get())) == Step::kDone) return MemberMarks{};
  return MemberMarks{.out = KOR_TRY(optional_int(stmt.get(), 0)),
                     .in = KOR_TRY(optional_int(stmt.get(), 1)),
                     .added = KOR_TRY(optional_int(stmt.get(), 2)),
                     .left = KOR_TRY(optional_int(stmt.get(), 3))};
}

Result<void> mark_went_out(sqlite3* db, std::string_view member, std::string_view group_id, std::int64_t dated,
                           std::optional<std::int64_t> left) {
  CachedStmt stmt = KOR_TRY(member_statement(db, kWentOut, member, group_id));
  KOR_TRY(bind_int(stmt.get(), 3, dated));
  if (left) {
    KOR_TRY(bind_int(stmt.get(), 4, *left));
  } else if (sqlite3_bind_null(stmt.get(), 4) != SQLITE_OK) {
    return sqlite_error(db, "bind");
  }
  return run(stmt.get());
}

Result<void> mark_added(sqlite3* db, std::string_view member, std::string_view group_id, std::int64_t version) {
  CachedStmt stmt = KOR_TRY(member_statement(db, kAdded, member, group_id));
  KOR_TRY(bind_int(stmt.get(), 3, version));
  return run(stmt.get());
}

Result<void> mark_unplaced(sqlite3* db, std::string_view group_id, const std::vector<std::string>& members,
                           std::int64_t version, std::string_view own_id) {
  for (const std::string& member : members) {
    if (member == own_id) continue;
    CachedStmt stmt = KOR_TRY(member_statement(db, kUnplaced, member, group_id));
    KOR_TRY(bind_int(stmt.get(), 3, version));
    KOR_TRY(run(stmt.get()));
  }
  return {};
}

Result<void> note_marks_version(sqlite3* db, std::string_view group_id, std::int64_t version) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kNoteMarksVersion));
  KOR_TRY(bind_text(stmt.get(), 1, group_id));
  KOR_TRY(bind_int(stmt.get(), 2, version));
  return run(stmt.get());
}

Result<void> place_members_after_other_builds(sqlite3* db, std::string_view own_id) {
  return all_or_nothing(db, [&]() -> Result<void> {
    Stmt place = KOR_TRY(prepare(db, kPlaceAfterOtherBuilds));
    KOR_TRY(bind_text(place.get(), 1, own_id));
    KOR_TRY(bind_text(place.get(), 2, kLeaveMarkKind));
    KOR_TRY(run(place.get()));
    Stmt note = KOR_TRY(prepare(db, kNoteAllMarksVersions));
    KOR_TRY(bind_text(note.get(), 1, own_id));
    return run(note.get());
  });
}

Result<void> mark_acknowledged(sqlite3* db, std::string_view member, std::string_view group_id, std::int64_t version,
                               std::int64_t sent, bool listed) {
  if (listed) {
    CachedStmt stmt = KOR_TRY(member_statement(db, kAcknowledgedIn, member, group_id));
    KOR_TRY(bind_int(stmt.get(), 3, sent));
    KOR_TRY(bind_int(stmt.get(), 4, version));
    KOR_TRY(run(stmt.get()));
  }
  CachedStmt stmt = KOR_TRY(member_statement(db, kAcknowledgedBefore, member, group_id));
  KOR_TRY(bind_int(stmt.get(), 3, sent));
  KOR_TRY(bind_int(stmt.get(), 4, version));
  KOR_TRY(bind_int(stmt.get(), 5, listed ? 1 : 0));
  return run(stmt.get());
}

Result<void> note_leave_seen(sqlite3* db, std::string_view member, std::string_view group_id, std::string_view key) {
  {
    CachedStmt stmt = KOR_TRY(member_statement(db, kNoteSeen, member, group_id));
    KOR_TRY(bind_text(stmt.get(), 3, key));
    KOR_TRY(run(stmt.get()));
    if (sqlite3_changes(db) == 0) return {};
  }
  CachedStmt stmt = KOR_TRY(member_statement(db, kTrimSeen, member, group_id));
  KOR_TRY(bind_int(stmt.get(), 3, kLeavesSeenPerMember));
  return run(stmt.get());
}

Result<bool> is_leave_seen(sqlite3* db, std::string_view member, std::string_view group_id, std::string_view key) {
  CachedStmt stmt = KOR_TRY(member_statement(db, kIsSeen, member, group_id));
  KOR_TRY(bind_text(stmt.get(), 3, key));
  return KOR_TRY(step(stmt.get())) == Step::kRow;
}

Result<std::vector<HeldLeave>> held_leaves(sqlite3* db) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kHeldLeaves));
  std::vector<HeldLeave> out;
  while (KOR_TRY(step(stmt.get())) == Step::kRow) {
    out.push_back(HeldLeave{.member = KOR_TRY(column_text(stmt.get(), "member", 0)),
                            .group_id = KOR_TRY(column_text(stmt.get(), "group_id", 1)),
                            .key = KOR_TRY(column_text(stmt.get(), "key", 2)),
                            .payload = KOR_TRY(column_text(stmt.get(), "payload", 3)),
                            .sent = KOR_TRY(column_int(stmt.get(), "sent", 4))});
  }
  return out;
}

Result<void> drop_held_leave(sqlite3* db, std::string_view member, std::string_view group_id) {
  for (const char* sql : {kDropHeld, kDropHeldBefore}) {
    CachedStmt stmt = KOR_TRY(member_statement(db, sql, member, group_id));
    KOR_TRY(run(stmt.get()));
  }
  return {};
}

Result<std::vector<std::string>> drop_others_leave_marks(sqlite3* db, std::string_view group_id,
                                                         const std::vector<std::string>& members,
                                                         std::string_view own_id) {
  std::string listed;
  for (const std::string& member : members) {
    if (!listed.empty()) listed += ',';
    listed += member;
  }
  auto others = [&](const char* sql) -> Result<CachedStmt> {
    CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
    KOR_TRY(bind_text(stmt.get(), 1, group_id));
    KOR_TRY(bind_text(stmt.get(), 2, listed));
    KOR_TRY(bind_text(stmt.get(), 3, own_id));
    if (sqlite3_bind_parameter_count(stmt.get()) >= 4) KOR_TRY(bind_int(stmt.get(), 4, kLeaveMarksOfOthersPerGroup));
    if (sqlite3_bind_parameter_count(stmt.get()) >= 5) KOR_TRY(bind_text(stmt.get(), 5, kLeaveMarkKind));
    return stmt;
  };
  std::vector<std::string> people;
  {
    CachedStmt stmt = KOR_TRY(others(kOthersLeaveMarks));
    while (KOR_TRY(step(stmt.get())) == Step::kRow) people.push_back(KOR_TRY(column_text(stmt.get(), "sender", 0)));
  }
  for (const char* sql : {kDropOthersLeaveMarks, kDropOthersSeenOut}) {
    CachedStmt stmt = KOR_TRY(others(sql));
    KOR_TRY(run(stmt.get()));
  }
  return people;
}

Result<void> mark_group_left(sqlite3* db, std::string_view group_id) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kMarkGroupLeft));
  KOR_TRY(bind_text(stmt.get(), 1, group_id));
  return run(stmt.get());
}

Result<void> drop_group_left(sqlite3* db, std::string_view group_id) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kDropGroupLeft));
  KOR_TRY(bind_text(stmt.get(), 1, group_id));
  return run(stmt.get());
}

Result<bool> has_left_group(sqlite3* db, std::string_view group_id) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, kHasLeftGroup));
  KOR_TRY(bind_text(stmt.get(), 1, group_id));
  return KOR_TRY(step(stmt.get())) == Step::kRow;
}

Result<void> mark_groups_left_before(sqlite3* db, std::string_view own_id) {
  return all_or_nothing(db, [&]() -> Result<void> {
    for (const char* sql : {kTakeInOwnLeaveMarks, kDropOwnLeaveMarks}) {
      Stmt stmt = KOR_TRY(prepare(db, sql));
      KOR_TRY(bind_text(stmt.get(), 1, own_id));
      KOR_TRY(bind_text(stmt.get(), 2, kLeaveMarkKind));
      KOR_TRY(run(stmt.get()));
    }
    Stmt stmt = KOR_TRY(prepare(db, kMarkGroupsLeftBefore));
    return run(stmt.get());
  });
}

}  // namespace korvane::app
