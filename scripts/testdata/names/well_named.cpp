// Follows the naming rule: check-names passes it.
#include <string>

namespace qarn::fixture {

constexpr int kLimit = 3;

class Holder {
 public:
  explicit Holder(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

int count_up(int start) { return start + kLimit; }

}  // namespace qarn::fixture
