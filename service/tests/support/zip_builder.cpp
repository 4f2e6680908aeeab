/*
 * Collects folder and file entries in memory and writes them with libzip in the order they were
 * added. Write truncates any archive already at the path, and on any refusal it discards the
 * archive and throws an error naming the entry or path.
 */
#include "support/zip_builder.h"

#include <zip.h>

#include <stdexcept>

namespace vexa::test {

ZipBuilder& ZipBuilder::AddFolder(const std::string& name) {
  entries_.push_back({name, true, {}});
  return *this;
}

ZipBuilder& ZipBuilder::AddFile(const std::string& name, std::string content) {
  entries_.push_back({name, false, std::move(content)});
  return *this;
}

void ZipBuilder::Write(const std::string& path) const {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path);
  for (const Entry& entry : entries_) {
    zip_int64_t added = -1;
    if (entry.folder) {
      added = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads the buffer when the archive is closed; the entries live
      // as long as this builder.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      added = source == nullptr ? -1 : zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // When the add fails, the archive has not taken ownership of the source, so it is freed
      // here.
      if (added < 0 && source != nullptr) zip_source_free(source);
    }
    if (added < 0) {
      zip_discard(archive);
      throw std::runtime_error("libzip refused entry " + entry.name);
    }
  }
  // Closing is when libzip writes the data. A failed close leaves the archive open, so discarding
  // it releases the archive.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace vexa::test
