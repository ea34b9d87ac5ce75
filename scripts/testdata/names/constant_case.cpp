// A constant without the "k" form.
namespace qarn::fixture {

constexpr int max_items = 3;

int items() { return max_items; }

}  // namespace qarn::fixture
