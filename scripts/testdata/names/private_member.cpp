// A private data member without the trailing "_".
namespace qarn::fixture {

class Gateway {
 public:
  int value() const { return channel; }

 private:
  int channel = 0;
};

}  // namespace qarn::fixture
