// games.json: what a save writes and keeps, what a load accepts, and that a save killed at any
// moment leaves a file that still loads.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chess_games_fixture.hpp"
#include "korvane/core/games/chess_games.hpp"
#include "korvane/core/games/game_files.hpp"

namespace korvane::games {
namespace {

using namespace testing_chess;

// Returns the "id" of each element of a JSON array text, in order. Text that does not parse gives
// an empty list.
std::vector<std::string> ids_in(const std::string& text) {
  std::vector<std::string> ids;
  auto list = parse_json(text);
  if (!list) return ids;
  for (const Json& game : *list) ids.push_back(game["id"].get<std::string>());
  return ids;
}

// The id is n as 32 lowercase hex digits, so 1 gives thirty-one zeros and then "1". This passes
// the loader's 32-character, lowercase id check.
ChessGame game_with_id(int n, ChessPhase phase, std::int64_t created = 1000) {
  ChessGame game = make_game(phase);
  game.id = fmt::format("{:032x}", n);
  game.created = created;
  return game;
}

// ---------------------------------------------------------------------------------------------
// Saving.

TEST(SaveChessGames, WritesGamesInPlayFirstAndTheChangedGameLast) {
  // Game 1 is in play, game 2 is archived and game 3 is an offer. Storing a changed copy of game 1
  // must give the order 3, 1, 2.
  Device ann = make_device(kAnn, kBob);
  ann.state.games = {game_with_id(1, ChessPhase::kPlay), game_with_id(2, ChessPhase::kArchived),
                     game_with_id(3, ChessPhase::kOffer)};
  GameOutputs out;
  ChessGame changed = ann.state.games[0];
  changed.moves = {"e2e4"};
  ASSERT_TRUE(collect(chess_store_game(ann.state, ann.callbacks(), changed), out));
  // The games that are not archived come first, and the stored game is last among them. The
  // archived game follows.
  const std::vector<std::string> expected{fmt::format("{:032x}", 3), fmt::format("{:032x}", 1),
                                          fmt::format("{:032x}", 2)};
  EXPECT_EQ(ids_in(ann.file), expected);
  std::vector<std::string> in_state;
  for (const ChessGame& g : ann.state.games) in_state.push_back(g.id);
  EXPECT_EQ(in_state, expected);  // the state is always in file order
}

TEST(SaveChessGames, WritesCompactTextInKeyOrder) {
  // The expected text shows the field order, that nothing is padded, and that each pending command
  // is written as its message object with keys v, g, s, a, p and m.
  ChessGame game = make_game(ChessPhase::kPlay, {"e2e4"});
  game.resigned = {kBob};
  game.sent = 2;
  game.pending = {new_chess_command(ChessAction::kResign, "", 2, 1)};
  EXPECT_EQ(chess_games_json({game}),
            R"([{"id":"0123456789abcdef0123456789abcdef","white":"00000000000000a1","black":"00000000000000b2",)"
            R"("phase":"play","moves":["e2e4"],"resigned":["00000000000000b2"],"drawBy":"","drawPly":-1,)"
            R"("agreedDraw":false,"claimedDraw":false,"received":1,"sent":2,"pending":[{"v":1,)"
            R"("g":"0123456789abcdef0123456789abcdef","s":2,"a":"resign","p":1,"m":""}],"created":1000}])");
}

// There are 70 archived games with created 100 to 169, plus one game in play at index 10 and an
// offer at the end. Only the 64 newest archived games survive, so 2 + 64 = 66 games are kept and
// written.
TEST(SaveChessGames, KeepsThe64NewestArchivedGames) {
  Device ann = make_device(kAnn, kBob);
  std::vector<ChessGame> games;
  for (int i = 0; i < 70; ++i) games.push_back(game_with_id(i, ChessPhase::kArchived, 100 + i));
  games.insert(games.begin() + 10, game_with_id(500, ChessPhase::kPlay, 1));
  games.push_back(game_with_id(501, ChessPhase::kOffer, 0));
  GameOutputs out;
  ASSERT_TRUE(collect(save_chess_games(ann.state, ann.callbacks(), games), out));
  ASSERT_EQ(ann.state.games.size(), 66u);
  EXPECT_EQ(ann.state.games[0].id, fmt::format("{:032x}", 500));
  EXPECT_EQ(ann.state.games[1].id, fmt::format("{:032x}", 501));
  // Index 2 holds created 169 and index 65 holds 106. The six oldest, 100 to 105, are dropped.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(ann.state.games[2 + i].created, 169 - i);  // newest first
  EXPECT_EQ(ids_in(ann.file).size(), 66u);
}

// Ids 1 to 4 have created 5, 7, 5, 7. Newest first gives the two 7s and then the two 5s, and each
// pair keeps its input order, giving 2, 4, 1, 3.
TEST(SaveChessGames, EqualRemovalTimesKeepTheirOrder) {
  Device ann = make_device(kAnn, kBob);
  std::vector<ChessGame> games{game_with_id(1, ChessPhase::kArchived, 5), game_with_id(2, ChessPhase::kArchived, 7),
                               game_with_id(3, ChessPhase::kArchived, 5), game_with_id(4, ChessPhase::kArchived, 7)};
  GameOutputs out;
  ASSERT_TRUE(collect(save_chess_games(ann.state, ann.callbacks(), games), out));
  std::vector<int> order;
  // The last eight hex digits of the id give back the number passed to game_with_id.
  for (const ChessGame& g : ann.state.games) order.push_back(std::stoi(g.id.substr(24), nullptr, 16));
  EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3}));
}

TEST(SaveChessGames, RefusesATextOverOneMebibyte) {
  // One game whose single stored move is as long as needed to land the text on the cap exactly.
  ChessGame game = make_game(ChessPhase::kPlay, {""});
  // base is the text length with an empty move. A move of kChessFileCap - base letters makes the
  // text exactly the cap, and the assertion confirms the length adds up.
  const std::size_t base = chess_games_json({game}).size();
  game.moves[0] = std::string(kChessFileCap - base, 'a');
  ASSERT_EQ(chess_games_json({game}).size(), kChessFileCap);

  Device ann = make_device(kAnn, kBob);
  GameOutputs out;
  ASSERT_TRUE(collect(save_chess_games(ann.state, ann.callbacks(), {game}), out));
  // kChessFileCap is 1048576 bytes, and a text of exactly that length is still written.
  EXPECT_EQ(ann.file.size(), 1048576u);

  const std::vector<ChessGame> before = ann.state.games;
  // One more letter, and a new id that makes this a second game next to the stored one, push the
  // text over the cap. The store is then refused before the writer is called.
  game.moves[0].push_back('a');
  game.id = std::string(32, 'e');
  out.clear();
  EXPECT_FALSE(collect(chess_store_game(ann.state, ann.callbacks(), game), out));
  // saves stays at the one write from the first save.
  EXPECT_EQ(ann.saves, 1);  // nothing handed to the writer
  // A refused store leaves the state as it was and sets the user-facing error.
  EXPECT_EQ(ann.state.games, before);
  EXPECT_EQ(ann.state.save_error, "Could not save chess game. Please free storage and try again.");
  EXPECT_TRUE(out.empty());
}

// A failing writer leaves the old offer in state and sets save_error. The next store that succeeds
// replaces the game, clears the error and gives one output.
TEST(SaveChessGames, FailedWriteKeepsTheOldListAndASuccessClearsTheError) {
  Device ann = make_device(kAnn, kBob);
  ann.state.games = {make_game(ChessPhase::kOffer)};
  ann.fail_saves = true;
  GameOutputs out;
  EXPECT_FALSE(collect(chess_store_game(ann.state, ann.callbacks(), make_game(ChessPhase::kPlay)), out));
  EXPECT_EQ(ann.state.games.front().phase, ChessPhase::kOffer);
  EXPECT_TRUE(ann.state.save_error.has_value());
  EXPECT_TRUE(out.empty());
  ann.fail_saves = false;
  EXPECT_TRUE(collect(chess_store_game(ann.state, ann.callbacks(), make_game(ChessPhase::kPlay)), out));
  EXPECT_FALSE(ann.state.save_error.has_value());
  EXPECT_EQ(out.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Loading.

ChessGame stored_game() {
  // A game with two moves, received 2, sent 3, one pending draw command and Ann's draw offer at
  // ply 2. Most fields written therefore read back with values that differ from make_game's.
  ChessGame game = make_game(ChessPhase::kPlay, {"e2e4", "e7e5"});
  game.received = 2;
  game.sent = 3;
  game.pending = {new_chess_command(ChessAction::kDraw, "", 3, 2)};
  game.draw_by = kAnn;
  game.draw_ply = 2;
  return game;
}

// The one object of a one-game file, which each load case edits before reading.
Json stored_object() { return (*parse_json(chess_games_json({stored_game()})))[0]; }

// A table row holds a name, an edit to the stored object, whether read_chess_game must accept it,
// and extra checks on the game it reads.
struct LoadCase {
  std::string name;
  std::function<void(Json&)> change;
  bool loads;
  std::function<void(const ChessGame&)> check = [](const ChessGame&) {};
};

class ReadChessGame : public testing::TestWithParam<LoadCase> {};

// Each case is checked twice. First the object is read alone with own id kAnn. Then it sits
// between two good objects in a file, where the loader must return 3 games if it loads and 2 if it
// does not.
TEST_P(ReadChessGame, AppliesTheChecks) {
  Json object = stored_object();
  GetParam().change(object);
  const auto game = read_chess_game(object, kAnn);
  ASSERT_EQ(game.has_value(), GetParam().loads);
  if (game) GetParam().check(*game);

  // In a file, a failing object is skipped and the objects around it still load.
  Json before = stored_object();
  // Different ids keep the neighbours from clashing with the middle object or with each other.
  before["id"] = std::string(32, '1');
  Json after = stored_object();
  after["id"] = std::string(32, '2');
  const Json file = Json::array({before, object, after});
  EXPECT_EQ(load_chess_games(write_canonical_json(file), kAnn).size(), GetParam().loads ? 3u : 2u);
}

// Each helper returns an edit closure that holds its own copy of the key and value.
const auto set_field = [](std::string key, Json value) { return [key, value](Json& o) { o[key] = value; }; };
const auto erase = [](std::string key) { return [key](Json& o) { o.erase(key); }; };

// A pending entry as a file holds it: the message text of a resign command with the given seq at
// ply 2, parsed back to JSON.
Json pending_entry(int seq) {
  return *parse_json(chess_message_text(new_chess_command(ChessAction::kResign, "", seq, 2), kChessGameId));
}

// The table shows what is refused: bad ids or players, more than 1024 moves, moves that do not
// replay, more than 8 pending, repeated or too-high pending seqs, received above 8192 or negative,
// missing counters, an unknown phase, draw plies past the moves or not numbers. It also shows what
// is tolerated: a pending entry with another game id, a repeated resigner (merged), a non-text
// drawBy (read as empty), missing flags (false), and numbers given as text or fractions, which are
// cut toward zero.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadChessGame,
    testing::Values(
        LoadCase{"as_written", [](Json&) {}, true, [](const ChessGame& g) { EXPECT_EQ(g, stored_game()); }},
        LoadCase{"id_31", set_field("id", std::string(31, 'a')), false},
        LoadCase{"id_upper", set_field("id", std::string(32, 'A')), false},
        LoadCase{"id_number", set_field("id", 5), false}, LoadCase{"white_is_black", set_field("white", kBob), false},
        LoadCase{"neither_is_own", set_field("white", kCid), false},
        LoadCase{"black_upper", set_field("black", "00000000000000B2"), false},
        LoadCase{"moves_1025", set_field("moves", Json(std::vector<std::string>(1025, "e2e4"))), false},
        LoadCase{"move_not_text", set_field("moves", Json::array({"e2e4", 5})), false},
        LoadCase{"moves_missing", erase("moves"), false},
        LoadCase{"moves_do_not_replay", set_field("moves", Json::array({"e2e4", "e2e4"})), false},
        LoadCase{"pending_9", set_field("pending", Json(std::vector<Json>(9, pending_entry(3)))), false},
        LoadCase{"pending_bad_message", [](Json& o) { o["pending"][0]["v"] = 2; }, false},
        LoadCase{"pending_same_seq", set_field("pending", Json::array({pending_entry(2), pending_entry(2)})), false},
        LoadCase{"pending_above_sent", set_field("pending", Json::array({pending_entry(4)})), false},
        LoadCase{"pending_other_game_id", [](Json& o) { o["pending"][0]["g"] = "x"; }, true},
        LoadCase{"resigned_3", set_field("resigned", Json::array({kAnn, kBob, kAnn})), false},
        LoadCase{"resigned_stranger", set_field("resigned", Json::array({kCid})), false},
        LoadCase{"resigned_duplicate", set_field("resigned", Json::array({kBob, kBob})), true,
                 [](const ChessGame& g) { EXPECT_EQ(g.resigned, std::vector<std::string>{kBob}); }},
        LoadCase{"phase_unknown", set_field("phase", "over"), false},
        LoadCase{"draw_by_stranger", set_field("drawBy", kCid), false},
        LoadCase{"draw_by_not_text", set_field("drawBy", 7), true,
                 [](const ChessGame& g) { EXPECT_EQ(g.draw_by, ""); }},
        LoadCase{"draw_ply_missing", erase("drawPly"), true, [](const ChessGame& g) { EXPECT_EQ(g.draw_ply, -1); }},
        LoadCase{"draw_ply_text", set_field("drawPly", " 1 "), true,
                 [](const ChessGame& g) { EXPECT_EQ(g.draw_ply, 1); }},
        LoadCase{"draw_ply_fraction", set_field("drawPly", 1.9), true,
                 [](const ChessGame& g) { EXPECT_EQ(g.draw_ply, 1); }},
        LoadCase{"draw_ply_minus_2", set_field("drawPly", -2), false},
        LoadCase{"draw_ply_past_moves", set_field("drawPly", 3), false},
        LoadCase{"draw_ply_word", set_field("drawPly", "two"), false},
        LoadCase{"draw_ply_null", set_field("drawPly", nullptr), false},
        LoadCase{"agreed_not_bool", set_field("agreedDraw", "yes"), true,
                 [](const ChessGame& g) { EXPECT_FALSE(g.agreed_draw); }},
        LoadCase{"claimed_missing", erase("claimedDraw"), true,
                 [](const ChessGame& g) { EXPECT_FALSE(g.claimed_draw); }},
        LoadCase{"received_8193", set_field("received", 8193), false},
        LoadCase{"received_negative", set_field("received", -1), false},
        LoadCase{"received_decimal_text", set_field("received", "7.9"), true,
                 [](const ChessGame& g) { EXPECT_EQ(g.received, 7); }},
        LoadCase{"received_missing", erase("received"), false}, LoadCase{"sent_missing", erase("sent"), false},
        LoadCase{"sent_infinite_text", set_field("sent", "inf"), false},
        LoadCase{"created_missing", erase("created"), false},
        LoadCase{"created_text", set_field("created", " -12.7"), true,
                 [](const ChessGame& g) { EXPECT_EQ(g.created, -12); }},
        LoadCase{"created_bool", set_field("created", true), false}),
    [](const auto& info) { return info.param.name; });

TEST(LoadChessGames, WholeFileRules) {
  const Json good = stored_object();
  const auto numbered = [&](int n) {
    Json o = good;
    o["id"] = fmt::format("{:032x}", n);
    return o;
  };
  // Two objects with one id: the first valid one stays.
  Json duplicate = numbered(1);
  duplicate["created"] = 5;
  EXPECT_EQ(load_chess_games(write_canonical_json(Json::array({numbered(1), duplicate})), kAnn).front().created, 1000);
  Json broken_first = numbered(1);
  broken_first["phase"] = "x";
  EXPECT_EQ(load_chess_games(write_canonical_json(Json::array({broken_first, duplicate})), kAnn).front().created, 5);

  // A non-object among the first 128 elements loads nothing; after them it is never looked at.
  Json many = Json::array();
  // With 128 valid objects and a 7 at index 128, all 128 load. A 7 at index 99 makes the whole
  // file load nothing.
  for (int i = 0; i < 128; ++i) many.push_back(numbered(i));
  many.push_back(7);
  EXPECT_EQ(load_chess_games(write_canonical_json(many), kAnn).size(), 128u);
  many[99] = 7;
  EXPECT_TRUE(load_chess_games(write_canonical_json(many), kAnn).empty());

  // Text that is not an array, an unterminated array and empty text each load nothing.
  EXPECT_TRUE(load_chess_games("{}", kAnn).empty());
  EXPECT_TRUE(load_chess_games("[", kAnn).empty());
  EXPECT_TRUE(load_chess_games("", kAnn).empty());
  // Space padding up to exactly kChessFileCap still loads the one game. One byte more loads
  // nothing.
  const std::string text = write_canonical_json(Json::array({good}));
  EXPECT_EQ(load_chess_games(text + std::string(kChessFileCap - text.size(), ' '), kAnn).size(), 1u);
  EXPECT_TRUE(load_chess_games(text + std::string(kChessFileCap + 1 - text.size(), ' '), kAnn).empty());
}

// Saving and then loading as Ann gives back the state, in the state's order. The third game is Cid
// (white) against Ann.
TEST(LoadChessGames, ReadsBackWhatWasSaved) {
  Device ann = make_device(kAnn, kBob);
  std::vector<ChessGame> games{stored_game(), game_with_id(2, ChessPhase::kArchived, 9),
                               make_game(ChessPhase::kDeclined)};
  games[2].id = std::string(32, 'd');
  games[2].white = kCid;
  games[2].black = kAnn;
  GameOutputs out;
  ASSERT_TRUE(collect(save_chess_games(ann.state, ann.callbacks(), games), out));
  EXPECT_EQ(load_chess_games(ann.file, kAnn), ann.state.games);
  // As Cid, only the game with Cid as a player loads. The other games are between Ann and Bob.
  EXPECT_TRUE(load_chess_games(ann.file, kCid).size() == 1u);  // only the game Cid plays in
}

// ---------------------------------------------------------------------------------------------
// A save killed at any moment.

class ChessFileOnDisk : public testing::Test {
 protected:
  // Each process uses a temp directory named after its pid. It is cleared first so leftovers from
  // an earlier run with the same pid cannot count.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("chess_file_test_{}", ::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Builds count games that share one 120-ply move list from long_game. The ids are offset by seed *
// 1000, so seed 1 gives ids 1000 to 1039 and seed 100 gives 100000 to 100039, and two seeds give
// two different texts.
std::string games_file_text(int count, std::uint64_t seed) {
  std::vector<ChessGame> games;
  const std::vector<std::string> moves = long_game(120, seed);
  for (int i = 0; i < count; ++i) {
    ChessGame game = make_game(ChessPhase::kPlay, moves);
    game.id = fmt::format("{:032x}", i + static_cast<int>(seed) * 1000);
    games.push_back(std::move(game));
  }
  return chess_games_json(games);
}

TEST_F(ChessFileOnDisk, KilledSaveLeavesAFileThatLoads) {
  const std::filesystem::path target = dir_ / "games.json";
  const std::string first = games_file_text(40, 1);
  const std::string second = games_file_text(40, 100);
  // Both texts must load in full first, so a failure later can only come from a killed write.
  ASSERT_EQ(load_chess_games(first, kAnn).size(), 40u);
  ASSERT_EQ(load_chess_games(second, kAnn).size(), 40u);
  ASSERT_TRUE(write_game_file(target, first));

  // The fixed seed gives the same kill delays on every run.
  std::mt19937 rng(5);
  for (int run = 0; run < 12; ++run) {
    // The child rewrites the file in a loop, switching between the two texts. The parent kills it
    // with SIGKILL after 200 µs to 20 ms, so the kill lands at varied points of a write.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves back and forth until killed.
      for (int i = 0;; ++i) (void)write_game_file(target, i % 2 == 0 ? second : first);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 20000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // After each kill the file must read within the cap and equal one of the two texts whole.
    const auto text = read_capped_file(target, kChessFileCap);
    ASSERT_TRUE(text.has_value()) << "run " << run;
    EXPECT_TRUE(*text == first || *text == second) << "run " << run << ": a mixed or partial file";
  }
  // Whatever the last kill left behind, only the temporary name can be partial.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "games.json" || name == "games.json.tmp") << name;
  }
}

}  // namespace
}  // namespace korvane::games
