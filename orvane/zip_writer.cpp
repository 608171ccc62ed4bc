/*
 * Writes zip archives without zip64. add writes each entry's local header and data as it goes and
 * keeps the entry's central-directory fields, and finish writes the central directory and the end
 * record after all entries have been added. offset_ counts the bytes written through put, so it
 * gives each local header's offset and the start of the directory. zip_folder walks a folder tree
 * with the Find calls, adding deflated files and folder entries, and deletes the archive when
 * anything throws.
 */
#include "zip_writer.h"

#include <windows.h>
#include <zlib.h>

#include <exception>

#include "errors.h"
#include "files.h"
#include "text.h"

namespace orvane {

namespace {
// Zip fields are little-endian, and only the low 16 bits of v are kept, so 0x1234 is appended as
// the bytes 0x34, 0x12.
void le16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void le32(std::string& s, uint32_t v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}
constexpr uint32_t LIMIT = 0xffffffffu;  // no zip64: every size and offset fits 32 bits
// General-purpose bit 11 of the zip format marks an entry name as UTF-8.
constexpr uint16_t FLAG_UTF8 = 1u << 11;
constexpr uint16_t VERSION_NEEDED = 20;
constexpr uint16_t VERSION_MADE_BY = 20;  // MS-DOS attributes, format 2.0

bool ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Negative window bits make zlib write raw deflate data, without the zlib header and trailer,
// which is the form zip entries hold. The output is sized by deflateBound so that one Z_FINISH
// call can finish the stream, and any result other than Z_STREAM_END is an error.
std::string deflate_raw(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw LauncherError("deflate init failed");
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

ZipWriter::ZipWriter(const std::wstring& archive_path) {
  fp_ = _wfopen(archive_path.c_str(), L"wb");
  if (!fp_) throw LauncherError("cannot create " + py_quote(to_utf8(archive_path)) + ": " + win32_message(GetLastError()));
}

ZipWriter::~ZipWriter() {
  if (fp_) std::fclose(fp_);
}

// offset_ advances only after a complete write, so it matches the bytes written to the file so
// far.
void ZipWriter::put(const std::string& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), fp_) != bytes.size()) throw LauncherError("archive write failed");
  offset_ += bytes.size();
}

void ZipWriter::add(const std::string& name, const std::string& data, uint16_t method, uint32_t crc, uint32_t usize,
                    uint16_t time, uint16_t date, uint32_t external_attr) {
  // These checks keep the 32-bit local-header offset, the 32-bit compressed size and the 16-bit
  // name length exact.
  if (offset_ > LIMIT || data.size() > LIMIT || name.size() > 0xffff) throw LauncherError("archive too large");
  Entry e{name, method, time, date, crc, static_cast<uint32_t>(data.size()), usize, static_cast<uint32_t>(offset_),
          external_attr};
  std::string h;
  le32(h, 0x04034b50);
  le16(h, VERSION_NEEDED);
  // The UTF-8 flag is set only for names that contain a byte of 0x80 or above.
  le16(h, ascii(name) ? 0 : FLAG_UTF8);
  le16(h, method);
  le16(h, time);
  le16(h, date);
  le32(h, crc);
  le32(h, e.csize);
  le32(h, usize);
  le16(h, static_cast<uint32_t>(name.size()));
  le16(h, 0);
  h += name;
  put(h);
  put(data);
  entries_.push_back(e);
}

void ZipWriter::add_file(const std::string& name, const std::string& content, uint16_t time, uint16_t date) {
  if (content.size() > LIMIT) throw LauncherError("file too large for the archive: " + name);
  // The CRC is taken over the uncompressed content.
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  add(name, deflate_raw(content), Z_DEFLATED, crc, static_cast<uint32_t>(content.size()), time, date,
      FILE_ATTRIBUTE_ARCHIVE);
}

void ZipWriter::add_folder(const std::string& name, uint16_t time, uint16_t date) {
  // A folder is stored (method 0) with no data, a zero CRC and zero sizes.
  add(name, std::string(), 0, 0, 0, time, date, FILE_ATTRIBUTE_DIRECTORY);
}

void ZipWriter::finish() {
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
  put(d);
  // This check comes after the directory bytes are written, because only the end record's 32-bit
  // offset and 16-bit counts need it. A throw here leaves a partial file behind.
  if (dir_start > LIMIT || entries_.size() > 0xffff) throw LauncherError("archive too large");
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, static_cast<uint32_t>(entries_.size()));
  le16(end, static_cast<uint32_t>(entries_.size()));
  le32(end, static_cast<uint32_t>(d.size()));
  le32(end, static_cast<uint32_t>(dir_start));
  le16(end, 0);
  put(end);
  // fp_ is cleared whichever way the close ends, so that the destructor does not close the file a
  // second time.
  if (std::fclose(fp_) != 0) {
    fp_ = nullptr;
    throw LauncherError("archive write failed");
  }
  fp_ = nullptr;
}

namespace {
// The file time is converted to local time first because DOS stamps carry no time zone. If either
// conversion fails, the stamp is midnight of 1980-01-01: month 1 in bits 5 to 8 and day 1 in the
// low bits.
void dos_stamp(const FILETIME& ft, uint16_t& time, uint16_t& date) {
  FILETIME local;
  WORD d = 0, t = 0;
  if (FileTimeToLocalFileTime(&ft, &local) && FileTimeToDosDateTime(&local, &d, &t)) {
    time = t;
    date = d;
  } else {
    time = 0;
    date = (1 << 5) | 1;  // 1980-01-01
  }
}

// The listing is collected and the search handle is closed before anything is added, so no handle
// stays open while subfolders are walked. Folders are not descended when they are reparse points,
// so linked folders are not followed.
void add_tree(ZipWriter& zip, const std::wstring& dir, const std::string& prefix) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) throw LauncherError("cannot list " + py_quote(to_utf8(dir)) + ": " + win32_message(GetLastError()));
  std::vector<WIN32_FIND_DATAW> entries;
  do {
    std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") entries.push_back(fd);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  for (const auto& e : entries) {
    std::wstring path = dir + L"\\" + e.cFileName;
    // Names carry their folders' prefixes, so b.txt inside folder a becomes "a/b.txt".
    std::string name = prefix + to_utf8(e.cFileName);
    uint16_t t, d;
    dos_stamp(e.ftLastWriteTime, t, d);
    if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      zip.add_folder(name + "/", t, d);
      if (!(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) add_tree(zip, path, name + "/");
    } else {
      zip.add_file(name, read_file(path), t, d);
    }
  }
}
}  // namespace

// created is set only after the constructor has opened the file, so a failed open never deletes an
// existing file of that name. When the catch block runs, zip has already been destroyed and its
// file closed, so DeleteFileW can remove it. finish is inside the try, so a failure there also
// removes the archive.
void zip_folder(const std::wstring& folder, const std::wstring& archive_path) {
  bool created = false;
  try {
    ZipWriter zip(archive_path);
    created = true;
    add_tree(zip, folder, "");
    zip.finish();
  } catch (...) {
    // A half-written archive is worse than none.
    if (created) DeleteFileW(archive_path.c_str());
    throw;
  }
}

}  // namespace orvane
