// The `media` module of the `ext` command: send_photo, send_file, send_poll, open, save, name.
// Every refusal is a sentence for the user (the opener's own text for a failed launch).
//
// `open` and `save` hand out the received file's bytes or nothing: read once from one descriptor,
// they must have the length and the SHA-256 their message announced (kDamagedText otherwise), and
// only the bytes so checked are copied or written.
//
// `save` (save_to_path) writes a new file where there was none, and over an existing file keeps
// what the user had: its mode, owner and group, its other hard links, a symbolic link (written
// through to its target). The file is written aside, unseen (O_TMPFILE where the file system has
// it, else under a hidden ".korvane-save-" name swept by the next Save into that folder once no
// Save holds it) and takes the chosen name only once all of it is written and flushed; a file
// whose mode and owner a new file cannot take, one with other hard links or behind a link, or one
// in a folder that takes no new names, is written in place, once room for all of it is reserved,
// its old bytes written back when a write fails. A Save that fails leaves the chosen name as it
// was and says what to do in a sentence (kDiskFullText for a full disk).
//
// `open` refuses (kRiskyText, before any copy is made) a file that could run: by the risky-type
// rule on its display name, on the cleaned name its copy would get and on that name folded
// (compatibility forms, case, ignorable characters), or by what its bytes show (a "#!" line, a
// program, a script, a desktop entry, as libmagic and the desktop's type database see them).
//
// A photo or file is imported from the picked path (or, from a browser, the bytes the host holds
// for the page under the handle `picked`) on the blocking pool (the import's part),
// kept in the media folder under its file id, stored as an own message and announced to the
// person or to every member of the group. The commands here never hold the database lock and
// the media lock together, and neither across a wait.
#pragma once

#include <sys/stat.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/media/media_import.hpp"
#include "korvane/app/messenger/app_state.hpp"
#include "korvane/app/messenger/ext_ports.hpp"
#include "korvane/core/transfer.hpp"

namespace korvane::app {

// What an import yields: the new metadata, the message kind ("image" or "file") and the exact
// bytes to keep and send.
struct ImportedAttachment {
  core::Meta meta{};
  std::string kind{};
  Bytes bytes{};
};
// Reads and converts a picked file (a photo when `photo`); blocking. The error's detail is the
// text for the user.
using AttachmentImport = std::function<Result<ImportedAttachment>(const std::string& path, bool photo)>;

// A file a page in a browser picked or dropped: the browser gives no path, so the page sends its
// bytes and its name to the host. `name` only names it; it never reaches a path on disk.
struct PickedFile {
  std::string name{};
  std::string content{};
};
// The same import for a picked file's bytes; blocking.
using PickedImport = std::function<Result<ImportedAttachment>(const PickedFile& file, bool photo)>;

// The picked files the host holds for the page, each under a fresh random handle until the one
// send that names it takes it (`picked` in place of `path`). At most kMaxHeldPickedFiles are held,
// and at most `max_bytes` in all together with the picks still being read (their claims): one
// more pushes the oldest out, so a page that never sends what it handed over holds little. A pick
// no send takes is let go after `hold` (at the next keep or let_go_of_expired): the page sends
// what it picked at once. Safe to use from several threads; made with std::make_shared (a claim
// keeps only a weak reference to it).
inline constexpr std::size_t kMaxHeldPickedFiles = 4;
// A photo as large as the import takes and a few files besides.
inline constexpr std::size_t kMaxHeldPickedBytes =
    kMaxPhotoFileBytes + 4 * static_cast<std::size_t>(core::kMaxFileSize);
inline constexpr auto kPickedHold = std::chrono::minutes(5);
class PickedFiles : public std::enable_shared_from_this<PickedFiles> {
 public:
  explicit PickedFiles(std::size_t max_bytes = kMaxHeldPickedBytes,
                       std::chrono::milliseconds hold = std::chrono::milliseconds(kPickedHold));

  // Room for a pick of up to `bytes` whose bytes are still being read: counted against the bound
  // until the claim is dropped. The held picks are let go, oldest first, to make room; nothing
  // when the picks being read take the room already.
  std::shared_ptr<void> claim(std::size_t bytes);
  // The handle: 20 lowercase hexadecimal characters. Whoever claimed room for it drops the claim
  // first: from then on it counts as held.
  std::string keep(PickedFile file);
  // The file, once; nothing for a handle that is unknown, taken or pushed out.
  std::optional<PickedFile> take(std::string_view handle);
  // Lets go of the picks held longer than `hold`.
  void let_go_of_expired();
  // The bytes held and being read.
  std::size_t held_bytes() const;
  std::chrono::milliseconds hold() const { return hold_; }

 private:
  struct Held {
    std::string handle{};
    PickedFile file{};
    std::chrono::steady_clock::time_point kept{};
  };
  void let_go_of_expired_locked(std::chrono::steady_clock::time_point now);

  const std::size_t max_bytes_;
  const std::chrono::milliseconds hold_;
  mutable std::mutex mutex_{};
  std::deque<Held> held_{};
  std::size_t held_bytes_ = 0;
  std::size_t claimed_bytes_ = 0;
};

// Hands a file to the application the desktop opens such files with.
class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  // `file` is absolute; the error's detail is the launcher's own text.
  virtual Result<void> open(const std::filesystem::path& file) = 0;
};
// GIO's default application for the file's file:// address; no shell and no command line.
std::shared_ptr<SystemOpener> desktop_opener();

struct MediaCommandParts {
  AttachmentImport import{};  // empty: photos and files cannot be sent yet
  PickedImport import_picked{};
  std::shared_ptr<PickedFiles> picked{};  // empty: no host hands over picked files
  std::shared_ptr<SystemOpener> opener{};
  // Where imports and launches run; none: on the record's executor.
  std::optional<asio::any_io_executor> blocking{};
};

ExtHandler media_ext_handler(MediaCommandParts parts);
asio::awaitable<Result<Json>> media_command(AppState& app, const MediaCommandParts& parts, std::string action,
                                            Json args);

// Steps after the import: keeps the bytes under their file id, stores the own message (with the
// reply when `reply_to` names a message) and announces it. {"fid": file id}.
asio::awaitable<Result<Json>> send_attachment(AppState& app, std::string convo, std::optional<std::string> reply_to,
                                              ImportedAttachment attachment);
// {"id": message id}.
asio::awaitable<Result<Json>> send_poll(AppState& app, std::string convo, std::string question,
                                        std::vector<std::string> options);

// Nothing when photos and files may be sent to `convo`, else the refusal.
std::optional<std::string> check_media_target(AppState& app, std::string_view convo);

struct MediaFile {
  std::filesystem::path path{};  // the finished file in the media folder
  std::string display_name{};
  std::uint64_t size = 0;  // the length its message announced, which the file had when it was found
  std::string sha{};       // the SHA-256 its message announced, as 64 lowercase hexadecimal digits
};
// The finished file of a media message: "That file is gone" (no such message), "The file hasn't
// arrived yet", kNoLongerHereText (kGone: not there at all), kFileUnreadableText (kIo: it could
// not be looked at or read now) or kDamagedText (kDamaged: its length or its bytes are not the
// ones its message announced; the bytes are read once for each change of the file, see
// file_holds_digest).
Result<MediaFile> find_media_file(AppState& app, std::string_view fid);
// The bytes of a found file, read once from one descriptor and checked against its message's
// length and SHA-256: kDamagedText (kDamaged) when they differ, kNoLongerHereText (kGone) when the
// file went since it was found, kFileUnreadableText (kIo) when it could not be read.
Result<Bytes> read_checked(const MediaFile& file);

// Whether the regular file open on `fd` (`info` its fstat) holds the bytes whose SHA-256 is `sha`
// (64 lowercase hexadecimal digits). The file is read whole (with pread, its offset untouched) once
// for each change of it, as its device, inode, length and modification and change times tell, and
// the answer kept for the next look.
enum class DigestLook { kMatches, kDiffers, kUnreadable };
DigestLook file_holds_digest(int fd, const struct stat& info, std::string_view sha);

// Writes `bytes` to `path`, the place the user chose, as `save` does (above). A failure is a
// sentence for the user.
Result<void> save_to_path(const std::filesystem::path& path, ByteView bytes);

// True when a file of that name may not be launched from the application.
bool is_risky_file(std::string_view name);
// A name safe to use for a file on disk, at most 255 bytes (the extension kept when cut), without
// control or hidden format characters.
std::string safe_file_name(std::string_view name);
// The name a file is kept and shown under, its own or a peer's: its safe file name within the
// record's limit of 120 UTF-16 units, the extension kept. The safe file name of it is itself, so a
// file is saved under the name it is shown with.
std::string kept_file_name(std::string_view name);
// The string under `key`, else "".
std::string arg_text(const Json& args, std::string_view key);

inline constexpr std::string_view kMediaToHereText = "Photos and files can't be posted to Here";
inline constexpr std::string_view kUnknownChatText = "Unknown chat";
inline constexpr std::string_view kNoRoomText = "No room to keep the file";
inline constexpr std::string_view kBytesMismatchText = "bytes do not match their metadata";
inline constexpr std::string_view kFileGoneText = "That file is gone";
inline constexpr std::string_view kNotArrivedText = "The file hasn't arrived yet";
// Its message is here, but its bytes are not and are not coming (an error of kind kGone).
inline constexpr std::string_view kNoLongerHereText = "This file is no longer on this computer";
// Its file could not be looked at or read now (an error of kind kIo): it may well be there.
inline constexpr std::string_view kFileUnreadableText = "Korvane could not read this file. Try again in a moment.";
// Its file is here with another length than its message announced (cut short, or written to
// since): what it holds is not that file, and is never handed out as it (an error of kind
// kDamaged).
inline constexpr std::string_view kDamagedText = "This file is damaged on this computer";
inline constexpr std::string_view kRiskyText = "For your safety, save this file and open it yourself";
inline constexpr std::string_view kNoPlaceText = "No place to save to";
inline constexpr std::string_view kPollText = "A poll needs a question and two options";
inline constexpr std::string_view kPickAgainText = "Pick that file again";
// Why a Save could not write the chosen place, each with what to do.
inline constexpr std::string_view kSaveIsFolderText =
    "Korvane couldn't save there: that name is a folder. Choose a file name.";
inline constexpr std::string_view kSaveReadOnlyText =
    "Korvane couldn't save there: that disk is read-only. Choose another folder.";
inline constexpr std::string_view kSaveNoAccessText =
    "Korvane couldn't save there: you may not write to that file or folder. Choose another place.";
inline constexpr std::string_view kSaveNoFolderText =
    "Korvane couldn't save there: that folder is no longer there. Choose another place.";
inline constexpr std::string_view kSaveLongNameText =
    "Korvane couldn't save there: that name is too long. Choose a shorter one.";
inline constexpr std::string_view kSaveNotAFileText =
    "Korvane couldn't save there: that name leads to something that isn't a file. Choose another name.";
inline constexpr std::string_view kSaveRoomUnknownText =
    "Korvane couldn't save over that file: that disk can't say whether the file fits. Choose another folder.";
inline constexpr std::string_view kSaveNameTakenText =
    "Korvane couldn't save there: a file of that name appeared meanwhile. Save again.";
inline constexpr std::string_view kSaveDiskErrorText =
    "Korvane couldn't save there: the disk reported an error. Check the disk, or choose another place.";

}  // namespace korvane::app
