#pragma once
// A type in snake_case, in a header of ours: found through the file that includes it.
namespace qarn::fixture {

struct disk_entry {
  int size = 0;
};

}  // namespace qarn::fixture
