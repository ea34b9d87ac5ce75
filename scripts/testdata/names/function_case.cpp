// A function of ours in PascalCase, which the allow-list does not name.
namespace qarn::fixture {

int CountUp(int start) { return start + 1; }

}  // namespace qarn::fixture
