#pragma once
// The JSON form of declared records (libs/json/fields.hpp): written by write_json, read by decode.
//
// Writing: an object with every field under its key, in declaration order, each value in the form
// json.hpp gives its type (an absent optional is null).
//
// Reading: keys matched as find_member matches them, unknown keys ignored. A missing member or a
// null leaves a field as it is, but empties a list or map and resets an optional; a list's null
// element reads as a zero element. A value of another JSON type, or a number that the field's
// type cannot hold, fails the whole reading with the message of mismatch_error. How that message
// names the place and the value found differs between the documents read, and ReadStyle says how.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "libs/json/fields.hpp"
#include "libs/json/json.hpp"

namespace qarn::json {

template <Described R>
void write_json(Writer& w, const R& r) {
  w.begin_object();
  for_each_field<R>([&]<class F>(const F& f) {
    if constexpr (kIsConstant<F>) {
      w.field(f.key, f.value);
    } else if constexpr (std::is_void_v<typename F::Coder>) {
      w.field(f.key, r.*f.member);
    } else {
      w.key(f.key);
      F::Coder::write(w, r.*f.member);
    }
  });
  w.end_object();
}

struct ReadStyle {
  // The place as the path of keys from the document's root (field cpu_stats.online_cpus), else
  // as the innermost key, quoted (field "online_cpus").
  bool dotted_paths = false;
  // A record's type is its declared name (field "x" of type SockItem), else "object".
  bool record_names = false;
  // A list's type names its elements ("array of SockItem"), else "array".
  bool element_names = false;
  // Whether a number found where a text or a bool belongs is named with its text ("number 7"),
  // and where a record, list or map belongs. A number that a numeric field cannot hold is
  // always named with its text.
  bool number_text_for_scalars = true;
  bool number_text_for_containers = true;
};

template <class T>
std::string type_name(const ReadStyle& style);

class Reader {
 public:
  // into: how messages name the document itself ("value", "the statistics"); source: the
  // document read and its text, from which a failure names a number as written.
  explicit Reader(const ReadStyle& style, std::string_view into = "value", Source source = {})
      : style_(style), into_(into), source_(source) {}

  template <class T>
  Result<void> read(const boost::json::value& v, T& out) {
    return get(v, out) ? Result<void>() : fail(std::move(error_));
  }
  // v read as the member key of the place read now.
  template <class T>
  Result<void> read_member(std::string_view key, const boost::json::value& v, T& out) {
    return at(key, [&] { return get(v, out); }) ? Result<void>() : fail(std::move(error_));
  }

  enum class Target { kNumber, kScalar, kContainer };
  // The failure of reading v where a value of the type named belongs.
  Error mismatch(const boost::json::value& found, std::string_view type, Target target);
  // The same with the value found named otherwise (string "none").
  Error mismatch(std::string_view found, std::string_view type) const;
  const ReadStyle& style() const { return style_; }

 private:
  struct Place {
    const Place* parent;
    std::string_view key;
  };
  std::string place_text() const;
  // The readings inside: false after a failure, which error_ holds.
  template <class T>
  bool get(const boost::json::value& v, T& out);
  template <class F, class R>
  bool get_field(const boost::json::object& obj, const F& f, R& r);
  template <class T>
  bool get_integer(const boost::json::value& v, T& out);
  bool failed(Error e) {
    error_ = std::move(e);
    return false;
  }
  bool failed(Result<void>&& r) { return r ? true : failed(std::move(r.error())); }
  // fn() with key as the innermost place.
  template <class Fn>
  bool at(std::string_view key, Fn&& fn) {
    const Place* outer = place_;
    Place here{outer, key};
    place_ = &here;
    bool ok = fn();
    place_ = outer;
    return ok;
  }

  ReadStyle style_;  // a few flags: kept by value, so a temporary style cannot dangle
  std::string_view into_;
  Source source_;
  const Place* place_ = nullptr;
  Error error_;
};

// Reads the document v, parsed from text, into out.
template <class T>
Result<void> decode(const boost::json::value& v, std::string_view text, T& out, const ReadStyle& style,
                    std::string_view into = "value") {
  Reader reader(style, into, {text, &v});
  return reader.read(v, out);
}

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  constexpr int kBits = std::numeric_limits<T>::digits + std::is_signed_v<T>;
  if constexpr (std::is_signed_v<T>) return kBits == 64 ? "int64" : kBits == 32 ? "int32" : kBits == 16 ? "int16" : "int8";
  else return kBits == 64 ? "uint64" : kBits == 32 ? "uint32" : kBits == 16 ? "uint16" : "uint8";
}
}  // namespace detail

template <class T>
std::string type_name(const ReadStyle& style) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(detail::integer_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    return "double";
  } else if constexpr (detail::IsOptional<T>::value) {
    return type_name<typename T::value_type>(style);
  } else if constexpr (detail::IsVector<T>::value) {
    return style.element_names ? "array of " + type_name<typename T::value_type>(style) : "array";
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!style.element_names) return "object";
    // "object of arrays of X": the elements' kind in the plural.
    std::string of = type_name<typename T::mapped_type>(style);
    std::size_t blank = of.find(' ');
    return "object of " + (blank == std::string::npos ? of + "s" : of.insert(blank, "s"));
  } else {
    static_assert(Described<T>, "a record reads only what its declaration names");
    return style.record_names && !kFieldsOf<T>.name.empty() ? std::string(kFieldsOf<T>.name) : "object";
  }
}

template <class T>
bool Reader::get(const boost::json::value& v, T& out) {
  namespace bj = boost::json;
  if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return get(v, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    if (v.is_null()) return true;
    if (!v.is_array()) return failed(mismatch(v, type_name<T>(style_), Target::kContainer));
    const bj::array& elements = v.get_array();
    out.resize(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
      if (!get(elements[i], out[i])) return false;
    return true;
  } else if constexpr (detail::IsStringMap<T>::value) {
    out.clear();
    if (v.is_null()) return true;
    if (!v.is_object()) return failed(mismatch(v, type_name<T>(style_), Target::kContainer));
    for (const auto& member : v.get_object()) {
      typename T::mapped_type value{};
      if (!get(member.value(), value)) return false;
      out.insert_or_assign(std::string(member.key()), std::move(value));
    }
    return true;
  } else if constexpr (Described<T>) {
    if (v.is_null()) return true;
    if (!v.is_object()) return failed(mismatch(v, type_name<T>(style_), Target::kContainer));
    const bj::object& obj = v.get_object();
    return std::apply([&](const auto&... f) { return (get_field(obj, f, out) && ...); }, kFieldsOf<T>.fields);
  } else if (v.is_null()) {
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return failed(mismatch(v, "string", Target::kScalar));
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return failed(mismatch(v, "bool", Target::kScalar));
    out = v.get_bool();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return get_integer(v, out);
  } else {
    static_assert(std::is_same_v<T, double>, "no reading for this type");
    // A number beyond the double range (1e400) reads as infinite: refused like any other misfit.
    if (v.is_double() && std::isfinite(v.get_double())) out = v.get_double();
    else if (v.is_int64()) out = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
    else return failed(mismatch(v, "double", Target::kNumber));
    return true;
  }
}

template <class T>
bool Reader::get_integer(const boost::json::value& v, T& out) {
  using Limits = std::numeric_limits<T>;
  if (v.is_int64()) {
    std::int64_t i = v.get_int64();
    bool fits = std::is_signed_v<T> ? i >= static_cast<std::int64_t>(Limits::min()) &&
                                          i <= static_cast<std::int64_t>(Limits::max())
                                    : i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(Limits::max());
    if (fits) return out = static_cast<T>(i), true;
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(Limits::max())) {
    return out = static_cast<T>(v.get_uint64()), true;
  }
  return failed(mismatch(v, detail::integer_name<T>(), Target::kNumber));
}

template <class F, class R>
bool Reader::get_field(const boost::json::object& obj, const F& f, R& r) {
  if constexpr (kIsConstant<F>) {
    return true;
  } else {
    const boost::json::object* in = &obj;
    // "a.b": the member b of the object under a.
    std::size_t from = 0;
    for (std::size_t dot; (dot = f.key.find('.', from)) != std::string_view::npos; from = dot + 1) {
      const boost::json::value* m = find_member(*in, f.key.substr(from, dot - from));
      if (!m || m->is_null()) return true;
      if (!m->is_object())
        return at(f.key.substr(0, dot), [&] { return failed(mismatch(*m, "object", Target::kContainer)); });
      in = &m->get_object();
    }
    const boost::json::value* m = find_member(*in, f.key.substr(from));
    if (!m) return true;
    return at(f.key, [&] {
      if constexpr (std::is_void_v<typename F::Coder>) return get(*m, r.*f.member);
      else return failed(F::Coder::read(*this, *m, r.*f.member));
    });
  }
}

}  // namespace qarn::json
