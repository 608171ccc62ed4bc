// A small zip archive writer: deflated file entries and stored folder entries,
// names relative to the archived folder with "/" between components.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orvane {

class ZipWriter {
 public:
  // Creates (or replaces) the archive; throws LauncherError when it cannot.
  explicit ZipWriter(const std::wstring& archive_path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // `name` is UTF-8 with "/" separators; a folder's name ends in "/".
  void add_file(const std::string& name, const std::string& content, uint16_t dos_time, uint16_t dos_date);
  void add_folder(const std::string& name, uint16_t dos_time, uint16_t dos_date);
  // Writes the central directory; throws LauncherError on a write failure.
  void finish();

 private:
  struct Entry {
    std::string name;
    uint16_t method, time, date;
    uint32_t crc, csize, usize, offset;
    uint32_t external_attr;
  };
  void add(const std::string& name, const std::string& data, uint16_t method, uint32_t crc, uint32_t usize,
           uint16_t time, uint16_t date, uint32_t external_attr);
  void put(const std::string& bytes);
  std::FILE* fp_;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
};

// Archives everything inside `folder` into `archive_path` (deflate). Throws
// LauncherError on any failure; a partial archive is removed.
void zip_folder(const std::wstring& folder, const std::wstring& archive_path);

}  // namespace orvane
