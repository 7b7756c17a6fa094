/*
 * Tests the simulated radio world: advertisement and central-file JSON decoding and encoding, the
 * folder of published adverts, and the RSSI model used to decide range. Decoders return a result
 * that is truthy on success and otherwise exposes `error()` with a `code` and a `detail`. Folder
 * tests build a throwaway world with `TempWorld`, call `make_world` first, then publish, read and
 * withdraw files on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "korvane/ble/sim/world.hpp"
#include "sim_test_support.hpp"

namespace korvane::ble::sim {
namespace {

// Its six service-data bytes are the same bytes the document example below expects from its base64
// text, so both tests describe one advert.
Advert sample_advert() {
  return Advert{.uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                .socket = "sockets/1b4e28ba-2fa1-11d2-883f-0016d3cca427.sock",
                .position = Position{.x = 12.5, .y = -3.0},
                .tx_power = -45,
                .services = {"6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e"},
                .service_data = {{"6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e", Bytes{2, 0, 0, 0, 0, 1}}},
                .name = "A"};
}

TEST(SimAdvert, DocumentExampleDecodes) {
  // The uuid and service uuid are given partly in upper case, and the checks below expect them
  // lower-cased, so decoding normalises case.
  auto advert = decode_advert(R"({"uuid": "1B4E28BA-2fa1-11d2-883f-0016d3cca427",
      "socket": "sockets/1b4e28ba-2fa1-11d2-883f-0016d3cca427.sock",
      "x": 12.5, "y": -3.0, "tx_power": -45,
      "services": ["6F1B1001-9c3a-4d4e-b1b1-6b6f7276616e"],
      "service_data": {"6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e": "AgAAAAAB"}})");
  ASSERT_TRUE(advert) << advert.error().detail;
  EXPECT_EQ(advert->uuid, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(advert->services, std::vector<std::string>{"6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e"});
  ASSERT_EQ(advert->service_data.size(), 1u);
  EXPECT_EQ(advert->service_data[0].second, (Bytes{2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(advert->position.x, 12.5);
  EXPECT_EQ(advert->tx_power, -45);
}

TEST(SimAdvert, RoundTripsAndMayLackServices) {
  const Advert advert = sample_advert();
  auto back = decode_advert(encode_advert(advert));
  ASSERT_TRUE(back);
  // Comparing the re-encoded text checks the round trip without needing equality on `Advert`:
  // decoding then encoding must reproduce the same string.
  EXPECT_EQ(encode_advert(*back), encode_advert(advert));

  // `services` and `service_data` are optional and come back empty when absent.
  auto bare = decode_advert(R"({"uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","socket":"s.sock","x":0,"y":0,
                                "tx_power":-40})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->services.empty());
  EXPECT_TRUE(bare->service_data.empty());
}

TEST(SimAdvert, RefusesWhatCannotBeTrusted) {
  // In order, each row has: a malformed uuid; a socket path climbing out with `..`; an absolute
  // socket path; a nested `..` that still escapes; `x` as a string; no `tx_power`; base64 with a
  // trailing newline; base64 whose padded length, nine, is not a multiple of four; `services` as a
  // string instead of an array; and a top-level array instead of an object.
  const char* rows[] = {
      R"({"uuid":"not-a-uuid","socket":"s.sock","x":0,"y":0,"tx_power":-40})",
      R"({"uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","socket":"../escape.sock","x":0,"y":0,"tx_power":-40})",
      R"({"uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","socket":"/tmp/abs.sock","x":0,"y":0,"tx_power":-40})",
      R"({"uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","socket":"a/../../b","x":0,"y":0,"tx_power":-40})",
      R"({"uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","socket":"s.sock","x":"0","y":0,"tx_power":-40})",
      R"({"uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","socket":"s.sock","x":0,"y":0})",
      R"({"uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","socket":"s.sock","x":0,"y":0,"tx_power":-40,
          "service_data":{"6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e":"AgAAAAAB\n"}})",
      R"({"uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","socket":"s.sock","x":0,"y":0,"tx_power":-40,
          "service_data":{"6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e":"AgAAAAAC="}})",
      R"({"uuid":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","socket":"s.sock","x":0,"y":0,"tx_power":-40,
          "services":"6f1b1001-9c3a-4d4e-b1b1-6b6f7276616e"})",
      R"([1,2])",
  };
  for (const char* row : rows) EXPECT_FALSE(decode_advert(row)) << row;
}

TEST(SimCentralFile, DefaultsAndStates) {
  // An empty object is accepted and takes the defaults: adapter on, scan ok.
  auto empty = decode_central_file("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->adapter, AdapterMode::kOn);
  EXPECT_EQ(empty->scan, ScanMode::kOk);

  auto full = decode_central_file(R"({"x": 3, "y": -4.5, "adapter": "absent", "scan": "refused"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->position.x, 3);
  EXPECT_EQ(full->position.y, -4.5);
  EXPECT_EQ(full->adapter, AdapterMode::kAbsent);
  EXPECT_EQ(full->scan, ScanMode::kRefused);
  auto back = decode_central_file(encode_central_file(*full));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->adapter, AdapterMode::kAbsent);

  // An unknown adapter word, `x` without `y`, and truncated JSON are all refused.
  EXPECT_FALSE(decode_central_file(R"({"adapter":"maybe"})"));
  EXPECT_FALSE(decode_central_file(R"({"x":1})"));
  EXPECT_FALSE(decode_central_file(R"({"x":1,"y":)"));
}

TEST(SimWorldFiles, AdvertsAreListedAndBadFilesSkipped) {
  TempWorld world;
  ASSERT_TRUE(make_world(world.path));
  const Advert advert = sample_advert();
  ASSERT_TRUE(publish_advert(world.path, advert));
  {
    // Neither extra file may show up in the listing: one is not JSON, the other names a uuid
    // different from its file name.
    std::ofstream(adverts_dir(world.path) / "garbage.json") << "{not json";
    // A file whose name disagrees with its uuid member is not an advertisement of that uuid.
    Advert other = advert;
    other.uuid = "00000000-0000-0000-0000-000000000001";
    std::ofstream(adverts_dir(world.path) / "00000000-0000-0000-0000-000000000002.json") << encode_advert(other);
  }
  auto adverts = read_adverts(world.path);
  ASSERT_EQ(adverts.size(), 1u);
  EXPECT_EQ(adverts[0].advert.uuid, advert.uuid);
  // `text` is the exact file content, so it must match what `publish_advert` wrote.
  EXPECT_EQ(adverts[0].text, encode_advert(advert));

  withdraw_advert(world.path, advert.uuid);
  EXPECT_TRUE(read_adverts(world.path).empty());
}

TEST(SimWorldFiles, CentralFileMissingMalformedAndPresent) {
  TempWorld world;
  ASSERT_TRUE(make_world(world.path));
  // A missing file is a success holding an empty optional, while a malformed file is an error with
  // `kMalformed`.
  auto missing = read_central_file(world.path, "desk");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  std::ofstream(central_path(world.path, "desk")) << R"({"adapter":)";
  auto broken = read_central_file(world.path, "desk");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, Errc::kMalformed);

  ASSERT_TRUE(publish_central_file(world.path, "desk", CentralFile{.adapter = AdapterMode::kOff}));
  auto present = read_central_file(world.path, "desk");
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ((*present)->adapter, AdapterMode::kOff);
}

TEST(SimRssi, Formula) {
  struct Row {
    int tx_power;
    double distance;
    double u;
    int rssi;
  };
  // The rows fit rssi = tx_power - 20·log10(max(distance, 0.1)) + u, rounded half away from zero.
  // For example, -45 at 10 m gives -65; at 0.05 m the distance clamps to 0.1 and gives -25; u =
  // 0.5 gives -64.5, which rounds to -65.
  const Row rows[] = {
      {-45, 1, 0, -45},      {-45, 10, 0, -65},
      {-45, 100, 0, -85},    {-45, 0, 0, -25},  // closer than 0.1 m counts as 0.1 m
      {-45, 0.05, 0, -25},   {-45, 10, 2, -63},
      {-45, 10, -2, -67},    {-45, 10, 0.5, -65},  // half-way rounds away from zero
      {-45, 10, -0.49, -65},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(rssi_at_distance(row.tx_power, row.distance, row.u), row.rssi)
        << row.tx_power << " " << row.distance << " " << row.u;
  }
}

TEST(SimRssi, RangeEndsBelowMinus100) {
  Advert advert = sample_advert();
  advert.position = Position{.x = 0, .y = 0};
  advert.tx_power = -40;
  // At 1000 m, -40 - 60 = -100 is still in range. With u = -0.6 the value is -100.6, which rounds
  // to -101, so it is out of range and nullopt. At (3,4) the distance is 5, giving -40 - 13.98,
  // which rounds to -54.
  EXPECT_EQ(rssi_in_range(advert, Position{.x = 1000, .y = 0}, 0), -100);
  EXPECT_EQ(rssi_in_range(advert, Position{.x = 600, .y = 800}, 0), -100);  // distance 1000 in 2D
  EXPECT_EQ(rssi_in_range(advert, Position{.x = 1000, .y = 0}, -0.6), std::nullopt);
  EXPECT_EQ(rssi_in_range(advert, Position{.x = 3, .y = 4}, 0), -54);
}

}  // namespace
}  // namespace korvane::ble::sim
