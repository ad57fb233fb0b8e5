// A multi-producer channel with close semantics: bounded (capacity > 0) or unbounded (0).
// The channel closes for the receiver once every sender is gone and the queue is empty; a send
// fails once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vornale::execution {

template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::size_t capacity_;
};

template <class T>
class Sender {
public:
    static constexpr std::size_t kMostHeld = 256;
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)), held_(std::move(o.held_)), holding_(std::exchange(o.holding_, false)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        std::swap(held_, o.held_);
        std::swap(holding_, o.holding_);
        return *this;
    }
    ~Sender() { reset(); }

    void reset() {
        if (!s_) return;
        release();
        {
            std::lock_guard lock(s_->mutex);
            --s_->senders;
        }
        s_->not_empty.notify_all();
        s_.reset();
    }

    // Blocks while a bounded channel is full; false when the receiver is gone. While held, the
    // value waits in this sender until `release`.
    bool send(T value) {
        if (!s_) return false;
        if (holding_) {
            held_.push_back(std::move(value));
            // A long run of values is not held back from the receiver for long either.
            return held_.size() < kMostHeld || send_all(held_);
        }
        std::unique_lock lock(s_->mutex);
        s_->not_full.wait(lock, [&] { return !s_->receiver_alive || s_->capacity_ == 0 || s_->queue.size() < s_->capacity_; });
        if (!s_->receiver_alive) return false;
        s_->queue.push_back(std::move(value));
        lock.unlock();
        s_->not_empty.notify_one();
        return true;
    }

    // Sends every value of `values` at once (one wake of the receiver), emptying it; waits while
    // a bounded channel is full, then may fill it past its capacity. False when the receiver is gone.
    bool send_all(std::vector<T>& values) {
        if (!s_) return false;
        if (values.empty()) return true;
        std::unique_lock lock(s_->mutex);
        s_->not_full.wait(lock, [&] { return !s_->receiver_alive || s_->capacity_ == 0 || s_->queue.size() < s_->capacity_; });
        if (!s_->receiver_alive) return false;
        for (auto& value : values) s_->queue.push_back(std::move(value));
        values.clear();
        lock.unlock();
        s_->not_empty.notify_one();
        return true;
    }

    // From here on values wait in this sender, to go out together at `release`.
    void hold() { holding_ = true; }
    // Sends what was held and stops holding; false when the receiver is gone.
    bool release() {
        holding_ = false;
        return send_all(held_);
    }

private:
    std::shared_ptr<ChannelState<T>> s_;
    std::vector<T> held_;
    bool holding_ = false;
};

struct RecvTimeout {};
struct RecvClosed {};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        reset();
        s_ = std::move(o.s_);
        return *this;
    }
    ~Receiver() { reset(); }

    void reset() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            s_->queue.clear();
        }
        s_->not_full.notify_all();
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

    // The next value, or nothing once the channel is closed.
    std::optional<T> recv() {
        if (!s_) return std::nullopt;
        std::unique_lock lock(s_->mutex);
        s_->not_empty.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return take(lock);
    }

    // Waits at most until the deadline.
    std::variant<T, RecvTimeout, RecvClosed> recv_until(std::chrono::steady_clock::time_point deadline) {
        if (!s_) return RecvClosed{};
        std::unique_lock lock(s_->mutex);
        bool ready = s_->not_empty.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
        if (!ready) return RecvTimeout{};
        auto v = take(lock);
        if (!v) return RecvClosed{};
        return std::move(*v);
    }

    // The next value when one is queued now, without waiting.
    std::optional<T> try_recv() {
        if (!s_) return std::nullopt;
        std::unique_lock lock(s_->mutex);
        return take(lock);
    }

    // Moves every value queued now to the back of `out`, without waiting; how many came.
    std::size_t take_queued(std::deque<T>& out) {
        if (!s_) return 0;
        std::size_t count;
        {
            std::lock_guard lock(s_->mutex);
            count = s_->queue.size();
            for (auto& value : s_->queue) out.push_back(std::move(value));
            s_->queue.clear();
        }
        if (count > 0) s_->not_full.notify_all();
        return count;
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (s_->queue.empty()) return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        lock.unlock();
        s_->not_full.notify_one();
        return v;
    }

    std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vornale::execution
