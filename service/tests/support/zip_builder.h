#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vexa::test {

// Writes a zip file with libzip, entry by entry in the order given; names are
// stored as they stand, unsafe ones included.
class ZipBuilder {
 public:
  ZipBuilder& AddFolder(const std::string& name);
  ZipBuilder& AddFile(const std::string& name, std::string content);
  // Throws when libzip refuses.
  void Write(const std::string& path) const;

 private:
  struct Entry {
    std::string name;
    bool folder;
    std::string content;
  };
  std::vector<Entry> entries_;
};

}  // namespace vexa::test
