// A credential store kept in memory, shared by every entry opened on it, and a whole-file write:
// what the setup and wipe suites hand the identity and put on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/app/identity/keys.hpp"

namespace korvane::app::testing_support {

struct FakeStore {
  std::optional<std::string> secret{};
  bool fail_open = false;
  bool fail_delete = false;
  bool fail_write = false;
  int opened = 0;
};

class FakeEntry final : public CredentialEntry {
 public:
  explicit FakeEntry(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}
  Result<std::string> read_secret() override {
    if (!store_->secret) return fail(Errc::kNotFound, "no entry");
    return *store_->secret;
  }
  Result<void> unlock() override { return {}; }
  Result<void> write_secret(std::string_view text) override {
    if (store_->fail_write) return fail(Errc::kIo, "refused");
    store_->secret = std::string(text);
    return {};
  }
  Result<void> delete_secret() override {
    if (store_->fail_delete) return fail(Errc::kIo, "refused");
    store_->secret.reset();
    return {};
  }

 private:
  std::shared_ptr<FakeStore> store_;
};

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace korvane::app::testing_support
