#pragma once
// The per-thread spares of what an HTTP/1 request needs while it is read and answered.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/request_parser.h"

namespace qs::http {

// What one request needs while it is read and answered. Kept per thread rather than per connection: the state
// the last request on a thread gave back is the first the next one takes, so with a thousand keep-alive
// connections it is still in the cache, and an idle connection holds none. Strings and the header list keep
// their storage from request to request.
struct RequestState {
  std::optional<RequestParser> parser;  // a parser serves one message only
  Request request;
  std::string headText;
};

class RequestStates {
 public:
  static std::unique_ptr<RequestState> take() {
    if (gone_ || spares_.list.empty()) return std::make_unique<RequestState>();
    auto state = std::move(spares_.list.back());
    spares_.list.pop_back();
    return state;
  }
  static void giveBack(std::unique_ptr<RequestState> state) {
    if (gone_ || spares_.list.size() >= kMaxSpares || !small(*state)) return;
    state->parser.reset();
    spares_.list.push_back(std::move(state));
  }

 private:
  // More than a few only after many requests on one thread waited at once; those are freed.
  static constexpr std::size_t kMaxSpares = 16;
  // A state that held an unusually large header is freed too: a spare keeps its storage.
  static constexpr std::size_t kMaxSpareFields = 64;
  static constexpr std::size_t kMaxSpareBytes = 64 * 1024;
  static bool small(const RequestState& state) {
    const Request& r = state.request;
    if (r.headers.capacity() > kMaxSpareFields) return false;
    std::size_t bytes = state.headText.capacity() + r.method.capacity() + r.target.capacity() + r.path.capacity() +
                        r.rawQuery.capacity();
    for (const Header& h : r.headers) bytes += h.name.capacity() + h.value.capacity();
    return bytes <= kMaxSpareBytes;
  }
  struct Spares {
    std::vector<std::unique_ptr<RequestState>> list;
    ~Spares() { gone_ = true; }
  };
  static inline thread_local Spares spares_;
  static inline thread_local bool gone_ = false;  // the thread's list is gone (thread exit): states are freed instead
};

// A request's hold on a state, from its first bytes to its end.
class RequestLease {
 public:
  RequestLease() = default;
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;
  ~RequestLease() {
    if (state_) RequestStates::giveBack(std::move(state_));
  }
  bool held() const { return state_ != nullptr; }
  RequestState& take() {
    state_ = RequestStates::take();
    return *state_;
  }
  RequestState* operator->() const { return state_.get(); }

 private:
  std::unique_ptr<RequestState> state_;
};

}  // namespace qs::http
