/*
 * Checks the chess rules module against known positions. Move generation is counted with perft
 * against published node totals, and the same positions drive checks of UCI playing and FEN
 * output. Positions come from FEN text through the test reader, and helpers turn generated moves
 * into UCI strings so that lists compare by text and in generation order. Table-driven suites
 * cover UCI syntax, castling conditions and automatic outcomes, while single tests trace
 * promotion, rook and rights updates, en passant and the repetition key. The last group replays
 * move lists to check repetition counts, lenient and strict replay, and the captured-piece trace.
 */
#include "korvane/core/games/chess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "chess_fen_reader.hpp"

namespace korvane::games {
namespace {

using testing_fen::read_fen;

// Reports a bad FEN as a test failure but still returns a default position, so the calling test
// goes on and fails on its own checks instead of dereferencing an empty optional.
ChessPosition fen(std::string_view text) {
  auto p = read_fen(text);
  if (!p) ADD_FAILURE() << "bad test FEN " << text;
  return p.value_or(ChessPosition{});
}

// Keeps the moves in the order given, so comparing with an expected list also checks generation
// order.
std::vector<std::string> texts(const std::vector<ChessMove>& moves) {
  std::vector<std::string> out;
  for (const ChessMove& m : moves) out.push_back(uci_text(m));
  return out;
}

// Matches by UCI text, so a promotion must be asked for with its letter, as in "a7a8q".
bool has_move(const ChessPosition& p, std::string_view uci) {
  const auto all = texts(chess_legal_moves(p));
  return std::find(all.begin(), all.end(), uci) != all.end();
}

// Counts leaf nodes of the legal-move tree; at depth 1 it returns the move count without playing
// the moves. Depth must be at least 1, which holds because the test starts from 1 and recursion
// only follows depths above 1.
std::uint64_t perft(const ChessPosition& p, int depth) {
  const auto moves = chess_legal_moves(p);
  if (depth == 1) return moves.size();
  std::uint64_t nodes = 0;
  for (const ChessMove& m : moves) nodes += perft(chess_make_move(p, m), depth - 1);
  return nodes;
}

// ---------------------------------------------------------------------------------------------
// Perft: the published node counts of the usual suite. Depth 3 by default; set
// KOR_CHESS_PERFT_DEPTH=4 or 5 for the slow run.

struct PerftCase {
  std::string name;
  std::string fen;
  // Each case lists five totals, so the deepest run perft_depth allows, index 4, stays in range.
  std::vector<std::uint64_t> nodes;  // depth 1, 2, ...
};

// Unset means depth 3; any other value is clamped to 1..5, so text that atoi reads as 0 runs depth
// 1 and "9" runs depth 5.
int perft_depth() {
  const char* value = std::getenv("KOR_CHESS_PERFT_DEPTH");
  if (value == nullptr) return 3;
  return std::clamp(std::atoi(value), 1, 5);
}

class Perft : public testing::TestWithParam<PerftCase> {};

TEST_P(Perft, MatchesPublishedCounts) {
  const ChessPosition p = fen(GetParam().fen);
  for (int depth = 1; depth <= perft_depth(); ++depth) {
    EXPECT_EQ(perft(p, depth), GetParam().nodes[depth - 1]) << "depth " << depth;
  }
}

// Tries every from/to pair with no promotion and with each promotion letter, 64 × 64 × 5 = 20480
// strings. chess_play_uci must accept exactly those in the legal list and give the same position
// as chess_make_move.
TEST_P(Perft, PlayUciAcceptsExactlyTheLegalMoves) {
  const ChessPosition p = fen(GetParam().fen);
  const auto legal = texts(chess_legal_moves(p));
  int accepted = 0;
  for (int from = 0; from < 64; ++from) {
    for (int to = 0; to < 64; ++to) {
      // The leading space stands for no promotion, matching the ChessMove that
      // parse_uci_move("e2e4") yields.
      for (char promotion : std::string(" qrbn")) {
        const std::string uci = uci_text(ChessMove{.from = from, .to = to, .promotion = promotion});
        auto played = chess_play_uci(p, uci);
        const bool is_legal = std::find(legal.begin(), legal.end(), uci) != legal.end();
        ASSERT_EQ(played.has_value(), is_legal) << uci;
        if (played) {
          ++accepted;
          EXPECT_EQ(*played, chess_make_move(p, *parse_uci_move(uci)));
        }
      }
    }
  }
  // Together with the per-string check, this shows the legal list holds no duplicate UCI strings.
  EXPECT_EQ(accepted, static_cast<int>(legal.size()));
}

TEST_P(Perft, FenTextRoundTrips) {
  // Positions carry no full-move number: the text always ends in 1.
  std::string expected = GetParam().fen;
  // Cuts the last field and appends 1. For position5, "... w KQ - 1 8" is expected back as "... w
  // KQ - 1 1", with the half-move clock kept.
  expected = expected.substr(0, expected.rfind(' ')) + " 1";
  EXPECT_EQ(chess_fen(fen(GetParam().fen)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Suite, Perft,
    testing::Values(PerftCase{"start",
                              "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
                              {20, 400, 8902, 197281, 4865609}},
                    PerftCase{"kiwipete",
                              "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
                              {48, 2039, 97862, 4085603, 193690690}},
                    PerftCase{"position3", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", {14, 191, 2812, 43238, 674624}},
                    PerftCase{"position4",
                              "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
                              {6, 264, 9467, 422333, 15833292}},
                    PerftCase{"position5",
                              "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
                              {44, 1486, 62379, 2103487, 89941194}},
                    PerftCase{"position6",
                              "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
                              {46, 2079, 89890, 3894594, 164075551}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Start position, UCI syntax and generation order.

TEST(ChessStartPosition, IsTheStandardOne) {
  const ChessPosition p = chess_start_position();
  EXPECT_EQ(chess_fen(p), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  EXPECT_EQ(p.castling, "KQkq");
  EXPECT_EQ(p.en_passant, -1);
  // Squares are numbered rank × 8 + file from a1 = 0, so e1 is 4 and e8 is 60.
  EXPECT_EQ(p.board[4], 'K');
  EXPECT_EQ(p.board[60], 'k');
  // The key is the 64 board characters followed by side, castling rights, a colon and the en
  // passant square, here "wKQkq:-1" for 8 more characters.
  const std::string key = position_key(p);
  EXPECT_EQ(key.size(), 64u + 8u);
  EXPECT_TRUE(key.ends_with("wKQkq:-1")) << key;
}

TEST(ChessLegalMoves, OpeningMovesInGenerationOrder) {
  // Knight moves come first, then pawn moves file by file. Any change to the generator's scan
  // order breaks this list and the promotion slice in PromotionNeedsItsLetter.
  EXPECT_EQ(texts(chess_legal_moves(chess_start_position())),
            (std::vector<std::string>{"b1c3", "b1a3", "g1h3", "g1f3", "a2a3", "a2a4", "b2b3", "b2b4", "c2c3", "c2c4",
                                      "d2d3", "d2d4", "e2e3", "e2e4", "f2f3", "f2f4", "g2g3", "g2g4", "h2h3", "h2h4"}));
}

struct UciCase {
  std::string text;
  bool valid;
};

class ParseUciMove : public testing::TestWithParam<UciCase> {};

// Only the text shape is checked. "e2e4q" parses although no legal move could use it, while upper
// case, k or p promotion letters, off-board files or ranks, and stray spaces are refused.
TEST_P(ParseUciMove, ChecksSyntaxOnly) {
  EXPECT_EQ(parse_uci_move(GetParam().text).has_value(), GetParam().valid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, ParseUciMove,
                         testing::Values(UciCase{"e2e4", true}, UciCase{"a1h8", true}, UciCase{"e7e8q", true},
                                         UciCase{"e7e8r", true}, UciCase{"e7e8b", true}, UciCase{"e7e8n", true},
                                         UciCase{"e2e4q", true},  // syntax only: legality is another step
                                         UciCase{"", false}, UciCase{"e2e", false}, UciCase{"e2e4qq", false},
                                         UciCase{"E2E4", false}, UciCase{"e7e8Q", false}, UciCase{"e7e8k", false},
                                         UciCase{"e7e8p", false}, UciCase{"i2e4", false}, UciCase{"e0e4", false},
                                         UciCase{"e2e9", false}, UciCase{"e2-4", false}, UciCase{" e2e4", false}));

TEST(ParseUciMove, ReadsSquaresAndPromotion) {
  // e2 is 1 × 8 + 4 = 12, e4 is 3 × 8 + 4 = 28, h7 is 6 × 8 + 7 = 55 and h8 is 63.
  EXPECT_EQ(parse_uci_move("e2e4"), (ChessMove{.from = 12, .to = 28, .promotion = ' '}));
  EXPECT_EQ(parse_uci_move("h7h8n"), (ChessMove{.from = 55, .to = 63, .promotion = 'n'}));
}

// ---------------------------------------------------------------------------------------------
// Promotion.

TEST(ChessPlayUci, PromotionNeedsItsLetter) {
  const ChessPosition p = fen("4k3/P7/8/8/8/8/8/4K3 w - - 0 1");
  const std::vector<std::string> legal = texts(chess_legal_moves(p));
  // With only a pawn and a king, the pawn's four promotions are generated last, in the order q, r,
  // b, n.
  const std::vector<std::string> pawn(legal.end() - 4, legal.end());
  EXPECT_EQ(pawn, (std::vector<std::string>{"a7a8q", "a7a8r", "a7a8b", "a7a8n"}));  // generation order
  // Without its letter the promotion is refused rather than turned into a queen.
  EXPECT_FALSE(chess_play_uci(p, "a7a8").has_value());
  EXPECT_FALSE(chess_play_uci(p, "a7a8Q").has_value());
  for (char promotion : std::string("qrbn")) {
    auto next = chess_play_uci(p, std::string("a7a8") + promotion);
    ASSERT_TRUE(next.has_value());
    // Clearing bit 0x20 makes the ASCII letter upper case, so 'q' becomes 'Q'; square 56 is a8 and
    // 48 is a7.
    EXPECT_EQ(next->board[56], promotion & ~0x20);  // uppercase for white
    EXPECT_EQ(next->board[48], ' ');
  }
  EXPECT_FALSE(chess_play_uci(chess_start_position(), "e2e4q").has_value());
  EXPECT_FALSE(chess_play_uci(chess_start_position(), "E2E4").has_value());
}

TEST(ChessPlayUci, BlackPromotesLowercaseAndCaptureToo) {
  const ChessPosition p = fen("4k3/8/8/8/8/8/p7/1N2K3 b - - 5 1");
  auto capture = chess_play_uci(p, "a2b1r");
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(capture->board[1], 'r');
  // The capture resets the half-move clock from 5 to 0.
  EXPECT_EQ(capture->halfmove_clock, 0);
  auto straight = chess_play_uci(p, "a2a1n");
  ASSERT_TRUE(straight.has_value());
  EXPECT_EQ(straight->board[0], 'n');
}

// ---------------------------------------------------------------------------------------------
// Castling.

struct CastlingCase {
  std::string name;
  std::string fen;
  std::string move;
  bool legal;
};

class Castling : public testing::TestWithParam<CastlingCase> {};

TEST_P(Castling, IsGeneratedOnlyWhenAllowed) {
  EXPECT_EQ(has_move(fen(GetParam().fen), GetParam().move), GetParam().legal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Castling,
    testing::Values(CastlingCase{"king_side", "4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1g1", true},
                    CastlingCase{"queen_side", "4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1c1", true},
                    CastlingCase{"out_of_check", "4k3/8/8/8/8/8/4r3/R3K2R w KQ - 0 1", "e1g1", false},
                    CastlingCase{"through_f1", "4k3/8/8/8/8/8/5r2/R3K2R w KQ - 0 1", "e1g1", false},
                    CastlingCase{"into_g1", "4k3/8/8/8/8/8/6r1/R3K2R w KQ - 0 1", "e1g1", false},
                    CastlingCase{"through_d1", "4k3/8/8/8/8/8/3r4/R3K2R w KQ - 0 1", "e1c1", false},
                    CastlingCase{"into_c1", "4k3/8/8/8/8/8/2r5/R3K2R w KQ - 0 1", "e1c1", false},
                    CastlingCase{"only_b1_attacked", "4k3/8/8/8/8/8/1r6/R3K2R w KQ - 0 1", "e1c1", true},
                    CastlingCase{"b1_occupied", "4k3/8/8/8/8/8/8/RN2K2R w KQ - 0 1", "e1c1", false},
                    CastlingCase{"no_right", "4k3/8/8/8/8/8/8/R3K2R w Q - 0 1", "e1g1", false},
                    CastlingCase{"no_rook", "4k3/8/8/8/8/8/8/R3K3 w KQ - 0 1", "e1g1", false},
                    CastlingCase{"black_king_side", "r3k2r/8/8/8/8/8/8/4K3 b kq - 0 1", "e8g8", true},
                    CastlingCase{"black_through_d8", "r3k2r/8/8/8/8/8/8/3RK3 b kq - 0 1", "e8c8", false}),
    [](const auto& info) { return info.param.name; });

TEST(ChessMakeMove, CastlingMovesTheRookAndDropsRights) {
  const ChessPosition p = fen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 3 1");
  // The king lands on g1 (6) and the rook goes from h1 (7) to f1 (5). Both white rights go, and
  // the clock rises from 3 to 4 because castling is neither a capture nor a pawn move.
  const ChessPosition short_castle = *chess_play_uci(p, "e1g1");
  EXPECT_EQ(short_castle.board[6], 'K');
  EXPECT_EQ(short_castle.board[5], 'R');
  EXPECT_EQ(short_castle.board[7], ' ');
  EXPECT_EQ(short_castle.castling, "kq");
  EXPECT_EQ(short_castle.halfmove_clock, 4);
  // Black castles long in the same game: king to c8 (58), rook from a8 (56) to d8 (59). The clock
  // reaches 5 and the full-move field stays 1 because positions carry none.
  const ChessPosition long_castle = *chess_play_uci(short_castle, "e8c8");
  EXPECT_EQ(long_castle.board[58], 'k');
  EXPECT_EQ(long_castle.board[59], 'r');
  EXPECT_EQ(long_castle.board[56], ' ');
  EXPECT_EQ(long_castle.castling, "");
  EXPECT_TRUE(chess_fen(long_castle).find(" w - - 5 1") != std::string::npos) << chess_fen(long_castle);
}

TEST(ChessMakeMove, CapturingACornerRookTakesItsRight) {
  const ChessPosition p = fen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  // The rook leaving h1 drops K and the capture on h8 drops k, leaving "Qq". A move from a1 drops
  // only Q, and a king move drops both white rights.
  EXPECT_EQ(chess_play_uci(p, "h1h8")->castling, "Qq");  // both rooks gone from their corners
  EXPECT_EQ(chess_play_uci(p, "a1a2")->castling, "Kkq");
  EXPECT_EQ(chess_play_uci(p, "e1e2")->castling, "kq");
}

// ---------------------------------------------------------------------------------------------
// En passant and the repetition key.

TEST(PositionKey, EnPassantSquareOnlyWhenACaptureIsLegal) {
  const ChessPosition e4 = *chess_play_uci(chess_start_position(), "e2e4");
  // The double step stores e3 = 2 × 8 + 4 = 20 and FEN prints it. The key writes -1 because no
  // black pawn stands beside e4 to use it.
  EXPECT_EQ(e4.en_passant, 20);
  EXPECT_TRUE(chess_fen(e4).ends_with(" b KQkq e3 0 1")) << chess_fen(e4);
  EXPECT_TRUE(position_key(e4).ends_with("bKQkq:-1"));

  // 1. e4 a6 2. e5 d5: the white pawn beside d5 can take on d6.
  ChessPosition p = chess_start_position();
  for (const char* uci : {"e2e4", "a7a6", "e4e5", "d7d5"}) p = *chess_play_uci(p, uci);
  // d6 = 5 × 8 + 3 = 43 appears in the key because the pawn on e5 can take there. After the
  // capture the passed pawn on d5 (35) is removed.
  EXPECT_EQ(p.en_passant, 43);
  EXPECT_TRUE(position_key(p).ends_with("wKQkq:43")) << position_key(p);
  const ChessPosition taken = *chess_play_uci(p, "e5d6");
  EXPECT_EQ(taken.board[35], ' ');  // the pawn that passed is gone
  EXPECT_EQ(taken.board[43], 'P');

  // A pawn beside the square that may not take, because the capture uncovers its king.
  ChessPosition pinned = *chess_play_uci(fen("7k/2p5/8/KP5r/8/8/8/8 b - - 0 1"), "c7c5");
  EXPECT_EQ(pinned.en_passant, 42);
  EXPECT_FALSE(has_move(pinned, "b5c6"));
  EXPECT_TRUE(position_key(pinned).ends_with("w:-1")) << position_key(pinned);
  EXPECT_TRUE(chess_fen(pinned).find(" w - c6 0 1") != std::string::npos);
}

TEST(PositionKey, EnPassantNeedsTheOpposingPawnBeside) {
  // The stored square is honoured only for a pawn that stands beside it on the capture file.
  ChessPosition p = fen("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1");
  EXPECT_TRUE(has_move(p, "e5d6"));
  // Square 35 is d5; with a knight there, the stored d6 gives no capture.
  p.board[35] = 'n';  // a knight, not a pawn, beside the square
  EXPECT_FALSE(has_move(p, "e5d6"));
}

// ---------------------------------------------------------------------------------------------
// Outcomes.

struct OutcomeCase {
  std::string name;
  std::string fen;
  // How often the position has occurred, passed to chess_outcome together with the position.
  int repetitions;
  std::optional<std::string> outcome;
};

class ChessOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ChessOutcome, DecidesAutomaticEnds) {
  EXPECT_EQ(chess_outcome(fen(GetParam().fen), GetParam().repetitions), GetParam().outcome);
}

// The clock cases show the 75-move rule firing at half-move clock 150 but not at 149, being named
// ahead of fivefold repetition when both hold, and giving way to checkmate. Four repetitions alone
// end nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ChessOutcome,
    testing::Values(
        OutcomeCase{"fools_mate", "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 1", 1,
                    "Black wins by checkmate"},
        OutcomeCase{"scholars_mate", "r1bqkb1r/pppp1Qpp/2n2n2/4p3/2B1P3/8/PPPP1PPP/RNB1K1NR b KQkq - 0 1", 1,
                    "White wins by checkmate"},
        OutcomeCase{"back_rank", "6k1/5ppp/8/8/8/8/8/R5K1 b - - 0 1", 1, std::nullopt},
        OutcomeCase{"back_rank_mate", "R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1", 1, "White wins by checkmate"},
        OutcomeCase{"stalemate", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 1, "Draw · stalemate"},
        OutcomeCase{"check_is_not_mate", "6k1/8/5K2/8/8/8/8/6R1 b - - 0 1", 1, std::nullopt},
        OutcomeCase{"kings_only", "8/8/4k3/8/8/3K4/8/8 w - - 0 1", 1, "Draw · insufficient material"},
        OutcomeCase{"one_bishop", "8/8/4k3/8/8/3K4/5B2/8 w - - 0 1", 1, "Draw · insufficient material"},
        OutcomeCase{"one_black_knight", "8/8/4k3/3n4/8/3K4/8/8 w - - 0 1", 1, "Draw · insufficient material"},
        OutcomeCase{"bishops_both_light", "8/8/4k3/3b4/8/3K4/8/7B w - - 0 1", 1, "Draw · insufficient material"},
        OutcomeCase{"bishops_opposite_colours", "8/8/4k3/2b5/8/3K4/8/7B w - - 0 1", 1, std::nullopt},
        OutcomeCase{"three_bishops_same_colour", "8/8/4k3/3b4/8/3K4/B7/7B w - - 0 1", 1,
                    "Draw · insufficient material"},
        OutcomeCase{"two_knights", "8/8/4k3/8/8/3K4/8/5NN1 w - - 0 1", 1, std::nullopt},
        OutcomeCase{"knight_and_bishop", "8/8/4k3/8/8/3K4/8/5NB1 w - - 0 1", 1, std::nullopt},
        OutcomeCase{"one_pawn", "8/8/4k3/8/8/3K4/4P3/8 w - - 0 1", 1, std::nullopt},
        OutcomeCase{"one_rook", "8/8/4k3/8/8/3K4/8/7R w - - 0 1", 1, std::nullopt},
        OutcomeCase{"clock_149", "8/8/4k3/8/8/3K4/8/7R w - - 149 1", 1, std::nullopt},
        OutcomeCase{"clock_150", "8/8/4k3/8/8/3K4/8/7R w - - 150 1", 1, "Draw · 75-move rule"},
        OutcomeCase{"clock_150_and_fivefold", "8/8/4k3/8/8/3K4/8/7R w - - 150 1", 5, "Draw · 75-move rule"},
        OutcomeCase{"fourfold", "8/8/4k3/8/8/3K4/8/7R w - - 10 1", 4, std::nullopt},
        OutcomeCase{"fivefold", "8/8/4k3/8/8/3K4/8/7R w - - 10 1", 5, "Draw · fivefold repetition"},
        OutcomeCase{"mate_beats_clock", "R5k1/5ppp/8/8/8/8/8/6K1 b - - 150 1", 5, "White wins by checkmate"}),
    [](const auto& info) { return info.param.name; });

// Only the side to move counts: with white to move, the same board reports no check even though
// the rook attacks the black king.
TEST(ChessInCheck, SeesTheKingOfTheSideToMove) {
  EXPECT_TRUE(chess_in_check(fen("6k1/8/5K2/8/8/8/8/6R1 b - - 0 1")));
  EXPECT_FALSE(chess_in_check(fen("6k1/8/5K2/8/8/8/8/6R1 w - - 0 1")));
  EXPECT_FALSE(chess_in_check(chess_start_position()));
}

// The last argument picks the attacking side. true asks about white, as with the white knight on
// c3, and false asks about black, as with the black pawn on d5.
TEST(SquareAttacked, EachPieceKind) {
  const ChessPosition p = fen("4k3/8/8/3p4/8/2N5/8/R3K3 w - - 0 1");
  EXPECT_TRUE(square_attacked(p, 35, true));    // d5 by the knight on c3
  EXPECT_TRUE(square_attacked(p, 28, false));   // e4 by the pawn on d5
  EXPECT_FALSE(square_attacked(p, 27, false));  // d4: pawns take diagonally only
  EXPECT_TRUE(square_attacked(p, 56, true));    // a8 by the rook along the file
  EXPECT_FALSE(square_attacked(p, 7, true));    // h1: the king on e1 blocks the rook
  EXPECT_TRUE(square_attacked(p, 5, true));     // f1 by the king
}

// ---------------------------------------------------------------------------------------------
// Replays and repetitions.

std::vector<std::string> knight_dance(int times) {
  // Each pass of the four knight moves returns to the start position with white to move, with no
  // capture or pawn move.
  std::vector<std::string> moves;
  for (int i = 0; i < times; ++i) {
    for (const char* uci : {"g1f3", "g8f6", "f3g1", "f6g8"}) moves.emplace_back(uci);
  }
  return moves;
}

TEST(ChessReplayCounted, CountsRepetitionsOfTheFinalPosition) {
  struct Row {
    int dances;
    int repetitions;
    std::optional<std::string> outcome;
  };
  // After n dances the start position has occurred n + 1 times, counting the first, and the clock
  // is 4 × n. Five occurrences, reached after four dances, give the fivefold draw.
  for (const Row& row : {Row{1, 2, std::nullopt}, Row{2, 3, std::nullopt}, Row{3, 4, std::nullopt},
                         Row{4, 5, "Draw · fivefold repetition"}}) {
    auto counted = chess_replay_counted(knight_dance(row.dances));
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(position_key(counted->position), position_key(chess_start_position())) << row.dances;
    EXPECT_EQ(counted->position.halfmove_clock, 4 * row.dances);
    EXPECT_EQ(counted->repetitions, row.repetitions) << row.dances;
    EXPECT_EQ(chess_outcome(counted->position, counted->repetitions), row.outcome) << row.dances;
  }
  auto half = knight_dance(2);
  // Dropping the last move leaves the position after f3g1, which occurred once in each dance.
  half.pop_back();  // the position after f3g1 occurred twice
  EXPECT_EQ(chess_replay_counted(half)->repetitions, 2);
}

TEST(ChessReplayCounted, KeyIgnoresAnEnPassantSquareNoPawnCanUse) {
  // After 1. e4 and knight moves the position after e4 recurs with no en passant square stored;
  // the key treats both alike because no black pawn could take on e3.
  std::vector<std::string> moves{"e2e4", "g8f6", "g1f3", "f6g8", "f3g1"};
  // The final position, black to move after f3g1, has the same board as after e2e4. It counts as a
  // second occurrence because the key drops the unusable e3.
  auto counted = chess_replay_counted(moves);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->position.en_passant, -1);
  EXPECT_EQ(counted->repetitions, 2);
}

TEST(ChessReplayCounted, CastlingRightsSeparateOtherwiseEqualBoards) {
  // The king walks out and back: the board repeats, but the rights are gone.
  std::vector<std::string> moves{"e2e4", "e7e5", "e1e2", "e8e7", "e2e1", "e7e8"};
  // The final board, with white to move, matches the one after e7e5. Both kings moved and lost
  // their rights, so it counts only once.
  auto counted = chess_replay_counted(moves);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->position.castling, "");
  EXPECT_EQ(counted->repetitions, 1);
}

TEST(ChessReplay, LenientStopsStrictRefuses) {
  // e7e4 is illegal, so lenient replay keeps the position after e2e4, counted replay gives
  // nothing, and the trace reports one move played. A move with bad syntax stops the trace the
  // same way.
  const std::vector<std::string> moves{"e2e4", "e7e4", "d2d4"};
  EXPECT_EQ(chess_replay(moves), *chess_play_uci(chess_start_position(), "e2e4"));
  EXPECT_FALSE(chess_replay_counted(moves).has_value());
  const ChessReplay traced = chess_replay_traced(moves);
  EXPECT_EQ(traced.played, 1u);
  EXPECT_EQ(chess_replay_traced(std::vector<std::string>{"e2e4", "E7E5"}).played, 1u);
}

TEST(ChessReplayTraced, ListsCapturesInOrderIncludingEnPassant) {
  // 1. e4 d5 2. exd5 c5 3. dxc6 (en passant) bxc6
  const std::vector<std::string> moves{"e2e4", "d7d5", "e4d5", "c7c5", "d5c6", "b7c6"};
  const ChessReplay traced = chess_replay_traced(moves);
  EXPECT_EQ(traced.played, moves.size());
  // Captured pieces are listed in board case and in move order: exd5 and the en passant dxc6 take
  // black pawns, and bxc6 takes a white pawn.
  EXPECT_EQ(traced.captured, "ppP");
}

}  // namespace
}  // namespace korvane::games
