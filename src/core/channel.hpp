#pragma once

// Channels between threads and tasks. Every receiver can be used from a plain thread (`recv`,
// `recv_for`, `try_recv`) and from a coroutine (`co_await rx.async_recv()`, `async_recv_for`); a
// receiver is used by one waiter at a time and must outlive its waits. A value is only ever taken
// under the channel's lock after a wake-up, so a time-out or a cancelled coroutine never loses one.
// Do not race two receivers' async_recv with `||`: both may take a value and one would be dropped.
//
//   unbounded_channel<T>()   many senders, one receiver; send hands the value back once the receiver is gone
//   newest_channel<T>()      one slot: a new value replaces an unread one (captured frames)
//   broadcast_channel<T>(n)  every subscribed receiver sees every later value; a receiver more than n
//                            behind is told how many it missed
//   oneshot_channel<T>()     one value; the receiver learns when the sender went away without sending
//
// `recv_either(first, second)` blocks a thread on an unbounded and a newest-wins receiver at once and
// always takes from the first when both hold something (messages before frames); it may be given a
// deadline.
//
// Senders of the first three are copyable (a copy is a clone); the channel is closed for its receiver(s)
// once the last sender is gone and what was queued has been read.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/panic.hpp"
#include "core/runtime_wait.hpp"

namespace tessaly::core {

struct RecvError {
  enum class Kind : std::uint8_t {
    Closed,    // every sender is gone and nothing is left
    Empty,     // try_recv only: nothing yet
    TimedOut,  // recv_for / async_recv_for only
    Lagged,    // broadcast only: `missed` values were overwritten before this receiver read them
  };

  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;

  static RecvError closed() { return {Kind::Closed, 0}; }
  static RecvError empty() { return {Kind::Empty, 0}; }
  static RecvError timed_out() { return {Kind::TimedOut, 0}; }
  static RecvError lagged(std::uint64_t missed) { return {Kind::Lagged, missed}; }

  std::string text() const {
    switch (kind) {
      case Kind::Closed:
        return "receiving on a closed channel";
      case Kind::Empty:
        return "receiving on an empty channel";
      case Kind::TimedOut:
        return "timed out waiting on channel";
      case Kind::Lagged:
        return fmt::format("channel lagged by {}", missed);
    }
    return "receiving on a closed channel";
  }

  // The central error for a receive that the caller cannot go on without.
  Error to_error() const { return Error::channel_recv(GeneralError(text())); }

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
using RecvResult = Result<T, RecvError>;

template <class T>
class Receiver;
template <class T>
class NewestReceiver;
template <class T>
class BroadcastReceiver;
template <class T>
class OneshotReceiver;

namespace detail {

// Moved-from ends have no state; using one is a programming error.
template <class State>
State& require(const std::shared_ptr<State>& state) {
  if (!state) TESSALY_PANIC("use of a moved-from channel end");
  return *state;
}

struct SelectAccess;

// Makes a channel's state and its two ends; the ends' constructors are open to it alone.
struct ChannelEnds {
  template <class Tx, class Rx, class State>
  static std::pair<Tx, Rx> open() {
    auto state = std::make_shared<State>();
    return {Tx(state), Rx(state)};
  }
};

// The receive operations every receiver offers; `Derived::poll_locked()` (called with the state's lock
// held) returns the next result, or nothing while the receiver has to wait.
template <class Derived, class T>
class ReceiveOps {
 public:
  RecvResult<T> recv() { return blocking(std::nullopt); }

  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return blocking(deadline_after(timeout));
  }

  RecvResult<T> try_recv() {
    auto& self = static_cast<Derived&>(*this);
    std::lock_guard lock(require(self.state_).mutex);
    if (auto result = self.poll_locked()) return std::move(*result);
    return std::unexpected(RecvError::empty());
  }

  boost::asio::awaitable<RecvResult<T>> async_recv() { return async(std::nullopt); }

  template <class Rep, class Period>
  boost::asio::awaitable<RecvResult<T>> async_recv_for(std::chrono::duration<Rep, Period> timeout) {
    return async(deadline_after(timeout));
  }

 private:
  RecvResult<T> blocking(Deadline deadline) {
    auto& self = static_cast<Derived&>(*this);
    auto poll = [&self] { return self.poll_locked(); };
    return wait_blocking(require(self.state_), poll, deadline, RecvResult<T>(std::unexpected(RecvError::timed_out())));
  }

  boost::asio::awaitable<RecvResult<T>> async(Deadline deadline) {
    auto& self = static_cast<Derived&>(*this);
    require(self.state_);
    auto poll = [&self] { return self.poll_locked(); };
    return wait_async(std::shared_ptr<SharedWaitState>(self.state_), std::move(poll), deadline,
                      RecvResult<T>(std::unexpected(RecvError::timed_out())));
  }
};

// Counts the senders of a state that has `senders`; the last one going wakes the receivers so that
// they can see the channel closed.
template <class State>
class SenderRef {
 public:
  explicit SenderRef(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SenderRef(const SenderRef& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SenderRef(SenderRef&& other) noexcept = default;
  SenderRef& operator=(SenderRef other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderRef() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.notify_all();
  }

  State& state() const { return require(state_); }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
struct BroadcastState : SharedWaitState {
  struct Item {
    T value;
    std::size_t unread;  // receivers subscribed when it was sent that have not read it yet
  };
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}

  // Items with sequence numbers [head, head + items.size()); `head + items.size()` is the next to send.
  std::deque<Item> items;
  std::uint64_t head = 0;
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 1;

  std::uint64_t next_seq() const { return head + items.size(); }
  // Frees the items every receiver has read. Items are read in order, so they are at the front. Given
  // `freed`, their values are moved there to be destroyed once the lock is released.
  void drop_read_front(std::deque<Item>* freed = nullptr) {
    while (!items.empty() && items.front().unread == 0) {
      if (freed) freed->push_back(std::move(items.front()));
      items.pop_front();
      ++head;
    }
  }
};

// How an unbounded channel keeps its values: every one, oldest first.
template <class T>
struct QueueStore {
  std::deque<T> values;

  bool empty() const { return values.empty(); }
  T& front() { return values.front(); }
  void pop() { values.pop_front(); }
  void swap(QueueStore& other) { values.swap(other.values); }
};

// How a newest-wins or one-shot channel keeps its value: one slot.
template <class T>
struct SlotStore {
  std::optional<T> value;

  bool empty() const { return !value; }
  T& front() { return *value; }
  void pop() { value.reset(); }
  void swap(SlotStore& other) { value.swap(other.value); }
};

// A channel with one receiver; `Store` says how values wait for it.
template <class Store>
struct StoreState : SharedWaitState {
  Store store;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

// The one receiver of a `StoreState`: takes the oldest stored value, and reads the channel as closed once
// the store is empty and no sender is left.
template <class T, class Store>
class StoreReceiver : public ReceiveOps<StoreReceiver<T, Store>, T> {
 public:
  StoreReceiver(StoreReceiver&&) noexcept = default;
  StoreReceiver& operator=(StoreReceiver&& other) noexcept {
    StoreReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  // Values still stored are dropped with the receiver, outside the lock; later sends hand theirs back.
  ~StoreReceiver() {
    if (!state_) return;
    Store dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->store);
  }

 private:
  explicit StoreReceiver(std::shared_ptr<StoreState<Store>> state) : state_(std::move(state)) {}

  friend class ReceiveOps<StoreReceiver<T, Store>, T>;
  friend struct SelectAccess;
  friend struct ChannelEnds;

  std::optional<RecvResult<T>> poll_locked() {
    auto& state = *state_;
    if (!state.store.empty()) {
      RecvResult<T> value(std::in_place, std::move(state.store.front()));
      state.store.pop();
      return value;
    }
    if (state.senders == 0) return RecvResult<T>(std::unexpected(RecvError::closed()));
    return std::nullopt;
  }

  std::shared_ptr<StoreState<Store>> state_;
};

// A copyable sender of a `StoreState`.
template <class T, class Store>
class StoreSender {
 public:
  bool is_closed() const {
    auto& state = ref_.state();
    std::lock_guard lock(state.mutex);
    return !state.receiver_alive;
  }

 protected:
  // Stores the value with `put(store, value)` and wakes the receiver; the value comes back when the
  // receiver is gone.
  template <class Put>
  std::expected<void, T> send_with(T value, Put put) const {
    auto& state = ref_.state();
    std::lock_guard lock(state.mutex);
    if (!state.receiver_alive) return std::unexpected(std::move(value));
    put(state.store, std::move(value));
    state.waiters.notify_all();
    return {};
  }

 private:
  friend struct ChannelEnds;
  explicit StoreSender(std::shared_ptr<StoreState<Store>> state) : ref_(std::move(state)) {}

  SenderRef<StoreState<Store>> ref_;
};

}  // namespace detail

// ---- Unbounded many-to-one --------------------------------------------------------------------------

template <class T>
class Sender : public detail::StoreSender<T, detail::QueueStore<T>> {
 public:
  // The value comes back when the receiver is gone.
  std::expected<void, T> send(T value) const {
    return this->send_with(std::move(value),
                           [](detail::QueueStore<T>& queue, T&& sent) { queue.values.push_back(std::move(sent)); });
  }

 private:
  using detail::StoreSender<T, detail::QueueStore<T>>::StoreSender;
};

template <class T>
class Receiver : public detail::StoreReceiver<T, detail::QueueStore<T>> {
  using detail::StoreReceiver<T, detail::QueueStore<T>>::StoreReceiver;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return detail::ChannelEnds::open<Sender<T>, Receiver<T>, detail::StoreState<detail::QueueStore<T>>>();
}

// ---- Newest wins --------------------------------------------------------------------------------------

template <class T>
class NewestSender : public detail::StoreSender<T, detail::SlotStore<T>> {
 public:
  // True when the value replaced one the receiver had not taken yet; the value comes back when the
  // receiver is gone.
  std::expected<bool, T> send(T value) const {
    std::optional<T> replaced;  // destroyed after the lock is released
    auto sent = this->send_with(std::move(value), [&replaced](detail::SlotStore<T>& slot, T&& newest) {
      replaced.swap(slot.value);
      slot.value.emplace(std::move(newest));
    });
    if (!sent) return std::unexpected(std::move(sent.error()));
    return replaced.has_value();
  }

 private:
  using detail::StoreSender<T, detail::SlotStore<T>>::StoreSender;
};

template <class T>
class NewestReceiver : public detail::StoreReceiver<T, detail::SlotStore<T>> {
  using detail::StoreReceiver<T, detail::SlotStore<T>>::StoreReceiver;
};

template <class T>
std::pair<NewestSender<T>, NewestReceiver<T>> newest_channel() {
  return detail::ChannelEnds::open<NewestSender<T>, NewestReceiver<T>, detail::StoreState<detail::SlotStore<T>>>();
}

// ---- Waiting on two receivers --------------------------------------------------------------------------

namespace detail {
struct SelectAccess {
  template <class R>
  static auto& state(R& receiver) {
    return require(receiver.state_);
  }
  template <class R>
  static auto poll(R& receiver) {
    return receiver.poll_locked();
  }
};
}  // namespace detail

// What `recv_either` took: index 0 holds the first receiver's result, index 1 the second's. A closed
// receiver answers with its closed error (the first one's is seen first).
template <class A, class B>
using EitherResult = std::variant<RecvResult<A>, RecvResult<B>>;

// Blocks until either receiver has a value or is closed, or the deadline has passed (none: no time-out;
// one already past: both are looked at once). A time-out answers with the first receiver's TimedOut
// error. The first receiver is looked at first on every turn, so a value waiting there is always taken
// before the second's. Values are only taken under their channel's lock, and only one per call, so
// nothing is lost. Both receivers are used by this one waiter for the call's duration.
template <class A, class B>
EitherResult<A, B> recv_either(Receiver<A>& first, NewestReceiver<B>& second, Deadline deadline = std::nullopt) {
  using Access = detail::SelectAccess;
  auto& a = Access::state(first);
  auto& b = Access::state(second);
  auto wake = std::make_shared<detail::ThreadWake>();
  {
    std::lock_guard lock(a.mutex);
    a.waiters.add_wake(wake);
  }
  {
    std::lock_guard lock(b.mutex);
    b.waiters.add_wake(wake);
  }
  auto look = [&]() -> std::optional<EitherResult<A, B>> {
    {
      std::lock_guard lock(a.mutex);
      if (auto r = Access::poll(first)) return EitherResult<A, B>(std::in_place_index<0>, std::move(*r));
    }
    std::lock_guard lock(b.mutex);
    if (auto r = Access::poll(second)) return EitherResult<A, B>(std::in_place_index<1>, std::move(*r));
    return std::nullopt;
  };
  auto result = [&]() -> EitherResult<A, B> {
    for (;;) {
      if (auto r = look()) return std::move(*r);
      // Registered before the first look, so a value sent since then has raised it.
      if (!wake->wait_until(deadline)) {
        if (auto r = look()) return std::move(*r);
        return EitherResult<A, B>(std::in_place_index<0>, std::unexpected(RecvError::timed_out()));
      }
    }
  }();
  {
    std::lock_guard lock(a.mutex);
    a.waiters.remove_wake(wake.get());
  }
  {
    std::lock_guard lock(b.mutex);
    b.waiters.remove_wake(wake.get());
  }
  return result;
}

// ---- Broadcast ----------------------------------------------------------------------------------------

template <class T>
class BroadcastSender {
 public:
  // The number of receivers the value was queued for; the value comes back when there is none.
  std::expected<std::size_t, T> send(T value) const {
    auto& state = ref_.state();
    std::optional<T> evicted;  // destroyed after the lock is released
    std::lock_guard lock(state.mutex);
    if (state.receivers == 0) return std::unexpected(std::move(value));
    state.items.push_back({std::move(value), state.receivers});
    if (state.items.size() > state.capacity) {
      evicted.emplace(std::move(state.items.front().value));
      state.items.pop_front();
      ++state.head;
    }
    state.waiters.notify_all();
    return state.receivers;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    auto& state = ref_.state();
    std::lock_guard lock(state.mutex);
    return state.receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : ref_(std::move(state)) {}
  detail::SenderRef<detail::BroadcastState<T>> ref_;
};

template <class T>
class BroadcastReceiver : public detail::ReceiveOps<BroadcastReceiver<T>, T> {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    BroadcastReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    next_ = other.next_;
    return *this;
  }
  // Gives up this receiver's claim on the values it has not read; those nobody else needs are freed.
  ~BroadcastReceiver() {
    if (!state_) return;
    std::deque<typename detail::BroadcastState<T>::Item> freed;
    std::lock_guard lock(state_->mutex);
    auto& state = *state_;
    --state.receivers;
    for (std::uint64_t seq = std::max(next_, state.head); seq < state.next_seq(); ++seq) {
      --state.items[seq - state.head].unread;
    }
    state.drop_read_front(&freed);
  }

 private:
  friend class detail::ReceiveOps<BroadcastReceiver<T>, T>;
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t capacity);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::optional<RecvResult<T>> poll_locked() {
    auto& state = *state_;
    if (next_ < state.head) {
      // Overwritten before we read them: report how many, then go on from the oldest kept.
      const std::uint64_t missed = state.head - next_;
      next_ = state.head;
      return RecvResult<T>(std::unexpected(RecvError::lagged(missed)));
    }
    if (next_ < state.next_seq()) {
      auto& item = state.items[next_ - state.head];
      RecvResult<T> value(std::in_place, item.value);
      --item.unread;
      ++next_;
      state.drop_read_front();
      return value;
    }
    if (state.senders == 0) return RecvResult<T>(std::unexpected(RecvError::closed()));
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // sequence number of the next value to read
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  auto& state = ref_.state();
  std::lock_guard lock(state.mutex);
  ++state.receivers;
  return BroadcastReceiver<T>(ref_.shared(), state.next_seq());
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) TESSALY_PANIC("a broadcast channel needs a capacity of at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

// ---- One-shot -----------------------------------------------------------------------------------------

// The one-shot state is a slot with at most one sender: `senders` drops to 0 when it sends or goes away.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  // Dropped without sending: the receiver sees the channel closed.
  ~OneshotSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->senders = 0;
    state_->waiters.notify_all();
  }

  // Consumes the sender. The value comes back when the receiver is gone.
  std::expected<void, T> send(T value) && {
    auto state = std::exchange(state_, nullptr);
    std::lock_guard lock(detail::require(state).mutex);
    state->senders = 0;
    if (!state->receiver_alive) return std::unexpected(std::move(value));
    state->store.value.emplace(std::move(value));
    state->waiters.notify_all();
    return {};
  }

  bool is_closed() const {
    auto& state = detail::require(state_);
    std::lock_guard lock(state.mutex);
    return !state.receiver_alive;
  }

 private:
  friend struct detail::ChannelEnds;
  explicit OneshotSender(std::shared_ptr<detail::StoreState<detail::SlotStore<T>>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StoreState<detail::SlotStore<T>>> state_;
};

// Once the value has been taken the channel reads as closed: its one sender is gone by then.
template <class T>
class OneshotReceiver : public detail::StoreReceiver<T, detail::SlotStore<T>> {
  using detail::StoreReceiver<T, detail::SlotStore<T>>::StoreReceiver;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  return detail::ChannelEnds::open<OneshotSender<T>, OneshotReceiver<T>, detail::StoreState<detail::SlotStore<T>>>();
}

}  // namespace tessaly::core
