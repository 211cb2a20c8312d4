// The outcome of a call that can fail in an ordinary way (a statement the server
// refuses, a refused transfer, a reply that does not parse): a value, or the error
// text that says why there is none. [[nodiscard]], so an outcome nobody looks at is
// a compile warning; where an error is ignored on purpose the call is cast to (void).
#pragma once

#include <string>
#include <utility>
#include <variant>

// An error on its way into a Result of any type: `return fail("id mismatch");`.
struct Failure {
  std::string error;
};
inline Failure fail(std::string error) {
  return Failure{std::move(error)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }
  T valueOr(T fallback) && { return ok() ? std::move(value()) : std::move(fallback); }

  // The error text; empty when ok().
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_);
  }

 private:
  std::variant<T, std::string> state_;
};

// A call that yields nothing but success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool ok_ = true;
};
