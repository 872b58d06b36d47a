// A value or the error that took its place: the public interface's result type. It has the
// interface of C++23's std::expected (has_value, explicit bool, *, ->, value, error, value_or)
// but compiles in C++20, so that hosts built with any C++20 compiler can use the library; it
// converts to and from std::expected and takes std::unexpected where C++23 code has them.
#pragma once

#include <concepts>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#if __cplusplus > 202002L
#include <expected>  // C++23 code converts between the two
#endif

namespace orvane {

// The error of a failed result, as std::unexpected is for std::expected.
template <class E>
class Failure {
 public:
  explicit Failure(E error) : error_(std::move(error)) {}
  const E& error() const& noexcept { return error_; }
  E& error() & noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Failure(E) -> Failure<E>;

namespace result_detail {

// std::unexpected<G>, tl::unexpected<G>, Failure<G>: one type parameter and an error().
template <class U>
struct is_failure_like : std::false_type {};
template <template <class> class U, class G>
  requires requires(U<G> u) { std::move(u).error(); }
struct is_failure_like<U<G>> : std::true_type {};

// std::expected<T, E> and the like.
template <class X>
concept expected_like = requires(X x) {
  typename std::remove_cvref_t<X>::value_type;
  typename std::remove_cvref_t<X>::error_type;
  typename std::remove_cvref_t<X>::unexpected_type;
  { x.has_value() } -> std::convertible_to<bool>;
};

[[noreturn]] inline void no_value() noexcept { std::abort(); }

}  // namespace result_detail

template <class T, class E>
class Result;

template <class X>
inline constexpr bool is_result_v = false;
template <class T, class E>
inline constexpr bool is_result_v<Result<T, E>> = true;

template <class T, class E>
class Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::is_default_constructible_v<T>
      : data_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !is_result_v<std::remove_cvref_t<U>> &&
             !result_detail::is_failure_like<std::remove_cvref_t<U>>::value &&
             !result_detail::expected_like<U>)
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F>
    requires(result_detail::is_failure_like<std::remove_cvref_t<F>>::value &&
             std::is_constructible_v<E, decltype(std::declval<F>().error())>)
  Result(F&& failure) : data_(std::in_place_index<1>, std::forward<F>(failure).error()) {}
  // From std::expected<U, G> (the library's own code is C++23).
  template <class X>
    requires(result_detail::expected_like<X> && !is_result_v<std::remove_cvref_t<X>>)
  Result(X&& other) : data_(from_expected(std::forward<X>(other))) {}

  // To std::expected<T, E>, for C++23 callers that keep one.
  template <class X>
    requires(result_detail::expected_like<X> && !is_result_v<X>)
  operator X() && {
    if (has_value()) return X(std::move(**this));
    return X(typename X::unexpected_type(std::move(error())));
  }

  bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & noexcept { return *std::get_if<0>(&data_); }
  const T& operator*() const& noexcept { return *std::get_if<0>(&data_); }
  T&& operator*() && noexcept { return std::move(*std::get_if<0>(&data_)); }
  T* operator->() noexcept { return std::get_if<0>(&data_); }
  const T* operator->() const noexcept { return std::get_if<0>(&data_); }

  // Ends the program when there is no value: failures are values, not exceptions.
  T& value() & { return checked(), **this; }
  const T& value() const& { return checked(), **this; }
  T&& value() && { return checked(), std::move(**this); }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & noexcept { return *std::get_if<1>(&data_); }
  const E& error() const& noexcept { return *std::get_if<1>(&data_); }
  E&& error() && noexcept { return std::move(*std::get_if<1>(&data_)); }

 private:
  void checked() const noexcept {
    if (!has_value()) result_detail::no_value();
  }
  template <class X>
  static std::variant<T, E> from_expected(X&& other) {
    if (other.has_value()) return std::variant<T, E>(std::in_place_index<0>, *std::forward<X>(other));
    return std::variant<T, E>(std::in_place_index<1>, std::forward<X>(other).error());
  }
  std::variant<T, E> data_;  // by index, so T and E may be one type
};

template <class E>
class Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F>
    requires(result_detail::is_failure_like<std::remove_cvref_t<F>>::value &&
             std::is_constructible_v<E, decltype(std::declval<F>().error())>)
  Result(F&& failure) : error_(std::forward<F>(failure).error()) {}
  template <class X>
    requires(result_detail::expected_like<X> && !is_result_v<std::remove_cvref_t<X>>)
  Result(X&& other) {
    if (!other.has_value()) error_.emplace(std::forward<X>(other).error());
  }
  template <class X>
    requires(result_detail::expected_like<X> && !is_result_v<X>)
  operator X() && {
    if (has_value()) return X();
    return X(typename X::unexpected_type(std::move(*error_)));
  }

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void operator*() const noexcept {}
  void value() const {
    if (!has_value()) result_detail::no_value();
  }

  E& error() & noexcept { return *error_; }
  const E& error() const& noexcept { return *error_; }
  E&& error() && noexcept { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace orvane
