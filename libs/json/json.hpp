#pragma once
// JSON as the system writes it, and helpers to read request bodies.
//
// Writing: every answer goes through Writer. Strings escape "<", ">", "&" as \u003c, \u003e,
// \u0026, U+2028/U+2029 as \u2028/\u2029, control characters, and each invalid UTF-8 byte as
// \ufffd; map keys come sorted; numbers in their shortest round-trip form, in plain decimal for
// 1e-6 <= |x| < 1e21 and in exponent form otherwise ("1e+21", "1e-7"); times in RFC 3339 with up
// to nine fraction digits (trailing zeros dropped) and the local zone offset, "Z" when it is zero;
// no line end. A non-finite number fails the whole value ("json: unsupported value: NaN").
//
// A type becomes writable by an ADL overload  void write_json(qarn::json::Writer&, const T&);
// a record by declaring its fields instead (libs/json/fields.hpp, written by libs/json/record.hpp);
// built-in: bool, integers, float, double, std::string(_view), const char*, std::nullptr_t,
// std::optional<T> (null when empty), std::vector<T>, std::map<std::string, T>, time_point,
// and Raw (pre-encoded JSON copied as it stands).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "libs/errors/errors.hpp"

namespace qarn::json {

struct Raw {
  std::string_view text;
};

class Writer {
 public:
  void begin_object();
  void end_object();
  void key(std::string_view name);  // inside an object, before each value
  void begin_array();
  void end_array();

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);   // non-finite: the writer fails
  void number32(float v);  // shortest form that reads back as the same float
  void string(std::string_view v);
  // RFC 3339 with the local zone offset, fraction digits trimmed ("2025-03-05T14:07:09.042+08:00").
  void time(std::chrono::system_clock::time_point t);
  // Copied as it stands: the caller vouches that it is one well-formed JSON value.
  void raw(std::string_view encoded);

  // key + value in one call
  template <class T>
  void field(std::string_view name, const T& value);

  bool failed() const { return !error_.empty(); }
  // The encoded text, or the first failure ("json: unsupported value: NaN").
  Result<std::string> finish() &&;
  std::string& buffer() { return out_; }

 private:
  void separate();
  void fail(std::string message);
  std::string out_;
  std::string error_;
  std::vector<bool> first_;  // per open container: no value written yet
  bool after_key_ = false;
};

inline void write_json(Writer& w, bool v) { w.boolean(v); }
inline void write_json(Writer& w, std::nullptr_t) { w.null(); }
inline void write_json(Writer& w, double v) { w.number(v); }
inline void write_json(Writer& w, float v) { w.number32(v); }
inline void write_json(Writer& w, std::string_view v) { w.string(v); }
inline void write_json(Writer& w, const std::string& v) { w.string(v); }
inline void write_json(Writer& w, const char* v) { w.string(v); }
inline void write_json(Writer& w, Raw v) { w.raw(v.text); }
inline void write_json(Writer& w, std::chrono::system_clock::time_point t) { w.time(t); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void write_json(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) w.integer(v);
  else w.unsigned_integer(v);
}
template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v) write_json(w, *v);
  else w.null();
}
template <class T>
void write_json(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}
template <class T, class C>
void write_json(Writer& w, const std::map<std::string, T, C>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) w.field(k, v);  // std::map iterates in key order
  w.end_object();
}

template <class T>
void Writer::field(std::string_view name, const T& value) {
  key(name);
  write_json(*this, value);
}

template <class T>
Result<std::string> encode(const T& value) {
  Writer w;
  write_json(w, value);
  return std::move(w).finish();
}

// ---- reading request bodies ----

// The text with each byte that starts no valid UTF-8 sequence replaced by U+FFFD (overlong forms,
// surrogates and code points above U+10FFFF are not valid): a text read from JSON, made fit
// for a place that must hold valid UTF-8.
std::string valid_utf8(std::string_view text);

// Parses one JSON value from a body; an empty (or all-blank) body fails with "EOF", malformed
// JSON with the parser's message. Content after the first value is ignored. Invalid UTF-8 inside
// strings is kept as it is (the writer turns it into \ufffd).
Result<boost::json::value> parse(std::string_view body);
// One whole document: a value with nothing but blanks after it ("extra data" otherwise), read
// with the options given; fails with the parser's message.
Result<boost::json::value> parse_document(std::string_view text, const boost::json::parse_options& options = {});

// A parsed document and the text it was parsed from, both borrowed. A parsed value no longer
// tells how its numbers were written; a failure that names one reads it again from the text
// ("number 1.50", "number 1e400", "number -0"). Empty: numbers are named in the writer's form.
struct Source {
  std::string_view text;
  const boost::json::value* root = nullptr;
};

// The member whose key equals name exactly, else the first that matches ignoring letter case.
const boost::json::value* find_member(const boost::json::object& obj, std::string_view name);
// The second way a key matches a name: equal but for the case of ASCII letters.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// The one form of every failed typed reading ("of type ..." left out when type is empty):
//   json: cannot unmarshal <found> into <into> of type <type>
Error mismatch_error(std::string_view found, std::string_view into, std::string_view type);
// The kind of a value as such messages name it: "null", "bool", "number", "string", "array",
// "object".
std::string_view kind_name(const boost::json::value& v);

// The failure of reading a value of another type, as a request body's reading words it; an
// empty key stands for the whole document:
//   json: cannot unmarshal number 1.5 into field "size" of type int64
//   json: cannot unmarshal array into value of type object
Error type_error(const boost::json::value& found, std::string_view key, std::string_view type,
                 const Source& source);
// How such a message names the value found: its kind, a number with its text as source wrote it;
// a number that lies outside source's document, or was assigned since, in the writer's form.
std::string describe(const boost::json::value& v, const Source& source);

}  // namespace qarn::json
