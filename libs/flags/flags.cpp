/*
 * Keeps a program's typed options in a sorted map and fills them from command-line arguments. A
 * program first declares its options, which hands it references into the stored values; parse()
 * then walks the arguments, looks up each name and lets set_value() convert the text by the
 * option's declared type. The references see the new values without another call. The first
 * failure stops the walk and becomes a status and a text in Parsed, which parse_or_exit() prints
 * before ending the process.
 */
#include "libs/flags/flags.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "libs/log/log.hpp"

namespace qarn::flags {
namespace {

// Setting bit 0x20 turns 'X' into 'x' and leaves digits as they are; no other character becomes a
// letter through it.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may stand only between digits, or after a base prefix.
bool underscores_ok(std::string_view s) {
  // The kind of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. So "0x_1F" passes, while "1__0" fails at its second
  // underscore.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// An integer in decimal, or with a base prefix: 0x (hex), 0o or a bare leading 0 (octal), 0b.
// Returns the error's text ("parse error", "value out of range") on failure.
std::optional<std::string> parse_integer(std::string_view s, int& out) {
  const std::string parse_error = "parse error";
  if (s.empty()) return parse_error;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parse_error;
  // Keeps the base prefix, which underscores_ok() needs to recognise hex digits, while s loses it
  // below.
  const std::string_view unsigned_text = s;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it: "0x" falls through to octal, where 'x' counts as digit 33
    // and is refused. A lone "0" also goes there, leaves s empty and yields 0.
    if (s.size() >= 3 && lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  bool underscores = false, overflow = false;
  for (char c : s) {
    int digit;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (lower(c) >= 'a' && lower(c) <= 'z') digit = lower(c) - 'a' + 10;
    else return parse_error;
    if (digit >= base) return parse_error;
    // Tests before multiplying, so value never wraps. The scan goes on after an overflow, so a bad
    // character later still gives a parse error rather than a range error.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) overflow = true;
    else value = value * base + digit;
  }
  if (underscores && !underscores_ok(unsigned_text)) return parse_error;
  // A negative magnitude may be one larger: with a 32-bit int, -2147483648 is accepted and
  // 2147483648 is not.
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<int>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<int>::max());
  if (overflow || value > limit) return std::string("value out of range");
  // Negates in 64 bits because the largest negative magnitude does not fit an int before the sign
  // is applied.
  out = negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : static_cast<int>(value);
  return std::nullopt;
}

std::optional<bool> parse_boolean(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

// Stores the option on the heap, so later declarations do not move it and references into its
// value keep working.
Set::Option& Set::declare(const std::string& name, Option option) {
  auto [it, added] = options_.emplace(name, std::make_unique<Option>(std::move(option)));
  if (!added) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  return *it->second;
}

int& Set::integer(const std::string& name, int value, std::string usage) {
  return std::get<int>(declare(name, {value, std::to_string(value), std::move(usage)}).value);
}

std::string& Set::text(const std::string& name, std::string value, std::string usage) {
  // Copied before value is moved from; usage() needs the default after parsing has overwritten the
  // value.
  std::string shown = value;
  return std::get<std::string>(declare(name, {std::move(value), std::move(shown), std::move(usage)}).value);
}

bool& Set::boolean(const std::string& name, bool value, std::string usage) {
  return std::get<bool>(declare(name, {value, value ? "true" : "false", std::move(usage)}).value);
}

std::optional<std::string> Set::set_value(const std::string& name, Option& option, const std::string& text) {
  if (auto* i = std::get_if<int>(&option.value)) {
    int parsed = 0;
    if (auto error = parse_integer(text, parsed)) {
      return fmt::format("invalid value {} for flag -{}: {}", log::quote(text), name, *error);
    }
    *i = parsed;
  } else if (auto* b = std::get_if<bool>(&option.value)) {
    auto parsed = parse_boolean(text);
    if (!parsed) return fmt::format("invalid boolean value {} for -{}: parse error", log::quote(text), name);
    *b = *parsed;
  } else {
    std::get<std::string>(option.value) = text;
  }
  return std::nullopt;
}

Parsed Set::parse(std::span<const std::string> args) {
  Parsed result;
  // Options stored before the failing argument stay stored, but usage() lists their defaults, not
  // the new values.
  auto fail = [&](const std::string& error) {
    result.exit_status = 2;
    result.output = error + "\n" + usage();
    return result;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string> value;
    // Splits at the first '=', so "-dbpath=a=b" gives "a=b". An empty text after '=' is still a
    // value, so no following argument is taken.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") {
        result.exit_status = 0;
        result.output = usage();
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Option& option = *it->second;
    if (std::holds_alternative<bool>(option.value)) {
      if (!value) value = "true";
    } else if (!value) {
      // The next argument is taken as it stands, even with a leading dash, and ++i keeps the loop
      // from reading it as an option.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto error = set_value(name, option, *value)) return fail(*error);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

Parsed Set::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

std::vector<std::string> Set::parse_or_exit(int argc, const char* const* argv) {
  Parsed parsed = parse(argc, argv);
  // Tests whether a status is present, not its value, so help's status 0 exits too.
  if (parsed.exit_status) {
    std::fputs(parsed.output.c_str(), stderr);
    std::exit(*parsed.exit_status);
  }
  return std::move(parsed.rest);
}

std::string Set::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    std::string line = "  -" + name;
    std::string_view type = std::holds_alternative<int>(option->value)           ? "int"
                            : std::holds_alternative<std::string>(option->value) ? "string"
                                                                                 : "";
    if (!type.empty()) {
      line += ' ';
      line += type;
    }
    // A short option without a type keeps its usage text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : option->usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    const std::string_view zero_text = type == "int" ? "0" : type == "string" ? "" : "false";
    const bool zero = option->default_text == zero_text;
    if (!zero) {
      if (type == "string") line += " (default " + log::quote(option->default_text) + ")";
      else line += " (default " + option->default_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace qarn::flags
