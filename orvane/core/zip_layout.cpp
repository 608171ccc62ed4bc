/*
 * Writes a zip archive sequentially into a ByteSink. Each add_file or add_folder writes a local
 * header and the entry's data at once, and records an Entry holding the offset where that header
 * starts. finish then writes the central directory from those records, followed by the end record.
 * offset_ counts every byte that goes through put, which is what keeps the recorded offsets right.
 * An entry added after finish would lie outside the written directory.
 */
#include "zip_layout.h"

#include <zlib.h>

#include "errors.h"

namespace orvane {

namespace {
// Little-endian, as every zip field is stored.
void le16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void le32(std::string& s, uint32_t v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}
constexpr uint32_t LIMIT = 0xffffffffu;  // no zip64: every size and offset fits 32 bits
// General-purpose flag bit 11 marks the entry name as UTF-8.
constexpr uint16_t FLAG_UTF8 = 1u << 11;
constexpr uint16_t VERSION_NEEDED = 20;
constexpr uint16_t VERSION_MADE_BY = 20;  // MS-DOS attributes, format 2.0
constexpr uint16_t METHOD_STORED = 0, METHOD_DEFLATED = 8;
constexpr uint32_t DOS_DIRECTORY = 0x10, DOS_ARCHIVE = 0x20;

// A name with any byte from 0x80 up gets FLAG_UTF8; a pure ASCII name leaves it clear.
bool ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string deflate_raw(const std::string& in) {
  // Negative window bits give raw deflate data without the zlib header and trailer, the form a zip
  // entry holds.
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw LauncherError("deflate init failed");
  // The buffer is sized by deflateBound so that one Z_FINISH call completes; any result other than
  // Z_STREAM_END throws.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw LauncherError("deflate failed");
  out.resize(produced);
  return out;
}
}  // namespace

void ZipWriter::put(const std::string& bytes) {
  out_.write(bytes);
  offset_ += bytes.size();
}

void ZipWriter::add(const std::string& name, const std::string& data, uint16_t method, uint32_t crc, uint32_t usize,
                    DosStamp stamp, uint32_t external_attr) {
  // Every limit is checked before anything is written, so a throw leaves no partial entry in the
  // sink. The entry count stays below 0xffff because the end record stores it in 16 bits.
  if (offset_ > LIMIT || data.size() > LIMIT || name.size() > 0xffff || entries_.size() >= 0xffff)
    throw LauncherError("archive too large");
  // offset_ is read before the header goes out, so it marks where this entry's header starts.
  Entry e{name, method, stamp.time, stamp.date, crc, static_cast<uint32_t>(data.size()), usize,
          static_cast<uint32_t>(offset_), external_attr};
  std::string h;
  le32(h, 0x04034b50);
  le16(h, VERSION_NEEDED);
  le16(h, ascii(name) ? 0 : FLAG_UTF8);
  le16(h, method);
  le16(h, e.time);
  le16(h, e.date);
  le32(h, crc);
  le32(h, e.csize);
  le32(h, usize);
  le16(h, static_cast<uint32_t>(name.size()));
  // The extra field has zero length, matching the directory record.
  le16(h, 0);
  h += name;
  put(h);
  put(data);
  entries_.push_back(e);
}

void ZipWriter::add_file(const std::string& name, const std::string& content, DosStamp stamp) {
  if (content.size() > LIMIT) throw LauncherError("file too large for the archive: " + name);
  // The CRC and usize describe the uncompressed content, while csize in add is the deflated
  // length.
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  add(name, deflate_raw(content), METHOD_DEFLATED, crc, static_cast<uint32_t>(content.size()), stamp, DOS_ARCHIVE);
}

void ZipWriter::add_folder(const std::string& name, DosStamp stamp) {
  // A folder is stored with no data, so its CRC and both sizes are 0.
  add(name, std::string(), METHOD_STORED, 0, 0, stamp, DOS_DIRECTORY);
}

void ZipWriter::finish() {
  // The directory starts right after the last entry's data.
  uint64_t dir_start = offset_;
  std::string d;
  for (const auto& e : entries_) {
    le32(d, 0x02014b50);
    le16(d, VERSION_MADE_BY);
    le16(d, VERSION_NEEDED);
    le16(d, ascii(e.name) ? 0 : FLAG_UTF8);
    le16(d, e.method);
    le16(d, e.time);
    le16(d, e.date);
    le32(d, e.crc);
    le32(d, e.csize);
    le32(d, e.usize);
    le16(d, static_cast<uint32_t>(e.name.size()));
    le16(d, 0);  // extra
    le16(d, 0);  // comment
    le16(d, 0);  // disk
    le16(d, 0);  // internal attributes
    le32(d, e.external_attr);
    le32(d, e.offset);
    d += e.name;
  }
  // The directory's start and end must fit 32 bits, which is checked before it is written.
  if (dir_start > LIMIT || dir_start + d.size() > LIMIT) throw LauncherError("archive too large");
  put(d);
  std::string end;
  le32(end, 0x06054b50);
  // Both disk numbers are 0 for a single-part archive.
  le16(end, 0);
  le16(end, 0);
  // The entries on this disk, then the total, which are the same here.
  le16(end, static_cast<uint32_t>(entries_.size()));
  le16(end, static_cast<uint32_t>(entries_.size()));
  le32(end, static_cast<uint32_t>(d.size()));
  le32(end, static_cast<uint32_t>(dir_start));
  le16(end, 0);
  put(end);
}

}  // namespace orvane
