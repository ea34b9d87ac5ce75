#pragma once
// Command-line options, declared as a set and parsed once at start.
//
// An option is "-name" or "--name"; its value follows "=" or comes as the next argument. A
// boolean option takes no separate value ("-v", or "-v=false"). Parsing stops at the first
// argument that is not an option ("-" counts as one) or after "--"; the rest is the caller's.
// A later occurrence of an option overrides an earlier one.
//
// An unknown option or a malformed value gives the error line and the usage listing, to be
// printed on standard error, and exit status 2; "-h"/"-help" (unless declared) gives the usage
// listing and exit status 0. Usage listing, options sorted by name:
//   Usage of qarn-lab:
//     -dbpath string
//       \tdb path (default "/qarnapp/var/razuzideve.db")
//     -port int
//       \thttp server (default 53441)
// (a zero default - 0, "", false - is not shown; a boolean shows no type).
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qarn::flags {

struct Parsed {
  std::optional<int> exit_status;  // set when the program is to end now: 0 after help, 2 after an error
  std::string output;              // for standard error: the error line and the usage listing
  std::vector<std::string> rest;   // the arguments from the first non-option on
};

class Set {
 public:
  explicit Set(std::string program) : program_(std::move(program)) {}
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Each returns the option's value, which parse() fills; it stays valid as long as the set.
  // Declaring a name twice is a programming error and aborts.
  int& integer(const std::string& name, int value, std::string usage);
  std::string& text(const std::string& name, std::string value, std::string usage);
  bool& boolean(const std::string& name, bool value, std::string usage);

  Parsed parse(std::span<const std::string> args);  // args: after the program name
  Parsed parse(int argc, const char* const* argv);  // argv[0] is the program name

  // For a program's entry: on help or error prints the output on standard error and exits.
  std::vector<std::string> parse_or_exit(int argc, const char* const* argv);

  std::string usage() const;

 private:
  struct Option {
    std::variant<int, std::string, bool> value;
    std::string default_text;
    std::string usage;
  };
  Option& declare(const std::string& name, Option option);
  std::optional<std::string> set_value(const std::string& name, Option& option, const std::string& text);

  std::string program_;
  std::map<std::string, std::unique_ptr<Option>> options_;  // sorted: the usage listing's order
};

}  // namespace qarn::flags
