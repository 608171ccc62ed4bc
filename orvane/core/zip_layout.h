// The layout of the log archive: a zip archive of deflated file entries and stored
// folder entries, names with "/" between components, no zip64.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// Where the archive's bytes go, in order. A failed write throws LauncherError.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const std::string& bytes) = 0;
};

// An MS-DOS time stamp as zip entries carry it.
struct DosStamp {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

class ZipWriter {
 public:
  explicit ZipWriter(ByteSink& out) : out_(out) {}
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // `name` is UTF-8 with "/" separators; a folder's name ends in "/". Throws
  // LauncherError when the archive would outgrow the 32-bit fields.
  void add_file(const std::string& name, const std::string& content, DosStamp stamp);
  void add_folder(const std::string& name, DosStamp stamp);
  // Writes the central directory.
  void finish();

 private:
  struct Entry {
    std::string name;
    uint16_t method, time, date;
    uint32_t crc, csize, usize, offset;
    uint32_t external_attr;
  };
  void add(const std::string& name, const std::string& data, uint16_t method, uint32_t crc, uint32_t usize,
           DosStamp stamp, uint32_t external_attr);
  void put(const std::string& bytes);
  ByteSink& out_;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace orvane
