// Unit tables for the launcher's pure routines (run under Wine).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cleanup.h"
#include "config.h"
#include "digest_check.h"
#include "errors.h"
#include "file_lock.h"
#include "launcher_state.h"
#include "logger.h"
#include "md5.h"
#include "message_box.h"
#include "paths.h"
#include "text.h"
#include "ui_port.h"

using namespace orvane;

namespace {
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const LauncherError& e) {
    return e.what();
  }
  return "(no error)";
}

std::wstring scratch(const std::wstring& leaf) {
  const char* env = std::getenv("ORVANE_UNIT_SCRATCH");
  std::filesystem::path base = env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
  std::filesystem::path dir = base / leaf;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.wstring();
}
}  // namespace

TEST(OrvanePaths, FolderPartOfTheLauncherPath) {
  struct Case {
    const wchar_t* invoked;
    const wchar_t* folder;
    const wchar_t* webapp;
  } cases[] = {
      {L"C:\\Program Files\\Orvane\\Orvane.exe", L"C:\\Program Files\\Orvane", L"C:\\Program Files\\Orvane\\webapp"},
      {L"Orvane.exe", L"", L"webapp"},
      {L"Orvane", L"", L"webapp"},
      {L"C:\\Orvane.exe", L"C:\\", L"C:\\webapp"},
      {L"C:Orvane.exe", L"C:", L"C:webapp"},
      {L"tools/Orvane.exe", L"tools", L"tools\\webapp"},
      {L"..\\x\\Orvane.exe", L"..\\x", L"..\\x\\webapp"},
      {L"\\\\srv\\share\\Orvane.exe", L"\\\\srv\\share", L"\\\\srv\\share\\webapp"},
  };
  for (const auto& c : cases) {
    Paths p = make_paths(c.invoked);
    EXPECT_EQ(p.ORVANE_PATH, c.folder) << to_utf8(c.invoked);
    EXPECT_EQ(p.WEBAPP_PATH, c.webapp) << to_utf8(c.invoked);
  }
  Paths p = make_paths(L"D:\\o\\Orvane.exe");
  EXPECT_EQ(p.UI_PATH, L"D:\\o\\webapp\\applications\\view\\static\\Orvane.exe");
  EXPECT_EQ(p.UI_INDEX_FILE_PATH, L"D:\\o\\webapp\\applications\\view\\static\\resources\\app\\main.js");
  EXPECT_EQ(p.SERVER_CONFIG_PATH, L"D:\\o\\webapp\\conf\\Orvane_server_conf.json");
  EXPECT_EQ(p.LOCAL_APPVERSION_PATH, L"D:\\o\\webapp\\applications\\appversion");
  EXPECT_EQ(p.LOG_ZIP_PATH, L"D:\\o\\webapp\\logs_bak");
  EXPECT_EQ(p.PYTHON_TMP_PATH, L"D:\\o\\python_tmp");
  EXPECT_EQ(p.UPGREADE_TMP_PATH, L"D:\\o\\webapp\\package");
}

TEST(OrvaneConfig, ServerPortTable) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
    long long port;
  } cases[] = {
      {R"({"server_port": 8000})", nullptr, 8000},
      {R"({"server_port": 8000, "other": "x"})", nullptr, 8000},
      {R"({"server_port": -5})", nullptr, -5},  // the range is not checked
      {R"({"server_port": 99999})", nullptr, 99999},
      {R"({"server_port": 1, "server_port": 9001})", nullptr, 9001},
      {R"({"server_port": 0})", "key: server_port, value is null", 0},
      {R"({"server_port": null})", "key: server_port, value is null", 0},
      {R"({"server_port": false})", "key: server_port, value is null", 0},
      {R"({"server_port": ""})", "key: server_port, value is null", 0},
      {R"({"server_port": []})", "key: server_port, value is null", 0},
      {R"({"server_port": 0.0})", "key: server_port, value is null", 0},
      {R"({"server_port": "8000"})", "key: server_port, value type error", 0},
      {R"({"server_port": 8000.5})", "key: server_port, value type error", 0},
      {R"({"server_port": 8000.0})", "key: server_port, value type error", 0},
      {R"({"server_port": 8e3})", "key: server_port, value type error", 0},
      {R"({"server_port": true})", "key: server_port, value type error", 0},
      {R"({"server_port": [8000]})", "key: server_port, value type error", 0},
      {R"({"server_port": 18446744073709551615})", "key: server_port, value type error", 0},
      {R"({"port": 8000})", "'server_port'", 0},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(error_of([&] { parse_integer_setting(c.json, "server_port"); }), c.error) << c.json;
    } else {
      EXPECT_EQ(parse_integer_setting(c.json, "server_port"), c.port) << c.json;
    }
  }
  // Unreadable: not JSON, not an object, a byte-order mark, not UTF-8.
  for (const char* bad : {"", "{", "[8000]", "\xEF\xBB\xBF{\"server_port\": 8000}", "{\"server_port\": 8000, \"\xff\": 1}"})
    EXPECT_NE(error_of([&] { parse_integer_setting(bad, "server_port"); }), "(no error)") << bad;
}

TEST(OrvaneLanguage, MarkerTable) {
  struct Case {
    const char* marker;
    const char* lang;
  } cases[] = {
      {"V2.1_EN", "EN"},      {"V2.1_EN\r\n", "EN"},  {"V2.1_EN  \t\r\n", "EN"}, {"  V2.1_EN", "EN"},
      {"V2.1_en", "CN"},      {"", "CN"},             {"V2.1_CN", "CN"},         {"V2.1\nX_EN", "CN"},
      {"_EN", "EN"},          {"V2_EN.1", "CN"},      {"\nV2_EN", "CN"},         {"V2_EN\rmore", "EN"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang_of_marker(c.marker), c.lang) << c.marker;
}

TEST(OrvaneMd5, Rfc1321Suite) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.input), c.digest) << c.input;
  // Padding boundaries and piecewise updates agree with one-shot digests.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 8096u, 8097u}) {
    std::string data(len, '\0');
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>(i * 7 + 3);
    Md5 piecewise;
    for (size_t i = 0; i < len; i += 13) piecewise.update(data.data() + i, std::min<size_t>(13, len - i));
    EXPECT_EQ(piecewise.hexdigest(), md5_hex(data)) << len;
  }
}

TEST(OrvaneDigestCheck, CompareTable) {
  const std::string a = "0cc175b9c0f1b6a831c399e269772661", b = "900150983cd24fb0d6963f7d28e17f72",
                    c = "f96b697d7cb7938d525a2f31aaf161d0";
  DigestTable computed = {
      {"zk_libs", std::vector<std::string>{a, b}},
      {"applications/quillet", std::vector<std::string>{}},
      {"applications/inspection", std::vector<std::string>{c}},
      {"applications/manager", std::vector<std::string>{a}},
      {"nimbrel_tools/orvane.pkg", b},
  };
  auto stored = [&](nlohmann::ordered_json changes) {
    nlohmann::ordered_json j = {{"zk_libs", {b, a}},
                                {"applications/quillet", nlohmann::ordered_json::array()},
                                {"applications/inspection", {c}},
                                {"applications/manager", {a}},
                                {"nimbrel_tools/orvane.pkg", b}};
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.value().is_null())
        j.erase(it.key());
      else
        j[it.key()] = it.value();
    }
    return j;
  };
  struct Case {
    nlohmann::ordered_json changes;
    std::string error;
  } cases[] = {
      {nlohmann::ordered_json::object(), "(no error)"},
      {{{"zk_libs", {a}}}, "(no error)"},                // extra files in the folder
      {{{"zk_libs", {a, a, b}}}, "(no error)"},          // repeats and order do not matter
      {{{"applications/quillet", {a}}},
       "Check applications/quillet MD5 failed,reason = list_1 iten " + a + " not in list_2=[]"},
      {{{"zk_libs", {c}}},
       "Check zk_libs MD5 failed,reason = list_1 iten " + c + " not in list_2=['" + a + "', '" + b + "']"},
      {{{"zk_libs", {"A"}}}, "Check zk_libs MD5 failed,reason = list_1 iten A not in list_2=['" + a + "', '" + b + "']"},
      {{{"applications/manager", a}}, "Check applications/manager MD5 failed"},  // a string for a folder
      {{{"nimbrel_tools/orvane.pkg", {b}}},
       "Check nimbrel_tools/orvane.pkg MD5 failed,reason = list_1=['" + b + "'],or list_2=" + b + " is not list"},
      {{{"nimbrel_tools/orvane.pkg", a}}, "Check nimbrel_tools/orvane.pkg MD5 failed"},
      {{{"zk_libs", 5}}, "MD5 file X:\\md5 error"},
      {{{"zk_libs", nullptr}}, "MD5 file list not match"},
      {{{"sixth", {a}}}, "MD5 file list not match"},
      {{{"zk_libs", nullptr}, {"zk_lib", {a}}}, "MD5 file list not match"},
  };
  for (const auto& cs : cases)
    EXPECT_EQ(error_of([&] { is_md5_ok(stored(cs.changes), computed, "X:\\md5"); }), cs.error) << cs.changes.dump();
  EXPECT_EQ(error_of([&] { is_md5_ok(nlohmann::ordered_json::array(), computed, "X"); }), "MD5 file list not match");
}

TEST(OrvaneDigestCheck, FilesAndFolders) {
  std::wstring dir = scratch(L"digests");
  state().paths = make_paths(dir + L"\\Orvane.exe");
  const std::wstring webapp = state().paths.WEBAPP_PATH;
  EXPECT_EQ(relative_to_absolute_path("a/b/c.txt"), webapp + L"\\a\\b\\c.txt");
  std::filesystem::create_directories(webapp + L"\\tree\\sub\\deeper");
  std::filesystem::create_directories(webapp + L"\\tree\\empty");
  auto put = [&](const std::wstring& rel, const std::string& data) {
    FILE* f = _wfopen((webapp + L"\\" + rel).c_str(), L"wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  };
  put(L"tree\\abc.txt", "abc");
  put(L"tree\\sub\\a.txt", "a");
  put(L"tree\\sub\\deeper\\empty.txt", "");
  std::string big(20000, 'q');
  put(L"tree\\big.bin", big);
  EXPECT_EQ(get_md5_of_file(webapp + L"\\tree\\abc.txt"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(get_md5_of_file(webapp + L"\\tree\\big.bin"), md5_hex(big));
  auto list = get_md5_of_folder(webapp + L"\\tree");
  std::multiset<std::string> got(list.begin(), list.end());
  std::multiset<std::string> want = {"900150983cd24fb0d6963f7d28e17f72", md5_hex(big),
                                     "0cc175b9c0f1b6a831c399e269772661", "d41d8cd98f00b204e9800998ecf8427e"};
  EXPECT_EQ(got, want);
  // The folder's own files come before those of its subfolders.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(std::multiset<std::string>(list.begin(), list.begin() + 2),
            (std::multiset<std::string>{"900150983cd24fb0d6963f7d28e17f72", md5_hex(big)}));
  EXPECT_EQ(list[2], "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_TRUE(get_md5_of_folder(webapp + L"\\tree\\empty").empty());
  std::string missing_file = to_utf8(webapp + L"\\nope.txt"), missing_dir = to_utf8(webapp + L"\\nodir");
  EXPECT_EQ(error_of([&] { get_md5_of_file(webapp + L"\\nope.txt"); }), missing_file + " is not file");
  EXPECT_EQ(error_of([&] { get_md5_of_file(webapp + L"\\tree"); }), to_utf8(webapp + L"\\tree") + " is not file");
  EXPECT_EQ(error_of([&] { get_md5_of_folder(webapp + L"\\nodir"); }), missing_dir + " is not directory");
  EXPECT_EQ(error_of([&] { get_md5_of_folder(webapp + L"\\tree\\abc.txt"); }),
            to_utf8(webapp + L"\\tree\\abc.txt") + " is not directory");
}

TEST(OrvaneUiPort, PortLineTable) {
  const std::string set = "let port = 8000;";
  struct Case {
    std::string in;
    PortLineResult result;
    std::string out;
  } cases[] = {
      {"let port = 1;\n", PortLineResult::REWRITTEN, "let port = 8000;\r\n"},
      {"a\nlet port = 1;\nb", PortLineResult::REWRITTEN, "a\r\nlet port = 8000;\r\nb"},
      {"a\r\nlet port = 1;\r\nb\r\n", PortLineResult::REWRITTEN, "a\r\nlet port = 8000;\r\nb\r\n"},
      {"a\rlet port = 1;\rb", PortLineResult::REWRITTEN, "a\r\nlet port = 8000;\r\nb"},
      {"let port = 1;\nlet port = 2;\n", PortLineResult::REWRITTEN, "let port = 8000;\r\nlet port = 2;\r\n"},
      {"let port =;", PortLineResult::REWRITTEN, "let port = 8000;"},
      {"let port = getPort(); // ;", PortLineResult::REWRITTEN, "let port = 8000;"},
      {"\n\nlet port = 5;", PortLineResult::REWRITTEN, "\r\n\r\nlet port = 8000;"},
      {"const s = \"\xe4\xbd\xa0\";\nlet port = 1;\n", PortLineResult::REWRITTEN,
       "const s = \"\xe4\xbd\xa0\";\r\nlet port = 8000;\r\n"},
      {"  let port = 1;\n", PortLineResult::NOT_FOUND, ""},
      {"let port = 1; \n", PortLineResult::NOT_FOUND, ""},
      {"let port=1;\n", PortLineResult::NOT_FOUND, ""},
      {"let port = 1\n", PortLineResult::NOT_FOUND, ""},
      {"Let port = 1;\n", PortLineResult::NOT_FOUND, ""},
      {"x\n", PortLineResult::NOT_FOUND, ""},
      {"\n", PortLineResult::NOT_FOUND, ""},
      {"", PortLineResult::NO_LINES, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(rewrite_port_line(c.in, set, out), c.result) << c.in;
    if (c.result == PortLineResult::REWRITTEN) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(OrvaneCleanup, ParameterFileNames) {
  struct Case {
    const wchar_t* name;
    const wchar_t* port;  // nullptr: not a parameter file
  } cases[] = {
      {L"parameters_8000.py", L"8000"}, {L"parameters_08000.py", L"08000"}, {L"parameters_8001.pyc", L"8001"},
      {L"parameters_8001.py.bak", L"8001"}, {L"parameters_.py", nullptr}, {L"parameters_x1.py", nullptr},
      {L"xparameters_8000.py", nullptr}, {L"parameters_8000py", nullptr}, {L"Parameters_8000.py", nullptr},
      {L"parameters_8000", nullptr}, {L"parameters_1_2.py", nullptr},
  };
  for (const auto& c : cases) {
    auto port = parameter_file_port(c.name);
    if (c.port) {
      ASSERT_TRUE(port.has_value()) << to_utf8(c.name);
      EXPECT_EQ(*port, c.port);
    } else {
      EXPECT_FALSE(port.has_value()) << to_utf8(c.name);
    }
  }
}

TEST(OrvaneLog, RecordFormat) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 4;
  t.tm_sec = 9;
  EXPECT_EQ(format_log_record(t, Level::INFO, "Orvane start, args: ['a']"),
            "2024-03-05 07:04:09 root:INFO:Orvane start, args: ['a']");
  t.tm_hour = 17;
  EXPECT_EQ(format_log_record(t, Level::ERROR_, "x:y"), "2024-03-05 17:04:09 root:ERROR:x:y");
}

TEST(OrvaneText, Renderings) {
  EXPECT_EQ(py_list({"C:\\a\\Orvane.exe", "it's"}), "['C:\\\\a\\\\Orvane.exe', 'it\\'s']");
  EXPECT_EQ(bytes_repr("OK\r\n\x01\xff"), "b'OK\\r\\n\\x01\\xff'");
  EXPECT_EQ(fill("Port: {} by {}", {"8000", "web2py.exe"}), "Port: 8000 by web2py.exe");
  EXPECT_EQ(strip(" \t 12345\r\n"), "12345");
  for (const char* digits : {"0", "12345"}) EXPECT_TRUE(all_decimal_digits(digits)) << digits;
  for (const char* other : {"", "12 34", "-1", "12a", "１２", "1&calc"}) EXPECT_FALSE(all_decimal_digits(other)) << other;
}

TEST(OrvaneFileLock, ExclusiveTimeoutAndRelease) {
  std::wstring dir = scratch(L"lock");
  ASSERT_TRUE(SetCurrentDirectoryW(dir.c_str()));
  wchar_t cwd[MAX_PATH];
  dir.assign(cwd, GetCurrentDirectoryW(MAX_PATH, cwd));
  {
    FileLock first(L"Orvane");
    EXPECT_EQ(first.lockfile(), dir + L"\\Orvane.lock");
    first.acquire();
    EXPECT_TRUE(std::filesystem::exists(dir + L"\\Orvane.lock"));
    FileLock second(L"Orvane", 0.3, 0.05);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(error_of([&] { second.acquire(); }), "Timeout occured.");
    EXPECT_GE(GetTickCount() - t0, 250u);
    EXPECT_FALSE(second.is_locked());
    second.release();  // not held: nothing happens
    EXPECT_TRUE(std::filesystem::exists(dir + L"\\Orvane.lock"));
    first.release();
    EXPECT_FALSE(std::filesystem::exists(dir + L"\\Orvane.lock"));
    {
      FileLockScope scope(second);
      EXPECT_TRUE(second.is_locked());
    }
    EXPECT_FALSE(second.is_locked());
    first.acquire();  // released by the destructor below
  }
  EXPECT_FALSE(std::filesystem::exists(dir + L"\\Orvane.lock"));
  // Any failure other than an existing file is passed on at once.
  FileLock nowhere(L"no_such_folder\\Orvane");
  std::string err = error_of([&] { nowhere.acquire(); });
  EXPECT_NE(err, "(no error)");
  EXPECT_NE(err, "Timeout occured.");
}
