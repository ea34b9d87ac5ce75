/*
 * Writes JSON text piece by piece, and reads JSON into Boost.JSON trees that can still tell how an
 * unusual number was spelled. Writer appends to one buffer and keeps its first error until finish.
 * A text is parsed once and, when some number's spelling differs from what Writer would print,
 * again into memory of its own, whose address leads through a locked registry to the spellings.
 * Error messages look them up there through describe. The typed read functions find a member and
 * hand it to a Reader, whose mismatch messages are built at the end.
 */
#include "libs/json/json.hpp"
#include "libs/json/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace qarn::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Past the end this gives 0, which is no continuation byte, so a sequence cut short by the end
  // of the text fails the range checks below.
  auto byte = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  auto cont = [&](std::size_t k) { unsigned b = byte(k); return b >= 0x80 && b <= 0xBF; };
  unsigned b0 = byte(0), b1 = byte(1);
  // C0 and C1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte carries the limits: after E0 it must be at least A0, or the form is
    // overlong, and after ED at most 9F, or it is a surrogate. ED A0 80 therefore gives 0.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Copies runs of plain bytes in one go: plain_from marks where the current run began, and each
// escape first flushes the run and then starts a new one after itself. Bytes that are not valid
// UTF-8 are replaced, so the output is always valid.
void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  std::size_t plain_from = 0;
  auto flush = [&](std::size_t upto) { out.append(s.data() + plain_from, upto - plain_from); };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      plain_from = ++i;
      continue;
    }
    std::size_t n = utf8_length(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      plain_from = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in script code.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The index itself moves on below, by n, which is 3 here.
      plain_from = i + 3;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

template <class F>
std::string_view nonfinite_name(F v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Plain decimal inside [1e-6, 1e21), exponent form outside, each in its shortest round-trip
// spelling; a one-digit negative exponent loses its leading zero ("1e-07" -> "1e-7"). Written
// into buf (64 bytes); the length.
template <class F>
std::size_t write_number(char* buf, F v) {
  F a = std::fabs(v);
  // The limits are taken in the type of v, so a float is compared with the float nearest to 1e-6.
  // Zero is kept out by hand, as it would otherwise count as too small and be written with an
  // exponent.
  bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto r = std::to_chars(buf, buf + 64, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = r.ptr - buf;
  // Looks for exactly "e-0" and one digit at the end: "1e-07" has n = 5 and becomes "1e-7" with n
  // = 4, while "1e-10" and "1e+21" stay as they are.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  return n;
}

template <class F>
void append_number(std::string& out, F v) {
  char buf[64];
  out.append(buf, write_number(buf, v));
}

// Needs v in 0 to 99; 7 gives "07".
void append_two(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void Writer::fail(std::string message) {
  // The first error wins, and later calls may go on writing: finish then returns the error instead
  // of the text.
  if (error_.empty()) error_ = std::move(message);
}

// Called before each key and value. A value right after its key takes no comma, and neither does
// one outside any container; otherwise a comma goes before all but the first entry of the
// innermost container. Writing 1 and 2 in an array gives "[1" and then "[1,2".
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void Writer::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
}

void Writer::end_object() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
}

void Writer::key(std::string_view name) {
  separate();
  append_escaped(out_, name);
  out_ += ':';
  // Makes the next separate() skip the comma; a key must therefore be followed by exactly one
  // value.
  after_key_ = true;
}

void Writer::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  separate();
  // The longest value, the lowest 64-bit integer, takes 20 characters with its sign.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::number(double v) {
  separate();
  // JSON has no spelling for these values. The key or comma already written stays in the buffer,
  // which does no harm because finish returns the error.
  if (!std::isfinite(v)) return fail("json: unsupported value: " + std::string(nonfinite_name(v)));
  append_number(out_, v);
}

void Writer::number32(float v) {
  separate();
  if (!std::isfinite(v)) return fail("json: unsupported value: " + std::string(nonfinite_name(v)));
  append_number(out_, v);
}

void Writer::string(std::string_view v) {
  separate();
  append_escaped(out_, v);
}

// Writes local time with its offset from UTC, such as "2024-03-05T07:08:09.12+05:30", leaving out
// the fraction when it is zero.
void Writer::time(std::chrono::system_clock::time_point t) {
  separate();
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = since / 1'000'000'000;
  std::int64_t frac = since % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 ns gives secs 0
  // and frac -1, which become -1 and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);

  out_ += '"';
  char year[8];
  int year_value = tm.tm_year + 1900;
  auto r = std::to_chars(year, year + sizeof year, year_value);
  // Pads the year to four digits, as 987 to "0987"; the min keeps the unsigned difference from
  // wrapping for longer years.
  out_.append(4 - std::min<std::size_t>(4, r.ptr - year), '0');
  out_.append(year, r.ptr);
  out_ += '-';
  append_two(out_, tm.tm_mon + 1);
  out_ += '-';
  append_two(out_, tm.tm_mday);
  out_ += 'T';
  append_two(out_, tm.tm_hour);
  out_ += ':';
  append_two(out_, tm.tm_min);
  out_ += ':';
  append_two(out_, tm.tm_sec);
  if (frac != 0) {
    char digits[9];
    // Digits are filled from the last place, so leading zeros are kept. With 120000000 the
    // trailing zeros then go and ".12" is left; as frac was not zero, the trimming loop meets a
    // nonzero digit before it runs out.
    for (int k = 8; k >= 0; --k, frac /= 10) digits[k] = static_cast<char>('0' + frac % 10);
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out_ += '.';
    out_.append(digits, n);
  }
  // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes and "+05:30".
  long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) {
    out_ += 'Z';
  } else {
    out_ += offset_min < 0 ? '-' : '+';
    // Hours and minutes are split from the absolute value, because the sign is already written.
    long a = offset_min < 0 ? -offset_min : offset_min;
    append_two(out_, static_cast<int>(a / 60));
    out_ += ':';
    append_two(out_, static_cast<int>(a % 60));
  }
  out_ += '"';
}

// The text goes in unchecked, so the caller must pass one complete JSON value. It takes its comma
// like any other value.
void Writer::raw(std::string_view encoded) {
  separate();
  out_ += encoded;
}

Result<std::string> Writer::finish() && {
  if (!error_.empty()) return qarn::fail(std::move(error_));
  return std::move(out_);
}

// ---- reading ----

std::string valid_utf8(std::string_view text) {
  // Text of ASCII alone needs no repair and is returned as one copy.
  auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(text.begin(), text.end(), is_ascii)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = is_ascii(text[i]) ? 1 : utf8_length(text, i);
    if (n == 0) {
      // The UTF-8 form of U+FFFD, put in for each single bad byte.
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// The numbers of one document that are written otherwise than the writer writes their values
// ("1.50", "1e400", "-0", and doubles that the parser rounds otherwise than the writer reads
// them back), found by the address of their value in the finished tree.
struct NumberTexts {
  // The keys stay right when the root is moved, because the elements of an array or object stay
  // where they are in its storage. A root that is itself a number does change address, so its text
  // goes into whole.
  std::unordered_map<const boost::json::value*, std::string> by_value;
  std::optional<std::string> whole;                    // the document is this one number
  const boost::json::memory_resource* memory = nullptr;  // set once registered
};

// A value reaches its document only through its storage, so a parsed document lives in memory
// of its own, which the registry maps to its texts for as long as any value holds that memory.
std::mutex registry_mutex;
std::unordered_map<const boost::json::memory_resource*, std::shared_ptr<const NumberTexts>>& registry() {
  // Never freed, so that a document destroyed during the program's exit still finds the map.
  static auto* r = new std::unordered_map<const boost::json::memory_resource*, std::shared_ptr<const NumberTexts>>;
  return *r;
}

// The memory resource of one document with unusual numbers. It takes its blocks from the default
// resource; what matters is its own address, which serves as the registry key, and its destructor,
// which removes the entry once the last value using it is gone.
class TextMemory final : public boost::json::memory_resource {
 public:
  explicit TextMemory(std::shared_ptr<NumberTexts> texts) : texts_(std::move(texts)) {}
  ~TextMemory() override {
    // Still null when parsing failed before registration, so there is no entry to remove.
    if (!texts_->memory) return;
    std::lock_guard lock(registry_mutex);
    registry().erase(texts_->memory);
  }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return upstream_->allocate(n, align); }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override { upstream_->deallocate(p, n, align); }
  // Equal only to itself, so moving a value into other storage copies it instead of carrying over
  // blocks whose address leads to these texts.
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  boost::json::storage_ptr upstream_;
  std::shared_ptr<NumberTexts> texts_;
};

bool same_as_writer(std::string_view text, double v) {
  // The writer refuses such values, so their text can't match; a number like "1e400" is noted this
  // way.
  if (!std::isfinite(v)) return false;
  char buf[64];
  return text == std::string_view(buf, write_number(buf, v));
}

// Builds the value as the library's own parser does, and notes the numbers whose text the writer
// would not give back: by their place among the document's scalars, or, on request, as strings
// in a second tree of the same shape (null elsewhere).
class Builder {
 public:
  // The library's parser requires these four limits of its handler.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  Builder(unsigned char* temp, std::size_t size) : values(boost::json::storage_ptr(), temp, size) {}

  boost::json::value_stack values;
  std::optional<boost::json::value_stack> shape;
  // Places count from zero in document order: {"a":1,"b":1.50} leaves the pair 1 and "1.50".
  std::vector<std::pair<std::size_t, std::string>> unusual;  // scalar's place, its text
  std::size_t scalars = 0, containers = 0;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    values.push_object(n);
    // The second tree gets each key and container at the same moment as the first, so both end
    // with the same shape.
    if (shape) shape->push_object(n);
    // Containers are counted as well as scalars, so that a dropped empty object or array is
    // noticed too.
    ++containers;
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    values.push_array(n);
    if (shape) shape->push_array(n);
    ++containers;
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    values.push_chars(s);
    if (shape) shape->push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    values.push_key(s);
    if (shape) shape->push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // The shape gets nothing here, since a string value stands as null in it; keys, unlike values,
    // are pushed to both trees.
    values.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    values.push_string(s);
    return other();
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code&) {
    values.push_int64(i);
    // An integer's text is the writer's but for "-0".
    return number(s, [&](std::string_view text) { return i == 0 && text.starts_with('-'); });
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::json::error_code&) {
    values.push_uint64(u);
    return number(s, [](std::string_view) { return false; });
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code&) {
    values.push_double(d);
    return number(s, [&](std::string_view text) { return !same_as_writer(text, d); });
  }
  bool on_bool(bool b, boost::json::error_code&) {
    values.push_bool(b);
    return other();
  }
  bool on_null(boost::json::error_code&) {
    values.push_null();
    return other();
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // Ends each scalar that is not a number. It must count it too, or the places of later numbers
  // would be off.
  bool other() {
    if (shape) shape->push_null();
    ++scalars;
    return true;
  }
  template <class Unusual>
  bool number(boost::json::string_view last, Unusual&& unusual_text) {
    // The text is split only when the input was given in pieces.
    std::string_view text(last.data(), last.size());
    // Earlier pieces are waiting, so the last one is joined to them and the whole text is judged.
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    bool odd = unusual_text(text);
    if (odd) unusual.emplace_back(scalars, text);
    if (shape) {
      if (odd) shape->push_string(text);
      else shape->push_null();
    }
    ++scalars;
    // Only now, because text may be a view into number_.
    number_.clear();
    return true;
  }
  std::string number_;  // the parts of a number split across writes
};

using Parser = boost::json::basic_parser<Builder>;

// whole: the text is one document (as parse_document reads it); else the first value of a stream.
boost::json::error_code run(Parser& p, std::string_view text, bool whole) {
  boost::json::error_code ec;
  if (whole) {
    // The false says that no more input follows, so an unfinished document is an error; text left
    // after the value is reported just below.
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  } else {
    p.write_some(true, text.data(), text.size(), ec);
    // The end of the text may leave the value open, as "12" could go on with more digits. This
    // call says that the input is over, which completes such a number or reports a value cut
    // short.
    if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
  }
  return ec;
}

// Matches the noted numbers to the values of the finished tree, walked in document order;
// false when the tree holds fewer values than the document, as a repeated key keeps only
// its last value and so shifts the places.
class ByPlace {
 public:
  ByPlace(const std::vector<std::pair<std::size_t, std::string>>& unusual, NumberTexts& out)
      : next_(unusual.begin()), end_(unusual.end()), out_(out) {}

  // Entries are added during the walk even when the answer is false, so the caller must then clear
  // them.
  bool match(const boost::json::value& root, std::size_t scalars, std::size_t containers) {
    walk(root);
    return scalars_ == scalars && containers_ == containers;
  }

 private:
  void walk(const boost::json::value& v) {
    if (v.is_object()) {
      ++containers_;
      for (const auto& member : v.get_object()) walk(member.value());
    } else if (v.is_array()) {
      ++containers_;
      for (const auto& element : v.get_array()) walk(element);
    } else {
      // The places were noted in rising order, so one cursor is enough: it moves on only when the
      // current place is reached.
      if (next_ != end_ && next_->first == scalars_) out_.by_value.emplace(&v, (next_++)->second);
      ++scalars_;
    }
  }
  std::vector<std::pair<std::size_t, std::string>>::const_iterator next_, end_;
  NumberTexts& out_;
  std::size_t scalars_ = 0, containers_ = 0;
};

// Walks both trees in step, which is sound only because they were built from the same text and
// drop repeated keys alike. Where the shape holds a string, v is a number and the string its text.
void by_shape(const boost::json::value& v, const boost::json::value& shape, NumberTexts& out) {
  if (v.is_object()) {
    auto s = shape.get_object().begin();
    for (const auto& member : v.get_object()) by_shape(member.value(), (s++)->value(), out);
  } else if (v.is_array()) {
    auto s = shape.get_array().begin();
    for (const auto& element : v.get_array()) by_shape(element, *s++, out);
  } else if (shape.is_string()) {
    out.by_value.emplace(&v, shape.get_string());
  }
}

Result<boost::json::value> parse_keeping_numbers(std::string_view text, const boost::json::parse_options& options,
                                                 bool whole) {
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  Parser first(options, temp, sizeof temp);
  Builder& noted = first.handler();
  noted.values.reset();
  if (auto ec = run(first, text, whole)) return fail(ec.message());
  // The usual case: one pass, a tree in default memory and nothing registered.
  if (noted.unusual.empty()) return noted.values.release();

  // Rare: read again, into memory of its own that leads to the texts. (The first tree may still
  // stand in temp.)
  auto texts = std::make_shared<NumberTexts>();
  boost::json::storage_ptr own = boost::json::make_shared_resource<TextMemory>(texts);
  unsigned char again[BOOST_JSON_STACK_BUFFER_SIZE];
  std::optional<boost::json::value> v;
  {
    Parser p(options, again, sizeof again);
    p.handler().values.reset(own);
    if (auto ec = run(p, text, whole)) return fail(ec.message());
    // Moved out while the parser still lives; the end of this block then frees the buffer again
    // for a third reading.
    v = p.handler().values.release();
  }
  if (v->is_number()) {
    // The root is a number, so it is the one entry that was noted.
    texts->whole = std::move(noted.unusual.front().second);
  } else if (!ByPlace(noted.unusual, *texts).match(*v, noted.scalars, noted.containers)) {
    // A repeated key dropped values: read once more, beside a tree of the same shape (a
    // repeated key keeps its last value in both).
    texts->by_value.clear();
    v.reset();
    Parser p(options, again, sizeof again);
    p.handler().values.reset(own);
    p.handler().shape.emplace();
    p.handler().shape->reset();
    if (auto ec = run(p, text, whole)) return fail(ec.message());
    v = p.handler().values.release();
    by_shape(*v, p.handler().shape->release(), *texts);
  }
  // Set last, so that the returns on failure above leave it null and the memory's destructor skips
  // the registry.
  texts->memory = own.get();
  std::lock_guard lock(registry_mutex);
  registry()[own.get()] = std::move(texts);
  return std::move(*v);
}

// Finds the texts by the storage of v and then by its address. A value in other memory has no
// entry and gives none. The lock is held until the text is copied, as another thread may be
// changing the map.
std::optional<std::string> written(const boost::json::value& v) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(v.storage().get());
  if (it == registry().end()) return std::nullopt;
  const NumberTexts& texts = *it->second;
  if (auto t = texts.by_value.find(&v); t != texts.by_value.end()) return t->second;
  return texts.whole;
}

}  // namespace

Result<boost::json::value> parse(std::string_view body) {
  // Reported apart from broken JSON, for text that is empty or holds only white space.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("EOF");
  boost::json::parse_options options;
  options.max_depth = 1000;
  options.allow_invalid_utf8 = true;
  // Only the first value is read, so text after it, as in {} x, is not an error.
  return parse_keeping_numbers(body, options, false);
}

Result<boost::json::value> parse_document(std::string_view text, const boost::json::parse_options& options) {
  return parse_keeping_numbers(text, options, true);
}

std::string_view kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error mismatch_error(std::string_view found, std::string_view into, std::string_view type) {
  std::string m = "json: cannot unmarshal ";
  m.append(found).append(" into ").append(into);
  if (!type.empty()) m.append(" of type ").append(type);
  return Error(std::move(m));
}

namespace {

// The member to read, null when absent; fails when v is neither an object nor null.
Result<const boost::json::value*> member(const boost::json::value& v, std::string_view key) {
  // A null record counts as one without members, so reading from it succeeds and leaves the target
  // as it was.
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return fail(mismatch_error(kind_name(v), "object", ""));
  return find_member(v.get_object(), key);
}

}  // namespace

std::string describe(const boost::json::value& v) {
  std::string what(kind_name(v));
  if (!v.is_number()) return what;
  // The document's own spelling comes first, so 1.50 is described as "number 1.50"; without one,
  // the writer's form of the value is used.
  if (auto text = written(v)) return what + " " + *text;
  Writer w;
  if (v.is_double()) w.number(v.get_double());
  else if (v.is_int64()) w.integer(v.get_int64());
  else w.unsigned_integer(v.get_uint64());
  return what + " " + w.buffer();
}

Error type_error(const boost::json::value& found, std::string_view key, std::string_view type) {
  // An empty key stands for the value itself, which is then called "value" instead of a field.
  return mismatch_error(describe(found), key.empty() ? "value" : "field \"" + std::string(key) + "\"", type);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded; bytes of other characters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const boost::json::value* find_member(const boost::json::object& obj, std::string_view name) {
  // An exact match wins wherever it stands; only without one does the first key equal but for case
  // count. In {"Name":1,"name":2}, "name" finds 2 and "NAME" finds 1.
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (equal_ignoring_case(kv.key(), name)) return &kv.value();
  return nullptr;
}

namespace {

// As a request body's member: the key quoted, a number named by its text.
constexpr ReadStyle kBodyStyle{};

template <class T>
Result<void> read_one(const boost::json::value& v, std::string_view key, T& out) {
  Reader reader(kBodyStyle);
  // With a key, a failure names that field; without one, the value is read by itself.
  return key.empty() ? reader.read(v, out) : reader.read_member(key, v, out);
}

}  // namespace

Result<void> read_value(const boost::json::value& v, std::string_view key, std::string& out) {
  return read_one(v, key, out);
}
Result<void> read_value(const boost::json::value& v, std::string_view key, bool& out) { return read_one(v, key, out); }
Result<void> read_value(const boost::json::value& v, std::string_view key, std::int64_t& out) {
  return read_one(v, key, out);
}
Result<void> read_value(const boost::json::value& v, std::string_view key, double& out) {
  return read_one(v, key, out);
}

namespace {

template <class T>
Result<void> read_member(const boost::json::value& v, std::string_view key, T& out) {
  auto m = member(v, key);
  if (!m) return fail(m.error());
  // An absent member is no error: out keeps what it held, so callers can fill in defaults first.
  if (*m == nullptr) return {};
  return read_value(**m, key, out);
}

}  // namespace

Result<void> read(const boost::json::value& v, std::string_view key, std::string& out) {
  return read_member(v, key, out);
}
Result<void> read(const boost::json::value& v, std::string_view key, bool& out) { return read_member(v, key, out); }
Result<void> read(const boost::json::value& v, std::string_view key, std::int64_t& out) {
  return read_member(v, key, out);
}
Result<void> read(const boost::json::value& v, std::string_view key, double& out) { return read_member(v, key, out); }

Result<void> read(const boost::json::value& v, std::string_view key, std::vector<std::string>& out) {
  auto m = member(v, key);
  if (!m) return fail(m.error());
  if (*m == nullptr) return {};
  // Null empties the list, unlike an absent member, which leaves it alone.
  if ((*m)->is_null()) {
    out.clear();
    return {};
  }
  if (!(*m)->is_array()) return fail(type_error(**m, key, "array of strings"));
  // Collected aside, so that a wrong element fails the read without changing out.
  std::vector<std::string> items;
  for (const auto& e : (*m)->get_array()) {
    if (!e.is_string()) return fail(type_error(e, key, "string"));
    items.emplace_back(e.get_string());
  }
  out = std::move(items);
  return {};
}

// ---- declared records ----

Error Reader::mismatch(const boost::json::value& found, std::string_view type, Target target) {
  // Decides whether the message gives the number's text or only the word "number". A target that
  // is itself a number always gets the text; for the others the style decides, separately for
  // scalars and containers.
  bool text = found.is_number() &&
              (target == Target::number ||
               (target == Target::scalar ? style_.number_text_for_scalars : style_.number_text_for_containers));
  if (text) named_number_ = true;
  return mismatch_error(text ? describe(found) : std::string(kind_name(found)), place_text(), type);
}

Error Reader::mismatch(std::string_view found, std::string_view type) const {
  return mismatch_error(found, place_text(), type);
}

std::string Reader::place_text() const {
  // No field is being read, so the message names what the whole value goes into.
  if (!place_) return std::string(into_);
  if (!style_.dotted_paths) {
    std::string_view key = place_->key;
    // Only the last part of a key such as "a.b" is shown, as field "b". Without a dot rfind gives
    // npos, and adding 1 wraps to 0, which keeps the whole key.
    return "field \"" + std::string(key.substr(key.rfind('.') + 1)) + "\"";
  }
  std::string path;
  // Goes from the innermost place outward and puts each parent's key in front: "size" inside
  // "disk" becomes "disk.size".
  for (const Place* p = place_; p; p = p->parent) path.insert(0, p == place_ ? std::string(p->key) : std::string(p->key) + ".");
  return "field " + path;
}

}  // namespace qarn::json
