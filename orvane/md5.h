// MD5 message digest (RFC 1321).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

class Md5 {
 public:
  Md5();
  void update(const void* data, size_t len);
  // The digest as 32 lower-case hexadecimal digits; the object is spent afterwards.
  std::string hexdigest();

 private:
  void block(const unsigned char* p);
  uint32_t a_, b_, c_, d_;
  uint64_t bytes_ = 0;
  unsigned char buf_[64];
  size_t used_ = 0;
};

std::string md5_hex(std::string_view data);

}  // namespace orvane
