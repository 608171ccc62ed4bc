#include "cleanup_rules.h"

#include <cstdio>
#include <functional>
#include <regex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "path_confinement.h"
#include "paths.h"
#include "text.h"

namespace orvane {

std::optional<std::wstring> parameter_file_port(const std::wstring& name) {
  static const std::wregex re(L"parameters_([0-9]+)\\.py");
  std::wsmatch m;
  if (!std::regex_search(name, m, re, std::regex_constants::match_continuous)) return std::nullopt;
  return m[1].str();
}

bool cover_copy_skips(const std::wstring& name, bool is_zk_libs) {
  std::string n = to_utf8(name);
  if (!is_zk_libs && ends_with(n, ".pyc")) return true;
  return starts_with(n, ".git") || starts_with(n, ".idea");
}

bool starts_zk_libs_tree(const std::wstring& folder_name) {
  return folder_name == L"zk_libs" || folder_name == L"applications";
}

std::string render_fail_table(const FailTable& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [s, d] : table) {
    out += (first ? "" : ", ") + py_quote(to_utf8(s)) + ": " + py_quote(to_utf8(d));
    first = false;
  }
  return out + "}";
}

namespace {
// Appends `s` as a JSON string, escaped as the JSON library writes it.
void append_json_text(std::string& out, std::string_view s) {
  out += '"';
  size_t plain = 0;  // start of the characters not yet appended
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        out += buf;
      }
    }
  }
  out.append(s, plain);
  out += '"';
}

// Reads "fail_path.json" event by event. Only the top-level members are kept; a nested
// value is only rendered for the log. Nothing here recurses, so however deep a value
// nests it costs heap, not stack. The texts of all members go into one store, and
// repeated sources are found by one hash table once the whole list is read, so that
// reading is linear in the list's size.
class FailListReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The texts kept are about as long as the text they are read from.
  explicit FailListReader(size_t text_size) { texts_.reserve(text_size); }

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(nlohmann::json(v).dump()); }
  bool binary(binary_t&) override { return not_an_object(); }

  bool string(string_t& v) override {
    if (!started_) return not_an_object();
    if (nested_.empty()) {
      members_.push_back({key_, {texts_.size(), v.size()}, true});
      texts_ += v;
      return true;
    }
    before_value();
    append_json_text(value_, v);
    return true;
  }

  bool start_object(std::size_t) override {
    if (!started_) return started_ = true;
    open('{', true);
    return true;
  }
  bool start_array(std::size_t) override {
    if (!started_) return not_an_object();
    open('[', false);
    return true;
  }

  bool key(string_t& k) override {
    if (nested_.empty()) {
      key_ = {texts_.size(), k.size()};
      texts_ += k;
      return true;
    }
    if (value_.back() != '{') value_ += ',';
    append_json_text(value_, k);
    value_ += ':';
    return true;
  }

  bool end_object() override { return close('}'); }
  bool end_array() override { return close(']'); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

  FailList take(size_t text_size) {
    FailList list;
    list.texts = std::make_unique<const std::string>(std::move(texts_));
    std::string_view texts = *list.texts;
    auto text = [&](Span s) { return texts.substr(s.at, s.size); };

    // Where each source first stands, and which of its members gives the value.
    const size_t n = members_.size(), none = n;
    std::vector<size_t> last(n);
    {
      std::unordered_map<std::string_view, size_t> first;
      first.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        auto [at, added] = first.try_emplace(text(members_[i].source), i);
        if (added) {
          last[i] = i;
        } else {
          last[at->second] = i;
          last[i] = none;  // a repeat: no entry of its own
        }
      }
    }

    list.entries.reserve(n);
    std::string& out = list.rendered;
    out.reserve(text_size);  // about as long as the text read, less its blanks
    out += '{';
    for (size_t i = 0; i < n; ++i) {
      if (last[i] == none) continue;
      const Member& value = members_[last[i]];
      std::string_view source = text(members_[i].source);
      list.entries.push_back({source, value.is_text ? text(value.value) : std::string_view(), value.is_text});
      if (out.size() > 1) out += ',';
      append_json_text(out, source);
      out += ':';
      if (value.is_text)
        append_json_text(out, text(value.value));
      else
        out += text(value.value);
    }
    out += '}';
    return list;
  }

 private:
  struct Span {
    size_t at, size;  // in texts_
  };
  struct Member {
    Span source;
    Span value;  // the destination, or the value as rendered when it is no text
    bool is_text;
  };

  bool not_an_object() {
    error_ = "fail_path.json is not a JSON object";
    return false;
  }

  bool scalar(const std::string& text) {
    if (!started_) return not_an_object();
    if (nested_.empty()) {
      value_ = text;
      member_done();
    } else {
      before_value();
      value_ += text;
    }
    return true;
  }

  void before_value() {
    if (!nested_.back() && value_.back() != '[') value_ += ',';
  }

  void open(char bracket, bool is_object) {
    if (nested_.empty()) {
      value_.clear();
    } else {
      before_value();
    }
    value_ += bracket;
    nested_.push_back(is_object);
  }

  bool close(char bracket) {
    if (nested_.empty()) return true;  // the end of the list itself
    value_ += bracket;
    nested_.pop_back();
    if (nested_.empty()) member_done();
    return true;
  }

  // A member whose value is no text: its rendering is kept.
  void member_done() {
    members_.push_back({key_, {texts_.size(), value_.size()}, false});
    texts_ += value_;
    value_.clear();
  }

  bool started_ = false;
  std::vector<bool> nested_;  // the containers open inside the current member: true for an object
  Span key_{};
  std::string value_;  // the current member's value as rendered so far
  std::string texts_;  // the sources and values of all members
  std::vector<Member> members_;  // in file order, repeated sources included
  std::string error_;
};
}  // namespace

FailList parse_fail_list(const std::string& text) {
  if (!is_valid_utf8(text)) throw LauncherError("fail_path.json is not UTF-8 text");
  // The reader takes a NUL byte for the end of the text, which would leave whatever
  // follows it unread; JSON has no place for one outside a string, nor inside unescaped.
  if (size_t nul = text.find('\0'); nul != std::string::npos)
    throw LauncherError("fail_path.json holds a NUL byte at offset " + std::to_string(nul));
  FailListReader reader(text.size());
  if (!nlohmann::json::sax_parse(text, &reader))
    throw LauncherError(reader.error().empty() ? "fail_path.json cannot be read" : reader.error());
  return reader.take(text.size());
}

std::optional<CopyPaths> confined_copy(const std::wstring& source, const std::wstring& destination,
                                       const std::wstring& staging, const std::wstring& installation,
                                       const std::wstring& cwd,
                                       const std::function<bool(const std::wstring&)>& is_folder) {
  auto src = normalize_path(source, cwd);
  auto dst = normalize_path(destination, cwd);
  auto staging_abs = normalize_path(staging, cwd);
  auto installation_abs = normalize_path(installation, cwd);
  if (!src || !dst || !staging_abs || !installation_abs) return std::nullopt;
  if (!is_below(*src, *staging_abs)) return std::nullopt;
  std::wstring target = *dst;
  if (is_folder(target)) target += (target.back() == L'\\' ? L"" : L"\\") + last_component(*src);
  if (!is_below(target, *installation_abs)) return std::nullopt;
  return CopyPaths{*src, target};
}

}  // namespace orvane
