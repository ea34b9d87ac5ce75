#pragma once
// A record's fields, declared once beside the record: each member with its JSON key and its name
// in log lines. The JSON writer and reader (libs/json/record.hpp) and the plain log forms
// (libs/log) are all derived from it. This header needs nothing but the standard library, so
// that every layer can see a declaration.
//
// A record declares its fields by a function found by argument-dependent lookup, in the record's
// own namespace:
//
//   constexpr auto record_fields(std::type_identity<Disk>) {
//     using R = Disk;
//     return json::record("Disk", QARN_FIELD(Name, "name"), QARN_FIELD(Size, "size"));
//   }
//
// The record's name ("Disk") is what some readers call its type in messages; "" for none.
// Per field:
//   QARN_FIELD(Member, "key")             the member's value in the form its type has
//   QARN_FIELD(Member, "key", Codec)      coded by Codec: static write(json::Writer&, const T&),
//                                         read(json::Reader&, const boost::json::value&, T&) and
//                                         plain(std::string&, const T&), each where it is used
//   json::constant("key", "text")         a fixed text in the JSON form only
// Keys are written and read in declaration order. A key "a.b" reads member b of the object under
// a (the reading of nested objects into a flat record); such keys are for reading only.
#include <string_view>
#include <tuple>
#include <type_traits>

namespace qarn::json {

template <class R, class T, class Codec = void>
struct Field {
  using Record = R;
  using Type = T;
  using Coder = Codec;
  T R::*member;
  std::string_view key;
  std::string_view name;
};

struct Constant {
  std::string_view key;
  std::string_view value;
};

template <class... Fs>
struct Record {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class Codec = void, class R, class T>
constexpr Field<R, T, Codec> field(T R::*member, std::string_view key, std::string_view name) {
  return {member, key, name};
}

constexpr Constant constant(std::string_view key, std::string_view value) { return {key, value}; }

template <class... Fs>
constexpr Record<Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...)};
}

// Only argument-dependent lookup finds a record's declaration.
void record_fields() = delete;

template <class T>
concept Described = requires { record_fields(std::type_identity<T>{}); };

template <Described T>
inline constexpr auto kFieldsOf = record_fields(std::type_identity<T>{});

template <class F>
inline constexpr bool kIsConstant = std::is_same_v<F, Constant>;

// f(field) for each declared field of R, in order.
template <Described R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kFieldsOf<R>.fields);
}

}  // namespace qarn::json

// Inside a record_fields function that names the record R.
#define QARN_FIELD(member, key, ...) ::qarn::json::field<__VA_ARGS__>(&R::member, key, #member)
