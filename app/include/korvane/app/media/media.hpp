// The media part of the application: the transfer state behind the media lock, the media clock,
// the removal of a message's media, the media part of the snapshot, and the `kormedia` answers.
//
// The media lock (`lock_media` of the application record) guards `MediaState`; it is taken for
// one short synchronous step and never held together with the database lock.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/app/identity/file_io.hpp"
#include "korvane/app/media/media_payload.hpp"
#include "korvane/app/messenger/app_state.hpp"
#include "korvane/app/store/store.hpp"
#include "korvane/ble/clock.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/media_request.hpp"
#include "korvane/core/transfer.hpp"

namespace korvane::app {

inline constexpr std::string_view kMediaLogTarget = "korvane_desktop::media";
inline constexpr std::string_view kMediaFolderName = "media";
inline constexpr std::string_view kOpenFolderName = ".open";

// The finished and the removed file ids of the media folder, as the snapshot last listed them.
struct FolderListing {
  std::vector<std::string> done{};
  std::vector<std::string> gone{};
};

struct MediaState {
  // Loaded on first use. A state file that cannot be read (the folder or the file failing, not
  // missing) loads nothing: the work that needs it waits, and the next call reads it again.
  std::optional<core::State> transfers{};
  bool transfers_unread = false;           // the last read failed (said once in the log)
  std::optional<FolderListing> listing{};  // dropped whenever the folder changes
  // What the last snapshot whose folder could be listed showed: that listing, and the files it
  // showed lost. A listing that fails (an I/O error opening the folder or reading its entries) is no
  // listing: the snapshot shows these instead, marks nothing more lost, and lists the folder anew
  // the next time.
  std::optional<FolderListing> shown_listing{};
  std::set<std::string> shown_lost{};
  std::int64_t last_sweep = 0;    // ms since the epoch of the last hourly sweep
  std::int64_t clock_offset = 0;  // ms added to the wall clock by media_clock
  // Received files (by their id here) whose transfer failed its check: their senders send them
  // again, so they are still to come. Not saved: after a start they count as no longer here until
  // their sender announces them again.
  std::set<std::string> failed_checks{};
  // Files answered as no longer on this computer (an answer of 410, or Open, Save or the name
  // saying so) since a look last found them. The first such answer tells the page at once; a look
  // that finds one again (the page asking for it anew) takes its mark away and tells the page.
  std::set<std::string> lost_marks{};
  // Files here that an answer found damaged (the kormedia answer, Open, Save, the download or the
  // name: another length or other bytes than their message announced) since a look last found them
  // whole. The first such answer tells the page at once, and the snapshot lists them, so every page
  // shows them damaged, after a reload too, until a look finds them whole (which takes the mark away
  // and tells the page), their bytes arrive anew or they are removed. An answer that could not read
  // the file (an I/O error) marks nothing and takes nothing away. Not saved: after a start the first
  // answer about such a file marks it again. A listing made afresh drops the marks of files it does
  // not show here, so they are never more than the files here.
  std::set<std::string> damaged_marks{};
  // Received files announced with none of their bytes after it: the media-clock time of the first
  // such announcement since a piece of them last came, and whether the page was told that its
  // sender has them no longer (kBytesAwaitedMs later). A piece that comes ends it.
  struct Awaited {
    std::int64_t since = 0;
    bool told = false;
  };
  std::map<std::string, Awaited> awaited{};
  // Received files still to come whose last piece could not be written for want of room on this
  // computer's disk: the page says so, not that their sender has them no longer. A piece written
  // ends it; their senders send the pieces again, so they arrive once there is room.
  std::set<std::string> no_room{};
  // The last pieces (at most kHeldPieces a file, of at most kHeldPieceFiles files) that came for a
  // file of `no_room` and found no room, each its sender's chunk plaintext as it came. The media
  // job writes them again at every tick: the first that finds room ends the file's no_room (the
  // page's sentence goes within a tick) and its acknowledgement, for a piece its sender still has
  // in flight, asks for the rest at once instead of after the sender's wait, which doubles while
  // nothing moves. Not saved.
  struct HeldPiece {
    std::uint64_t source = 0;
    std::uint32_t index = 0;
    Bytes plaintext{};
  };
  std::map<std::string, std::vector<HeldPiece>> held_pieces{};
  // Own files whose transfer to a peer could not start for want of a readable transfer state or
  // file (an I/O error, not a missing file), as (file id, peer): the media job announces them
  // again once the state reads. Not saved: after a start the peer's next appearance does it.
  std::set<std::pair<std::string, std::uint64_t>> unstarted{};
};

// How long a file announced to this computer may go without any of its bytes coming before the
// page says its sender has them no longer. Its sender sends the first pieces right after each
// announcement: one that announces a file and sends nothing has lost it (or has no way to us).
inline constexpr std::int64_t kBytesAwaitedMs = 30000;
// A sender has at most six pieces of a file in flight; beyond these files, pieces that find no
// room wait for the sender's next try.
inline constexpr std::size_t kHeldPieces = 6;
inline constexpr std::size_t kHeldPieceFiles = 16;

// The media state behind a held media lock, made on first use.
MediaState& held_media(const MediaGuard& guard);

// Whether the file of the media message `id`, not in the media folder, is still to come: a transfer
// of it is coming in, or the last one failed its check and its sender sends it again. A file that
// is not, own or received, was here and is no longer on this computer. The caller holds the media
// lock.
bool file_still_coming(const MediaState& media, const core::State& state, std::string_view id);
// The same for a file just found missing from the media folder (not there, not an I/O error),
// taking the media lock. One that is not still to come is marked lost; the first time, or while
// the folder's listing still lists it as here (removed from the disk by something else), the
// listing is dropped and the page told, so its bubble says so at once.
bool missing_file_still_coming(AppState& app, std::string_view id);
// Whether the snapshot shows the file of `id` as here: listed among the finished files (or not
// listed yet) and not marked lost. The caller holds the media lock.
bool shown_here(const MediaState& media, std::string_view id);
// A look found the file of `id` in the media folder while the snapshot did not show it as here:
// its lost mark goes, the listing is dropped and the page told. Takes the media lock.
void found_file_here(AppState& app, std::string_view id);
// An answer found the file of `id` damaged (its length or its bytes are not its message's): it is
// marked so, and the first time the page is told. Takes the media lock.
void found_file_damaged(AppState& app, std::string_view id);
// A look found the file of `id` whole (its message's length and digest): its damaged mark goes, and
// the page is told when there was one. Takes the media lock.
void found_file_whole(AppState& app, std::string_view id);

// The media folder of a data folder.
std::filesystem::path media_folder(const std::filesystem::path& data_dir);

// The wall clock plus the media state's offset (read under the media lock).
std::int64_t media_clock(AppState& app);

// The transfer state, loaded from the media folder on first use (the folder made when missing);
// nothing when the folder cannot be made ("media folder unavailable" is logged) or the state file
// cannot be read (a failure other than its absence): the next call tries again. The caller holds
// the media lock.
core::State* load_transfers(MediaState& media, const std::filesystem::path& data_dir);

// Forgets the file of a media message (its id is the file id) and deletes the copies made for the
// system opener; the folder listing is dropped.
void remove_media(AppState& app, std::string_view id);
// remove_media for a row of a media kind; nothing for other kinds.
void drop_message_media(AppState& app, const MessageRow& row);
// {"progress":{fid: fraction},"done":[...],"gone":[...],"lost":[...],"damaged":[...],
// "unavailable":[...],"noRoom":[...]}, or null without a transfer state. "gone" are the files the
// user removed (their removal markers), "lost" the files of media messages that are neither here nor
// still to come: their bytes are no longer on this computer; "damaged" the files of "done" that an
// answer found damaged since a look last found them whole (MediaState::damaged_marks), in id order;
// "unavailable" the files still to come whose sender announced them and sent nothing for
// kBytesAwaitedMs: it has them no longer; "noRoom" the files still to come that this computer's
// disk has no room for (MediaState::no_room). While the folder cannot be listed, "done", "gone" and
// "lost" are those the last listing that could be made showed (none before the first), so that a
// failing disk never shows a file lost.
Json media_snapshot(AppState& app);
// The wipe's media step: the listing dropped, every file of the media folder deleted, the state
// emptied and clean, and the copies made for the system opener deleted. The folder stays.
void wipe_media(AppState& app);

// A signed integer read leniently (a fraction or a numeric text truncated, saturated); 0 when
// absent or not a number.
std::int64_t json_int(const Json& object, std::string_view key);
// "file", "image" and "voice".
bool is_media_kind(std::string_view kind);

// Fills the messenger's media callbacks (removing media, the file test, the chunk's file id, the
// snapshot part, and the transfer protocol's steps) and the upkeep's media port.
void install_media_callbacks(AppState& app);

// ---- Transfers between peers ----
//
// An own media message is announced to each recipient with a `file` payload; the first successful
// announcement starts the chunk transfer to that peer. Chunks travel as binary sealed packets along
// known routes only (never flooded), each sealed with a fresh ephemeral key. The receiver answers
// each chunk with `fa` and the whole file with `fd` (and a read receipt when it was read already).
// Actions of the chunk engine are carried out in order by run_transfer_step.

// Why a message is announced to a peer that may have its transfer already: on the media job's
// schedule (which has already counted it), or for any other reason (a first send, the peer seen
// again, a group's redelivery).
enum class Announce { kRoutine, kScheduled };

// Announces the stored own media message `row` to `peer` (16 hex digits) and, when it went out and
// the file is here, (re)starts its transfer: the first chunks to send. Empty when nothing starts.
// A routine announcement of a transfer that is backing off (announced again without progress, its
// wait not run out, its peer in range all along) sends nothing; one after the peer's absence
// starts the back-off over; any other counts as one more announcement without progress.
asio::awaitable<core::TransferActions> send_media_message(AppState& app, MessageRow row, std::string peer,
                                                          Announce why = Announce::kRoutine);
// Carries out the actions one after the other, each send awaited, appending what they return.
asio::awaitable<void> run_transfer_step(AppState& app, core::TransferActions actions);
// `fd` to the peer (kept in its outbox while it is away), then a read receipt when the message is
// a one-to-one message from that accepted peer that is read already and receipts are on.
asio::awaitable<void> send_file_done(AppState& app, std::string peer, std::string fid);
// Announces the message to its person, or to every member of its group that has not acknowledged
// it, continuing each transfer; then tells the page.
asio::awaitable<void> resend_media(AppState& app, std::string convo, MessageRow row);

// The messenger's steps: a received `file`, `fa` or `fd` payload (after the messenger's own gates)
// and an accepted chunk plaintext from `source`.
asio::awaitable<void> handle_media_payload(AppState& app, const PeerRow& sender, const Payload& payload);
asio::awaitable<void> take_chunk(AppState& app, std::uint64_t source, Bytes plaintext);
// The media job's door to the media state (the record must outlive it; it owns it).
std::shared_ptr<MediaUpkeepPort> make_media_upkeep_port(AppState& app);

// ---- kormedia ----

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MediaRequest {
  std::string path{};  // the address's path, possibly followed by "?" and a query
  HeaderList headers{};
};

// The bytes of a finished file an answer carries, not yet read: `length` bytes from `offset` of
// the file open on `file` (opened inside the media folder, never through a link).
struct MediaFileSpan {
  std::shared_ptr<Fd> file{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const MediaFileSpan&) const = default;
};

struct MediaResponse {
  int status = 404;
  HeaderList headers{};
  Bytes body{};
  // When set, the body is these bytes of the file instead, read as it is written.
  std::optional<MediaFileSpan> file{};

  bool operator==(const MediaResponse&) const = default;
};

// The status of an answer for a file whose length or bytes are not the ones its message announced.
inline constexpr int kDamagedStatus = 409;

// The answer to one request, its body (200, 206) left in the file to be read as it is written;
// 503 while there is no application record yet, or when the file could not be looked at or opened
// (an I/O error: it may well be there, and the page asks again); 404 for no such photo or voice
// message, or one whose file is still to come; 410 for one whose file was here and is no longer
// on this computer (not there at all); kDamagedStatus for one whose file, as opened, has another
// length than its message announced, or other bytes than its digest (read whole for that once for
// each change of the file, see file_holds_digest), whatever the range asked. A 200 or 206 says
// `Cache-Control: no-store`: a browser never keeps a received photo or voice message. Blocking
// (database, file): run it on the blocking pool.
MediaResponse open_media_response(AppState* app, const MediaRequest& request);
// The same answer with its body read whole; a file that cannot be read whole is 503.
MediaResponse media_response(AppState* app, const MediaRequest& request);
// Reads the file's span of an open answer into its body; false (and a 503, which the page asks
// again) when it could not be read whole. Blocking.
bool read_media_body(MediaResponse& response);
MediaResponse not_found_response();
using core::media_content_type;
using core::parse_range;

}  // namespace korvane::app
