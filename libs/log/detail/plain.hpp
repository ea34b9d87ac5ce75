/*
 * Turns values into readable text by choosing a branch from the static type. Records, optionals
 * and ranges call append_plain again for their contents, all appending to one string, so nested
 * values need no intermediate copies. The order of the branches matters, because a type may
 * satisfy several of them.
 */
#pragma once
// The plain form of values ("%v", "%+v") behind log.hpp's joined(), run_together() and plain().
#include <charconv>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "libs/errors/errors.hpp"
#include "libs/json/fields.hpp"

namespace qarn::log::detail {

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string plain_float(double v);

// The plain form of v appended to out; with_names reaches into records at any depth.
template <class T>
void append_plain(std::string& out, const T& v, bool with_names) {
  if constexpr (std::is_same_v<T, Error>) {
    out += v.message();
  } else if constexpr (kIsText<T>) {
    // Tested before ranges, or a string would be printed as a bracketed list of its characters.
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    out += plain_float(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    // The longest 64-bit integer takes 20 characters, sign included.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  } else if constexpr (json::Described<T>) {
    out += '{';
    bool first = true;
    json::for_each_field<T>([&]<class F>(const F& f) {
      // Constants are left out and do not touch first, so they leave no stray blank.
      if constexpr (!json::kIsConstant<F>) {
        if (!first) out += ' ';
        first = false;
        if (with_names) out.append(f.name).append(":");
        if constexpr (std::is_void_v<typename F::Coder>) append_plain(out, v.*f.member, with_names);
        else F::Coder::plain(out, v.*f.member);
      }
    });
    out += '}';
  } else if constexpr (IsOptional<T>::value) {
    // An absent list reads as an empty one, anything else absent as <nil>.
    using V = typename T::value_type;
    // An absent optional string gives <nil>, although a string is itself a range.
    if (v) append_plain(out, *v, with_names);
    else out += std::ranges::input_range<V> && !kIsText<V> ? "[]" : "<nil>";
  } else if constexpr (std::ranges::input_range<T>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      append_plain(out, e, with_names);
      first = false;
    }
    out += ']';
  } else {
    // A char arrives here, having been kept out of the integer branch, and prints as a character,
    // not a number.
    out += fmt::format("{}", v);
  }
}

template <class T>
std::string plain(const T& v) {
  std::string out;
  append_plain(out, v, false);
  return out;
}

}  // namespace qarn::log::detail
