// Result of a fallible operation: a value, or one error text that travels unchanged to the page.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrel {

// One error text as the page receives it ("CODE|detail", "CODE: detail", a bare code, or an
// operator-facing sentence).
struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

namespace result_detail {
// What error() hands out: the text of an Error, any other error type as it is.
inline const std::string& view(const Error& error) { return error.text; }
template <class E>
const E& view(const E& error) {
  return error;
}
}  // namespace result_detail

// One result type for every layer: the core carries an Error text, the platform layers their own
// error record (`E`), so that a failure keeps what its layer knows until it is turned into text.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  decltype(auto) error() const {
    assert(!ok());
    return result_detail::view(std::get<1>(state_));
  }
  E take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const {
    assert(failed_);
    return result_detail::view(error_);
  }
  E take_error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kestrel
