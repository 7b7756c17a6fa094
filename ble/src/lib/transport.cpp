#include "korvane/ble/transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "korvane/core/random.hpp"
#include "task.hpp"

namespace korvane::ble {

namespace {

// The task owns its state: it lives in this coroutine's frame and goes when the task ends, which
// also drops the command receiver (later sends fail) and the event sender (the receiver finishes).
asio::awaitable<void> run_central_task(std::unique_ptr<detail::BleTaskState> state) {
  co_await detail::ble_task_poll(*state);
}

std::uint32_t random_seed() {
  Bytes bytes = os_random_bytes(4);
  ByteReader reader{bytes};
  return read_u32_be(reader).value_or(1);
}

}  // namespace

BleChannels start_ble(const asio::any_io_executor& executor, std::uint64_t own_id, std::shared_ptr<Central> central,
                      std::shared_ptr<Clock> clock) {
  auto [commands, command_receiver] = make_channel<BleCommand>(executor);
  auto [event_sender, events] = make_channel<BleEvent>(executor);

  auto state = std::make_unique<detail::BleTaskState>();
  state->router = core::new_router_state(own_id);
  state->start = clock->now();
  state->events = std::move(event_sender);
  state->commands = std::move(command_receiver);
  state->central = std::move(central);
  state->clock = std::move(clock);
  state->executor = executor;
  state->select_random.seed(random_seed());

  asio::co_spawn(asio::make_strand(executor), run_central_task(std::move(state)), [](std::exception_ptr error) {
    if (error) detail::ble_log()->error("the transport task ended by an exception");
  });
  return BleChannels{.commands = std::move(commands), .events = std::move(events)};
}

asio::awaitable<bool> ble_request(CommandSender commands, Bytes payload, std::uint64_t destination, bool flood) {
  // (g++ 12 mishandles a structured binding whose initialiser holds a co_await)
  auto executor = co_await asio::this_coro::executor;
  auto [reply, answer] = make_one_shot<bool>(executor);
  const bool queued = commands.send(
      Send{.payload = std::move(payload), .destination = destination, .flood = flood, .reply = std::move(reply)});
  if (!queued) co_return false;
  // A reply dropped unanswered (the task ended first) reads as false.
  auto value = co_await answer.receive();
  co_return value.value_or(false);
}

void complete_reply(OneShotSender<bool> reply, bool value) { reply.send(value); }

void push_event(const Sender<BleEvent>& events, BleEvent event) { events.send(std::move(event)); }

}  // namespace korvane::ble
