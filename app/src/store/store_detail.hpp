// What the store's files share: how a write runs and what it reports, and the one rewrite of
// quotes that the notes of early deletes borrow from the messages.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/app/store/sqlite.hpp"
#include "korvane/app/store/store.hpp"

// Whether the own_groups row `row` (the table's name or an alias, as a literal) is a contacts'
// group: one the user made (added_by empty), or one that someone the user has accepted added the
// user to. The one spelling of that rule: the note_contacts view, is_contacts_group and
// count_strangers_groups all say it through this.
#define KOR_CONTACTS_GROUP(row) \
  "(" row ".added_by='' OR EXISTS (SELECT 1 FROM peers WHERE peers.id=" row ".added_by AND peers.accepted=1))"

namespace korvane::app::detail {

// Runs a write whose parameters `bind` sets.
template <class Bind>
Result<void> run_write(sqlite3* db, const char* sql, Bind bind) {
  CachedStmt stmt = KOR_TRY(cached_statement(db, sql));
  KOR_TRY(bind(stmt.get()));
  return run(stmt.get());
}

// Binds `id` as ?1 and `text` as ?2.
Result<void> bind_id_and_text(sqlite3_stmt* stmt, std::string_view id, std::string_view text);

// kNew when the last statement on the connection wrote its row; an INSERT OR IGNORE that found
// its key taken changes nothing.
Stored stored_by_last_statement(sqlite3* db);

// Runs `sql` with `value` as ?1; the number of rows it removed.
Result<std::int64_t> remove_rows(sqlite3* db, const char* sql, std::int64_t value);

// Replies of `convo` quoting message `id` of `sender`, a message this device does not hold (or
// holds only as deleted), show it as deleted.
Result<void> requote_by_sender(sqlite3* db, std::string_view id, std::string_view sender, std::string_view convo);

// What `messages.reaction_sent` at `column` of `stmt` says, as the one reading every use of that
// column shares: an object {"<reactor>":[ts,"<key>"],...}, an entry [ts,"<key>",ahead] once a time
// beyond the clock's margin applied (see NewestApplied; a build before the margin reads such an
// entry as none). Anything this program did not write there (empty, not JSON, not an object, not
// text) reads as no reaction applied yet.
Json read_reaction_sent(sqlite3_stmt* stmt, int column);

// The newest reaction of `reactor` that `times` (from read_reaction_sent) holds, ordered as the
// other kinds are; an entry of another shape reads as none.
std::optional<NewestApplied> newest_reaction(const Json& times, std::string_view reactor);

// The entry of reaction_sent that keeps `newest`.
Json reaction_entry(const NewestApplied& newest);

}  // namespace korvane::app::detail
