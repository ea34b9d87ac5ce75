/*
 * Carries a call's outcome as one object that holds either the result or the error, so a caller
 * tests it before using it. A failing function returns an unexpected, which converts into the
 * error side of whatever expected its signature names; a plain value converts into the value side.
 * The general template keeps the two in a variant and tells them apart by index, while the void
 * form needs no more than an optional error. Reading through value() checks and throws; the
 * operators and error() rely on the caller having tested first.
 */
#pragma once
// A stand-in for std::expected where the standard library hides it: libstdc++ 12 offers
// <expected> only to compilers that announce C++20 concepts in full, which clang 16 does not.
// It covers what this code base uses of std::expected and nothing more, under the standard
// names; include errors.hpp instead, which picks this header only when the standard one is missing.
#include <exception>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qarn::errors::detail {

// Marks its content as an error, so that the conversion into expected is unambiguous even where
// the value type could be built from the same argument.
template <class E>
class unexpected {
 public:
  // The constraint keeps this template from taking another unexpected, which would otherwise
  // compete with the copy and move constructors.
  template <class G = E>
    requires(!std::is_same_v<std::remove_cvref_t<G>, unexpected> && std::is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& e) : error_(std::forward<G>(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// The constructor's own parameter says nothing about E, so this guide deduces it. Taking E by
// value strips references and const: unexpected(std::move(e)) on an Error gives unexpected<Error>.
template <class E>
unexpected(E) -> unexpected<E>;

class bad_expected_access : public std::exception {
 public:
  const char* what() const noexcept override { return "bad access to expected without expected value"; }
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Exists only where T can be default constructed; the object then starts as a success holding an
  // empty T, not as an error.
  constexpr expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Implicit, so a function can simply return its value. The exclusions leave copies, moves and
  // the in_place form to their own constructors.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> && std::is_constructible_v<T, U>)
  constexpr expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Both conversions pick the alternative by index rather than by type, which keeps them right
  // when T and E are the same type.
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  // Assignment replaces whichever side was held: emplace destroys the old alternative first, so a
  // former error becomes a value and the overloads below do the reverse.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> && std::is_constructible_v<T, U> &&
             std::is_assignable_v<T&, U>)
  constexpr expected& operator=(U&& value) {
    v_.template emplace<0>(std::forward<U>(value));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    v_.template emplace<1>(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    v_.template emplace<1>(std::move(u).error());
    return *this;
  }

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Precondition: has_value(). On an error get_if gives null, and dereferencing it is undefined
  // behaviour; use value() where the state has not been tested.
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }

  // The comma runs the check before the access. In **this the first star yields the object and the
  // second calls operator* above.
  constexpr T& value() & { return check(), **this; }
  constexpr const T& value() const& { return check(), **this; }
  // Inside an rvalue member *this is still an lvalue, so the move has to be spelled out for the
  // content to be moved rather than copied.
  constexpr T&& value() && { return check(), std::move(**this); }

  // Precondition: no value is held, the mirror image of operator*.
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  // Chosen on a temporary, where the held value can be moved out instead of copied. The fallback
  // argument is evaluated by the caller in either case.
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access();
  }
  // Index 0 is the value and index 1 the error; the accessors depend on this order.
  std::variant<T, E> v_;
};

// Success carries no data here, so an absent error is the success state and a default constructed
// object is a success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& u) : error_(std::in_place, u.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& u) : error_(std::in_place, std::move(u).error()) {}

  // Turns a success into a failure or replaces an earlier error; going back takes assigning a
  // whole new expected.
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    error_.emplace(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    error_.emplace(std::move(u).error());
    return *this;
  }

  constexpr bool has_value() const noexcept { return !error_; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Does nothing, but lets generic code dereference a result without treating void apart.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (error_) throw bad_expected_access();
  }

  // Precondition: an error is held, since dereferencing an empty optional is undefined behaviour.
  constexpr E& error() & noexcept { return *error_; }
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace qarn::errors::detail
