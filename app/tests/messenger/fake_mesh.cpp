/*
 * Routes requests between nodes joined to one in-process mesh. Each node's FakePort hands its
 * requests to route. route picks delivery and answer from the script for the (from, to) pair, the
 * optional loss hook and whether the destination joined. It records every request and puts a
 * Delivered event on the destination's channel. Commands from a port are recorded per node, and a
 * SetCard is also kept as that node's last card. All shared maps sit behind one mutex, and join
 * needs the mesh to be owned by a shared_ptr because it calls shared_from_this.
 */
#include "fake_mesh.hpp"

namespace korvane::app::testing_support {

namespace {

// Holds a shared_ptr to the mesh, so the mesh outlives every port handed out.
class FakePort final : public TransportPort {
 public:
  FakePort(std::shared_ptr<FakeMesh> mesh, std::uint64_t id) : mesh_(std::move(mesh)), id_(id) {}
  asio::awaitable<bool> request(Bytes payload, std::uint64_t destination, bool flood) override {
    co_return mesh_->route(id_, std::move(payload), destination, flood);
  }
  void command(ble::BleCommand command) override { mesh_->record_command(id_, std::move(command)); }

 private:
  std::shared_ptr<FakeMesh> mesh_;
  std::uint64_t id_;
};

}  // namespace

// Joining an id again replaces its sender, so later events reach only the newest receiver.
FakeMesh::Node FakeMesh::join(std::uint64_t id) {
  auto [sender, receiver] = ble::make_channel<ble::BleEvent>(executor_);
  {
    std::lock_guard lock(mutex_);
    events_[id] = std::move(sender);
  }
  return Node{.port = std::make_shared<FakePort>(shared_from_this(), id), .events = std::move(receiver)};
}

void FakeMesh::script(std::uint64_t from, std::uint64_t to, PairScript script) {
  std::lock_guard lock(mutex_);
  scripts_[{from, to}] = script;
}

void FakeMesh::script_both(std::uint64_t a, std::uint64_t b, PairScript script) {
  this->script(a, b, script);
  this->script(b, a, script);
}

void FakeMesh::set_loss(std::function<bool(std::uint64_t, std::uint64_t, ByteView)> lose) {
  std::lock_guard lock(mutex_);
  lose_ = std::move(lose);
}

void FakeMesh::push(std::uint64_t to, ble::BleEvent event) {
  std::lock_guard lock(mutex_);
  auto found = events_.find(to);
  if (found != events_.end()) found->second.send(std::move(event));
}

std::vector<MeshRequest> FakeMesh::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ble::BleCommand> FakeMesh::take_commands(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Empties the node's list, so each command is handed out once; an id with no commands gives an
  // empty list.
  return std::exchange(commands_[id], {});
}

std::optional<ble::SetCard> FakeMesh::last_card(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto found = cards_.find(id);
  if (found == cards_.end()) return std::nullopt;
  return ble::SetCard{.card = found->second.card, .version = found->second.version, .ghost = found->second.ghost};
}

bool FakeMesh::route(std::uint64_t from, Bytes payload, std::uint64_t to, bool flood) {
  std::lock_guard lock(mutex_);
  PairScript script;
  // A pair with no script gets the default: routed, one hop.
  if (auto found = scripts_.find({from, to}); found != scripts_.end()) script = found->second;
  bool deliver = false;
  bool answer = false;
  switch (script.route) {
    case Route::kRouted:
      deliver = answer = true;
      break;
    case Route::kFlooded:
      deliver = flood;
      break;
    case Route::kUnreachable:
      break;
    case Route::kDropped:
      answer = true;
      break;
  }
  // The hook runs with the mutex held, so it must not call back into the mesh. It is asked only
  // when delivery was planned and never changes the answer: a lost routed request still answers
  // true.
  if (deliver && lose_ && lose_(from, to, payload)) deliver = false;
  auto destination = events_.find(to);
  // A destination that never joined gets nothing, but the answer still follows the script.
  if (destination == events_.end()) deliver = false;
  // The payload is copied into the record before it is moved into the event.
  requests_.push_back(
      MeshRequest{.from = from, .to = to, .payload = payload, .flood = flood, .answer = answer, .delivered = deliver});
  if (deliver) {
    destination->second.send(ble::Delivered{.payload = std::move(payload), .source = from, .hops = script.hops});
  }
  return answer;
}

void FakeMesh::record_command(std::uint64_t from, ble::BleCommand command) {
  std::lock_guard lock(mutex_);
  if (auto* card = std::get_if<ble::SetCard>(&command)) {
    cards_[from] = ble::SetCard{.card = card->card, .version = card->version, .ghost = card->ghost};
  }
  commands_[from].push_back(std::move(command));
}

}  // namespace korvane::app::testing_support
