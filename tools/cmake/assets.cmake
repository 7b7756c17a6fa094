# The page's image sets: an inventory test over the generated files in web/assets/ and the
# emoji tables in tools/assets/sets.json. The generator itself (tools/assets/) is a Node tool
# run by hand; the build never needs it.
pkg_check_modules(KOR_ASSETS_WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)

kor_test(assets_inventory_test
  SOURCES ${PROJECT_SOURCE_DIR}/tools/assets/tests/assets_inventory_test.cpp
  DEPS korvane_base PkgConfig::KOR_ASSETS_WEBP
  DEFINES KOR_WEB_DIR="${PROJECT_SOURCE_DIR}/web" KOR_ASSET_SETS="${PROJECT_SOURCE_DIR}/tools/assets/sets.json")
