/*
 * Converts between UTF-8 and wide strings through one strict decoder that both the conversions and
 * the validity test share, and provides the trimming, prefix tests and quoted renderings used in
 * messages. to_wide and to_utf8 turn each invalid sequence or lone surrogate into U+FFFD instead
 * of failing, while is_valid_utf8 stops at the first one. fill and fill_printf share fill_marker,
 * which replaces markers from left to right.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace orvane {

namespace {
constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at `i` and advances; false for an invalid sequence (overlong
// forms, surrogates and values above U+10FFFF included), which then spans one byte.
bool decode(std::string_view s, size_t& i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // A sequence cut off by the end of the text fails, advancing one byte, so each leftover byte
  // becomes its own U+FFFD.
  if (i + len > s.size()) {
    ++i;
    return false;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    // Each continuation byte adds 6 bits. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += len;
  return true;
}

// The caller must pass a value no higher than 0x10FFFF and outside the surrogate range; to_utf8
// replaces any other value before calling.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string fill_marker(std::string_view pattern, std::string_view marker, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Markers left over after the last argument are copied literally, and surplus arguments are
    // ignored: fill("{}-{}", {"a"}) gives "a-{}".
    if (next < args.size() && pattern.substr(i, marker.size()) == marker) {
      out += args[next++];
      // The loop's own increment steps over the marker's last character.
      i += marker.size() - 1;
    } else {
      out += pattern[i];
    }
  }
  return out;
}
}  // namespace

std::wstring to_wide(std::string_view s) {
  // Never more units than bytes (four bytes give at most a surrogate pair), so the
  // text is written in place: log records of many megabytes pass through here.
  std::wstring out(s.size(), L'\0');
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!decode(s, i, cp)) cp = REPLACEMENT;
    // With 2-byte wchar_t, a code point above U+FFFF becomes a surrogate pair: U+1F600 leaves
    // 0xF600, which splits into 0xD83D and 0xDE00.
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out[n++] = static_cast<wchar_t>(0xD800 + (cp >> 10));
        out[n++] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        continue;
      }
    }
    out[n++] = static_cast<wchar_t>(cp);
  }
  // Trims the string to the units actually written.
  out.resize(n);
  return out;
}

std::string to_utf8(std::wstring_view w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = static_cast<char32_t>(w[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      cp &= 0xFFFF;
      // Only a high surrogate followed by a low one is combined. A lone surrogate, either half,
      // reaches the next check and becomes U+FFFD.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
        char32_t low = static_cast<char32_t>(w[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    // This also catches 4-byte wchar_t values beyond Unicode's range.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
    put_utf8(out, cp);
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!decode(s, i, cp)) return false;
  }
  return true;
}

// A string made only of blanks gives "".
std::string strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
// substr clamps to the string's length, so a head longer than s compares unequal.
bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

std::string py_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Only the backslash and the single quote are escaped; line ends and other bytes pass through
    // unchanged.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_quote(items[i]);
  }
  return out + "]";
}

std::string bytes_repr(std::string_view raw) {
  std::string out = "b'";
  for (unsigned char c : raw) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes, and every byte from 0x7f up, become \x with two lowercase hex
        // digits, so 0xE4 gives \xe4.
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "'";
}

std::string fill(std::string_view pattern, const std::vector<std::string>& args) {
  return fill_marker(pattern, "{}", args);
}

std::string fill_printf(std::string_view pattern, const std::vector<std::string>& args) {
  return fill_marker(pattern, "%s", args);
}

}  // namespace orvane
