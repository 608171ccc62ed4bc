// Unit tables for the launcher's rules that need no Windows; they run natively (normal
// and sanitizer builds) and, built by the cross compiler, under Wine.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cleanup_rules.h"
#include "command_words.h"
#include "config_rules.h"
#include "digest_rules.h"
#include "errors.h"
#include "launcher_error_text.h"
#include "language.h"
#include "log_record.h"
#include "path_confinement.h"
#include "paths.h"
#include "port_line.h"
#include "text.h"
#include "zip_layout.h"

using namespace orvane;
using namespace std::string_literals;

namespace {
// Gives the normalised path as UTF-8, or "(none)" for a refusal, so one EXPECT_EQ compares both
// outcomes and prints readable text when it fails.
std::string show(const std::optional<std::wstring>& w) { return w ? to_utf8(*w) : "(none)"; }
}  // namespace

// Each invoked path splits at its last separator, '\' or '/': the part before it is the folder, a
// drive root keeps its backslash ("C:\") and a bare name gives an empty folder. webapp is joined
// with a backslash except after an empty folder, a bare "C:" or a root, so "C:" gives "C:webapp"
// and "" gives "webapp".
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
  // All derived paths hang off the install folder D:\o: most lie under its webapp folder, while
  // PYTHON_TMP_PATH sits beside webapp.
  Paths p = make_paths(L"D:\\o\\Orvane.exe");
  EXPECT_EQ(p.UI_PATH, L"D:\\o\\webapp\\applications\\view\\static\\Orvane.exe");
  EXPECT_EQ(p.UI_INDEX_FILE_PATH, L"D:\\o\\webapp\\applications\\view\\static\\resources\\app\\main.js");
  EXPECT_EQ(p.SERVER_CONFIG_PATH, L"D:\\o\\webapp\\conf\\Orvane_server_conf.json");
  EXPECT_EQ(p.LOCAL_APPVERSION_PATH, L"D:\\o\\webapp\\applications\\appversion");
  EXPECT_EQ(p.LOG_ZIP_PATH, L"D:\\o\\webapp\\logs_bak");
  EXPECT_EQ(p.PYTHON_TMP_PATH, L"D:\\o\\python_tmp");
  EXPECT_EQ(p.UPGREADE_TMP_PATH, L"D:\\o\\webapp\\package");
  // relative_to_absolute_path turns '/' into '\' and joins the result to the base; with an empty
  // base the result stays relative.
  EXPECT_EQ(relative_to_absolute_path(p.WEBAPP_PATH, "a/b/c.txt"), L"D:\\o\\webapp\\a\\b\\c.txt");
  EXPECT_EQ(relative_to_absolute_path(L"", "a/b"), L"a\\b");
}

// Normalisation yields one absolute form: '/' becomes '\', empty and "." components are dropped, a
// trailing separator goes except at a root, and ".." never climbs above the drive root or the
// \\server\share prefix (three ".." under C:\a land on C:\b). Letter case is kept as written.
TEST(OrvanePaths, NormalisedForm) {
  // Relative paths resolve against cwd. An empty path is cwd itself, and a rooted one takes cwd's
  // drive. A drive-relative one is accepted only for cwd's drive, matched without case, and comes
  // back in cwd's spelling ("c:rel" gives "C:\work\inst\rel"). D:rel has no known current folder
  // and is refused.
  const std::wstring cwd = L"C:\\work\\inst";
  struct Case {
    std::wstring path;
    const wchar_t* normal;  // nullptr: refused
  } cases[] = {
      {L"C:\\a\\b", L"C:\\a\\b"},
      {L"C:/a//b/./c/", L"C:\\a\\b\\c"},
      {L"C:\\a\\..\\..\\..\\b", L"C:\\b"},
      {L"C:\\", L"C:\\"},
      {L"C:\\..", L"C:\\"},
      {L"c:\\A", L"c:\\A"},
      {L"x.txt", L"C:\\work\\inst\\x.txt"},
      {L"..\\x", L"C:\\work\\x"},
      {L"webapp\\package\\..\\..\\..\\..\\x", L"C:\\x"},
      {L"", L"C:\\work\\inst"},
      {L"\\top\\x", L"C:\\top\\x"},
      {L"/top/x", L"C:\\top\\x"},
      {L"C:rel", L"C:\\work\\inst\\rel"},
      {L"c:rel", L"C:\\work\\inst\\rel"},
      {L"C:", L"C:\\work\\inst"},
      {L"D:rel", nullptr},
      {L"\\\\srv\\share\\a\\..\\..\\b", L"\\\\srv\\share\\b"},
      {L"//srv/share", L"\\\\srv\\share"},
      {L"\\\\srv", nullptr},
      {L"\\\\srv\\", nullptr},
      {L"\\\\?\\C:\\x", nullptr},
      {L"\\\\.\\C:\\x", nullptr},
      {L"//?/C:/x", nullptr},
      {L"\\??\\C:\\x", nullptr},
      {L"C:\\a\\...\\b", nullptr},
      {L"C:\\a\\.. \\b", nullptr},
      {L"C:\\a\\ \\b", nullptr},
      {L"C:\\a.\\b c", L"C:\\a.\\b c"},
      {std::wstring(L"C:\\a\0\\..\\b", 9), nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_path(c.path, cwd);
    EXPECT_EQ(show(got), c.normal ? to_utf8(c.normal) : "(none)") << to_utf8(c.path);
  }
  // Against a share, and against a current folder that is no absolute path.
  EXPECT_EQ(show(normalize_path(L"\\x", L"\\\\srv\\share\\dir")), "\\\\srv\\share\\x");
  EXPECT_EQ(show(normalize_path(L"..\\..\\..\\y", L"\\\\srv\\share\\dir")), "\\\\srv\\share\\y");
  EXPECT_EQ(show(normalize_path(L"C:rel", L"\\\\srv\\share")), "(none)");
  EXPECT_EQ(show(normalize_path(L"x", L"work")), "(none)");
}

// Each device name is tried as the last component, a middle folder, the whole path, part of a
// relative path, on a share, and as a component that a later ".." would remove, which is still
// refused. Matching ignores case and also catches an extension, trailing dots or spaces, a colon
// with a stream, the superscripts ¹ ² ³ after COM and LPT, and CONIN$ / CONOUT$.
TEST(OrvanePaths, DeviceNamesAreNoPlainPaths) {
  const std::wstring cwd = L"C:\\work\\inst";
  // Any component that Windows opens as a legacy device makes the path none.
  for (const wchar_t* device :
       {L"CON", L"con", L"Prn", L"aUx", L"NUL", L"COM1", L"com9", L"LPT1", L"lpt9", L"NUL.txt", L"com2.tar.gz",
        L"nul.", L"NUL...", L"NUL ", L"nul  .txt", L"LPT1 . log", L"AUX:", L"prn:stream", L"NUL:.txt",
        L"COM\u00b9", L"com\u00b2.log", L"LPT\u00b3", L"lpt\u00b9 .", L"CONIN$", L"conin$", L"CONOUT$",
        L"ConOut$", L"conout$.txt", L"CONIN$ .log", L"conout$:", L"CONIN$..."}) {
    std::wstring d = device;
    for (const std::wstring& path : {L"C:\\inst\\webapp\\" + d, L"C:\\inst\\" + d + L"\\x.txt", d, L"sub/" + d,
                                     L"\\\\srv\\share\\" + d, L"C:\\inst\\" + d + L"\\..\\x.txt"})
      EXPECT_EQ(show(normalize_path(path, cwd)), "(none)") << to_utf8(path);
    // A device name inside the current folder also refuses a relative path resolved against it.
    EXPECT_EQ(show(normalize_path(L"x.txt", L"C:\\inst\\" + d)), "(none)") << to_utf8(d);
  }
  // Names that only look like one stay plain components.
  for (const wchar_t* name :
       {L"CONX", L"CON1", L"xnul", L"nul_x", L"NUL-1.txt", L"con_fig.json", L"COM", L"COM0", L"COM10", L"LPT0",
        L"COMA", L"LPT\u2074", L"COM\u00b9\u00b2", L".nul", L" nul", L"AUXILIARY.txt", L"PRN1.log", L"CONIN",
        L"CONOUT", L"conin$x", L"conout$$", L"xconin$", L"CONIN1$", L"$conout"}) {
    // Look-alikes pass untouched: digit 0 or a number above 9, a fourth superscript or two of
    // them, extra letters around the word, a leading dot or space, or CONIN/CONOUT without its
    // '$'. The normalised path must equal the input exactly.
    std::wstring path = L"C:\\inst\\" + std::wstring(name) + L"\\x";
    EXPECT_EQ(show(normalize_path(path, cwd)), to_utf8(path)) << to_utf8(name);
  }
}

// is_below means strictly inside. The folder itself, a sibling sharing only a prefix (C:\ab
// against C:\a), another drive and an empty folder give false. ASCII letters compare without case,
// and a drive root holds every path on it but not itself.
TEST(OrvanePaths, Below) {
  struct Case {
    const wchar_t* path;
    const wchar_t* folder;
    bool below;
  } cases[] = {
      {L"C:\\a\\b", L"C:\\a", true},       {L"C:\\a\\b\\c", L"C:\\a", true},
      {L"C:\\a", L"C:\\a", false},         {L"C:\\ab", L"C:\\a", false},
      {L"c:\\A\\b", L"C:\\a", true},       {L"C:\\x", L"C:\\", true},
      {L"D:\\a\\b", L"C:\\a", false},      {L"C:\\", L"C:\\", false},
      {L"\\\\srv\\share\\x", L"\\\\srv\\share", true},
      {L"\\\\srv\\shares\\x", L"\\\\srv\\share", false},
      {L"C:\\a\\b", L"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_below(c.path, c.folder), c.below) << to_utf8(c.path) << " in " << to_utf8(c.folder);
  // same_path compares the whole paths with ASCII case folding, so one extra character at the end
  // makes them differ.
  EXPECT_TRUE(same_path(L"Z:\\Tmp\\x", L"z:\\tmp\\X"));
  EXPECT_FALSE(same_path(L"Z:\\tmp\\x", L"Z:\\tmp\\x2"));
  EXPECT_FALSE(same_path(L"Z:\\tmp\\\u00e9", L"Z:\\tmp\\\u00c9"));  // only A to Z fold
}

// A server whose program file can no longer be opened is known by the path it runs from.
TEST(OrvanePaths, SamePlace) {
  const std::wstring cwd = L"C:\\Inst";
  const std::wstring exe = L"C:\\Inst\\webapp\\web2py.exe";
  struct Case {
    std::wstring other;
    bool same;
  } cases[] = {
      {exe, true},
      {L"c:\\INST\\WebApp\\WEB2PY.EXE", true},
      {L"C:/Inst/webapp/web2py.exe", true},
      {L"C:\\Inst\\\\webapp\\.\\web2py.exe", true},
      {L"C:\\Inst\\other\\..\\webapp\\web2py.exe", true},
      {L"webapp\\web2py.exe", true},  // as a launcher started by bare name has it
      {L".\\webapp/web2py.exe", true},
      {L"\\Inst\\webapp\\web2py.exe", true},
      {L"\\\\?\\C:\\Inst\\webapp\\web2py.exe", true},
      {L"\\\\.\\C:\\Inst\\webapp\\web2py.exe", true},
      {L"C:\\Inst\\webapp\\web2py.exe.old", false},
      {L"C:\\Inst\\webapp\\web2py", false},
      {L"C:\\Inst2\\webapp\\web2py.exe", false},
      {L"C:\\Inst\\webapp\\Inst\\webapp\\web2py.exe", false},
      {L"D:\\Inst\\webapp\\web2py.exe", false},
      {L"C:\\Inst\\webapp\\web2py.ex\u00c9", false},  // only A to Z fold
      {L"C:\\Inst\\webapp\\web2py.exe\\x\\..", true},
      {L"\\\\?\\UNC\\srv\\share\\webapp\\web2py.exe", false},
      {L"\\\\?\\C:", false},
      {L"C:\\Inst\\webapp\\nul\\..\\web2py.exe", false},  // no plain path
      {L"", false},
  };
  // Both argument orders must give the same answer, so neither side of same_place is treated
  // differently.
  for (const auto& c : cases) {
    EXPECT_EQ(same_place(exe, c.other, cwd), c.same) << to_utf8(c.other);
    EXPECT_EQ(same_place(c.other, exe, cwd), c.same) << to_utf8(c.other);
  }
  EXPECT_TRUE(same_place(L"\\\\?\\UNC\\srv\\share\\w.exe", L"\\\\SRV\\share\\w.exe", cwd));
  EXPECT_TRUE(same_place(L"\\\\?\\unc\\srv\\share\\w.exe", L"//srv/share/w.exe", cwd));
  // Two paths without a plain form are not one place, even when written alike.
  EXPECT_FALSE(same_place(L"\\\\?\\C:", L"\\\\?\\C:", cwd));
  // A relative cwd gives no plain form either, so even identical relative paths are not one place.
  EXPECT_FALSE(same_place(L"x", L"x", L"relative"));
}

// confined_copy accepts a source strictly inside staging and a destination inside install. When
// the destination is an is_folder path, the source's file name is appended (target_dir gets
// \n.txt). Both come back normalised with their letter case kept.
TEST(OrvaneCleanup, UpdateCopiesStayInsideTheirFolders) {
  const std::wstring staging = L"Z:\\inst\\webapp\\package", install = L"Z:\\inst", cwd = L"Z:\\inst";
  const std::set<std::wstring> folders = {L"Z:\\inst", L"Z:\\inst\\webapp\\target_dir", L"Z:\\"};
  auto is_folder = [&](const std::wstring& p) { return folders.count(p) > 0; };
  struct Case {
    const wchar_t* source;
    const wchar_t* destination;
    const wchar_t* copy_from;  // nullptr: refused
    const wchar_t* copy_to;
  } cases[] = {
      {L"Z:\\inst\\webapp\\package\\new.txt", L"Z:\\inst\\webapp\\x.txt", L"Z:\\inst\\webapp\\package\\new.txt",
       L"Z:\\inst\\webapp\\x.txt"},
      {L"webapp/package/sub/n.txt", L"webapp\\x.txt", L"Z:\\inst\\webapp\\package\\sub\\n.txt",
       L"Z:\\inst\\webapp\\x.txt"},
      {L"Z:\\inst\\webapp\\package\\n.txt", L"Z:\\inst\\webapp\\target_dir", L"Z:\\inst\\webapp\\package\\n.txt",
       L"Z:\\inst\\webapp\\target_dir\\n.txt"},
      {L"Z:\\inst\\webapp\\package\\Orvane.exe", L"Z:\\inst", L"Z:\\inst\\webapp\\package\\Orvane.exe",
       L"Z:\\inst\\Orvane.exe"},
      {L"z:\\INST\\webapp\\PACKAGE\\n.txt", L"Z:\\inst\\webapp\\n.txt", L"z:\\INST\\webapp\\PACKAGE\\n.txt",
       L"Z:\\inst\\webapp\\n.txt"},
      // Sources outside the staging folder.
      {L"Z:\\inst\\secret.txt", L"Z:\\inst\\webapp\\x.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\..\\conf\\c.json", L"Z:\\inst\\webapp\\x.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package", L"Z:\\inst\\webapp\\x.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package2\\n.txt", L"Z:\\inst\\webapp\\x.txt", nullptr, nullptr},
      {L"\\\\?\\Z:\\inst\\webapp\\package\\n.txt", L"Z:\\inst\\webapp\\x.txt", nullptr, nullptr},
      {L"C:\\Windows\\win.ini", L"Z:\\inst\\webapp\\x.txt", nullptr, nullptr},
      // Destinations outside the installation.
      {L"Z:\\inst\\webapp\\package\\n.txt", L"Z:\\inst\\webapp\\..\\..\\evil.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\n.txt", L"..\\evil.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\n.txt", L"C:\\Windows\\evil.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\n.txt", L"Z:\\", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\n.txt", L"Z:\\inst2\\x.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\n.txt", L"Z:\\inst\\webapp\\...\\x.txt", nullptr, nullptr},
      // Legacy device names: a device is in no folder, neither as source nor as destination.
      {L"Z:\\inst\\webapp\\package\\n.txt", L"Z:\\inst\\webapp\\COM2", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\n.txt", L"Z:\\inst\\webapp\\nul.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\n.txt", L"Z:\\inst\\webapp\\target_dir\\Lpt1 .", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\PRN", L"Z:\\inst\\webapp\\x.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\LPT1", L"Z:\\inst\\webapp\\target_dir", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\aux\\n.txt", L"Z:\\inst\\webapp\\x.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\n.txt", L"Z:\\inst\\webapp\\CONOUT$", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\n.txt", L"Z:\\inst\\webapp\\conin$.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\CONIN$", L"Z:\\inst\\webapp\\x.txt", nullptr, nullptr},
      {L"Z:\\inst\\webapp\\package\\conout$", L"Z:\\inst\\webapp\\target_dir", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto copy = confined_copy(c.source, c.destination, staging, install, cwd, is_folder);
    std::string label = to_utf8(c.source) + " -> " + to_utf8(c.destination);
    // For a refused case only the absence of a result is checked.
    if (!c.copy_from) {
      EXPECT_FALSE(copy.has_value()) << label;
      continue;
    }
    ASSERT_TRUE(copy.has_value()) << label;
    EXPECT_EQ(to_utf8(copy->source), to_utf8(c.copy_from)) << label;
    EXPECT_EQ(to_utf8(copy->destination), to_utf8(c.copy_to)) << label;
  }
  // A launcher started by bare name: the installation is the current folder.
  auto bare = confined_copy(L"webapp\\package\\n.txt", L"webapp\\n.txt", L"webapp\\package", L"", cwd, is_folder);
  ASSERT_TRUE(bare.has_value());
  // With install empty, the destination is confined to cwd Z:\inst and returned absolute.
  EXPECT_EQ(bare->destination, L"Z:\\inst\\webapp\\n.txt");
}

// parse_fail_list keeps members in file order and marks whether each value is a string; rendered
// is compact JSON without spaces. Empty text, an array, an unclosed object and a value that is not
// UTF-8 each throw.
TEST(OrvaneCleanup, FailListAndMirrorRules) {
  FailList list = parse_fail_list(R"({"b": "x", "a": "y", "c": 5})");
  const auto& entries = list.entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].source, "b");  // file order
  EXPECT_EQ(entries[1].destination, "y");
  EXPECT_TRUE(entries[1].destination_is_text);
  EXPECT_FALSE(entries[2].destination_is_text);
  EXPECT_EQ(list.rendered, R"({"b":"x","a":"y","c":5})");
  for (const char* bad : {"", "[1]", "{", "{\"a\": \"\xff\"}"})
    EXPECT_NE(error_of([&] { parse_fail_list(bad); }), "(no error)") << bad;

  // cover_copy_skips drops .pyc files except in the zk_libs tree, and drops any name beginning
  // ".git" or ".idea" in both trees. A name that only ends in ".git", or "pyc" without the dot, is
  // kept.
  struct Skip {
    const wchar_t* name;
    bool zk_libs;
    bool skipped;
  } skips[] = {
      {L"mod.pyc", false, true},  {L"mod.pyc", true, false}, {L"mod.py", false, false},
      {L".git", true, true},      {L".gitignore", false, true}, {L".idea", true, true},
      {L".idea_x", false, true},  {L"x.git", false, false},     {L"pyc", false, false},
  };
  for (const auto& s : skips) EXPECT_EQ(cover_copy_skips(s.name, s.zk_libs), s.skipped) << to_utf8(s.name);
  // starts_zk_libs_tree is true for the two top folder names and compares them with case.
  EXPECT_TRUE(starts_zk_libs_tree(L"zk_libs"));
  EXPECT_TRUE(starts_zk_libs_tree(L"applications"));
  EXPECT_FALSE(starts_zk_libs_tree(L"Applications"));
  // render_fail_table writes a Python-style dict: single quotes, doubled backslashes and escaped
  // single quotes.
  EXPECT_EQ(render_fail_table({{L"C:\\a", L"C:\\b"}, {L"x'", L"y"}}), "{'C:\\\\a': 'C:\\\\b', 'x\\'': 'y'}");
}

TEST(OrvaneCleanup, FailListTable) {
  struct Case {
    std::string text;
    std::string rendered;  // empty: refused
    std::vector<std::string> sources;
  } cases[] = {
      {"{}", "{}", {}},
      {" {\"a\" : \"1\" ,\n\"b\":\"2\"} ", R"({"a":"1","b":"2"})", {"a", "b"}},
      // A repeated source keeps its first place and takes the value given last.
      {R"({"a":"1","b":"2","a":"3"})", R"({"a":"3","b":"2"})", {"a", "b"}},
      {R"({"a":[],"a":"x"})", R"({"a":"x"})", {"a"}},
      {R"({"a":"x","b":"y","a":[1]})", R"({"a":[1],"b":"y"})", {"a", "b"}},
      // Values that are no path are kept as the log shows them.
      {R"({"a":[1,{"x":[true,null,"s\"q"],"y":{}},[]],"b":{"k":-3,"l":2.5,"m":18446744073709551615},"c":"p"})",
       R"({"a":[1,{"x":[true,null,"s\"q"],"y":{}},[]],"b":{"k":-3,"l":2.5,"m":18446744073709551615},"c":"p"})",
       {"a", "b", "c"}},
      {"{\"caf\xc3\xa9\":\"\\u00e9\\n\"}", "{\"caf\xc3\xa9\":\"\xc3\xa9\\n\"}", {"caf\xc3\xa9"}},
      // What is no object, or no complete one, is refused as a whole.
      {"", "", {}},
      {"[]", "", {}},
      {"\"a\"", "", {}},
      {"5", "", {}},
      {"null", "", {}},
      {R"({"a":"1"} {"b":"2"})", "", {}},
      {R"({"a":"1",})", "", {}},
      {R"({"a":["1")", "", {}},
      {"{\"a\":\"\xff\"}", "", {}},
      // Only white space may follow the object; a NUL byte does not end the text.
      {"{\"a\":\"1\"} \r\n\t", R"({"a":"1"})", {"a"}},
      {"{\"a\":\"1\"}\0 this is not JSON {{{"s, "", {}},
      {"{\"a\":\"1\"}\0"s, "", {}},
      {"{\"a\":\"1\"}\n\0\n"s, "", {}},
      {"\0{\"a\":\"1\"}"s, "", {}},
      {"{\"a\":\"1\"} x", "", {}},
  };
  // The "s suffix on the NUL cases keeps the bytes after the NUL. Built from a plain literal, the
  // text would stop at the NUL, and the first of these cases would then parse.
  for (const auto& c : cases) {
    FailList list;
    // list is assigned only when parsing returns, so for a refusal only the error text is checked.
    std::string error = error_of([&] { list = parse_fail_list(c.text); });
    if (c.rendered.empty()) {
      EXPECT_NE(error, "(no error)") << c.text;
      continue;
    }
    EXPECT_EQ(error, "(no error)") << c.text;
    EXPECT_EQ(list.rendered, c.rendered) << c.text;
    std::vector<std::string> sources;
    for (const auto& e : list.entries) sources.emplace_back(e.source);
    EXPECT_EQ(sources, c.sources) << c.text;
  }
  // A top-level array is refused with this exact message.
  EXPECT_EQ(error_of([] { parse_fail_list("[{}]"); }), "fail_path.json is not a JSON object");
  // The entries stay valid wherever the list goes.
  FailList moved = [] {
    // Because the list is built and returned inside a lambda, the checks below read entries from a
    // list that outlived the scope where parse_fail_list filled it.
    FailList list = parse_fail_list(R"({"s":"d"})");
    return list;
  }();
  ASSERT_EQ(moved.entries.size(), 1u);
  EXPECT_EQ(moved.entries[0].source, "s");
  EXPECT_EQ(moved.entries[0].destination, "d");
}

// Nesting as deep as a file can hold costs no stack: a list whose member nests 50,000
// or 1,000,000 levels deep is read (its value is no path), and so is the same depth
// left unclosed or at the top, which are refused.
TEST(OrvaneCleanup, FailListNestedDeepIsReadWithoutRecursion) {
  for (size_t depth : {50000u, 1000000u}) {
    // The value is depth '[' followed by depth ']', nested empty arrays without spaces, so the
    // compact rendering must equal the input byte for byte.
    std::string value = std::string(depth, '[') + std::string(depth, ']');
    std::string text = R"({"a":)" + value + R"(,"z":"dest"})";
    // The deep value counts as a non-string member, and "z" after it is still found with its text.
    FailList list = parse_fail_list(text);
    ASSERT_EQ(list.entries.size(), 2u) << depth;
    EXPECT_FALSE(list.entries[0].destination_is_text);
    EXPECT_EQ(list.entries[1].destination, "dest");
    EXPECT_EQ(list.rendered, text);

    // depth objects of the form {"k": open in turn, the innermost holds 1, and all of them close
    // at the end.
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += R"({"k":)";
    objects += "1" + std::string(depth, '}');
    text = R"({"a":)" + objects + "}";
    list = parse_fail_list(text);
    EXPECT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.rendered, text);

    // The refused texts are the value left unclosed, the nesting at the top with no object around
    // it, and one ']' too many before the closing brace.
    for (const std::string& bad : {R"({"a":)" + std::string(depth, '['), std::string(depth, '[') + std::string(depth, ']'),
                                   R"({"a":)" + value + "]}"})
      EXPECT_NE(error_of([&] { parse_fail_list(bad); }), "(no error)") << depth;
  }
}

// 200,000 members (some 12 MB), each read once: every source in its place.
TEST(OrvaneCleanup, FailListLargeIsReadWhole) {
  // Sources and destinations differ only in the number, so comparing the first, middle and last
  // entries shows each member landed in its own place.
  const size_t count = 200000;
  auto source = [](size_t i) { return "Z:/inst/webapp/package/f" + std::to_string(i) + ".txt"; };
  auto destination = [](size_t i) { return "Z:/inst/webapp/f" + std::to_string(i) + ".txt"; };
  std::string text = "{";
  for (size_t i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + source(i) + "\":\"" + destination(i) + "\"";
  text += "}";
  FailList list = parse_fail_list(text);
  ASSERT_EQ(list.entries.size(), count);
  EXPECT_EQ(list.rendered, text);
  for (size_t i : {size_t{0}, count / 2, count - 1}) {
    EXPECT_EQ(list.entries[i].source, source(i));
    EXPECT_EQ(list.entries[i].destination, destination(i));
  }
  // The same sources again replace the values in place.
  std::string again = text.substr(0, text.size() - 1) + "," + text.substr(1);
  // again drops the closing brace of the first copy and the opening brace of the second: "{A,B}"
  // becomes "{A,B,A,B}". Every source appears twice, and the rendering must still equal the single
  // list.
  list = parse_fail_list(again);
  EXPECT_EQ(list.entries.size(), count);
  EXPECT_EQ(list.rendered, text);
}

// parameter_file_port returns the digits between "parameters_" and ".py" as text, leading zero
// included. Anything may follow ".py". The prefix is case-sensitive, the digits may not be empty
// or mixed with other characters, and ".py" with its dot must be present.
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

// parse_port_setting accepts an integer from 1 to 65535, and the last of repeated keys wins.
// 4294975296 is 2^32 + 8000, so a value cut to 32 bits would pass as 8000. The signed 64-bit
// minimum is likewise reported as out of range.
TEST(OrvaneConfig, ServerPortTable) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
    int port;
  } cases[] = {
      {R"({"server_port": 8000})", nullptr, 8000},
      {R"({"server_port": 8000, "other": "x"})", nullptr, 8000},
      {R"({"server_port": 1})", nullptr, 1},
      {R"({"server_port": 65535})", nullptr, 65535},
      {R"({"server_port": 1, "server_port": 9001})", nullptr, 9001},
      {R"({"server_port": 65536})", "key: server_port, value 65536 is not a port from 1 to 65535", 0},
      {R"({"server_port": -1})", "key: server_port, value -1 is not a port from 1 to 65535", 0},
      {R"({"server_port": 4294975296})", "key: server_port, value 4294975296 is not a port from 1 to 65535", 0},
      {R"({"server_port": -9223372036854775808})",
       "key: server_port, value -9223372036854775808 is not a port from 1 to 65535", 0},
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
  // Falsy values (0, 0.0, null, false, "" and []) read as "value is null". Strings, fractions,
  // 8000.0, 8e3, true, arrays and an integer above the signed 64-bit range are a type error. A
  // missing key throws with just the quoted name.
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(error_of([&] { parse_port_setting(c.json, "server_port"); }), c.error) << c.json;
    } else {
      EXPECT_EQ(parse_port_setting(c.json, "server_port"), c.port) << c.json;
    }
  }
  // The integer rule alone does not look at the range.
  EXPECT_EQ(parse_integer_setting(R"({"k": -5})", "k"), -5);
  // Unreadable: not JSON, not an object, a byte-order mark, not UTF-8.
  for (const char* bad : {"", "{", "[8000]", "\xEF\xBB\xBF{\"server_port\": 8000}", "{\"server_port\": 8000, \"\xff\": 1}"})
    EXPECT_NE(error_of([&] { parse_port_setting(bad, "server_port"); }), "(no error)") << bad;
  // The byte-order mark gets its own message rather than a general parse error.
  EXPECT_EQ(error_of([&] { parse_port_setting("\xEF\xBB\xBF{\"server_port\": 8000}", "server_port"); }),
            "Unexpected UTF-8 BOM");
}

// lang_of_marker takes the first line, ended by \n or \r, strips white space around it, and
// answers EN only when it ends in "_EN" in capitals. Anything else, empty text included, gives CN;
// "\nV2_EN" has an empty first line.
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

// command_of takes no words as START and accepts exactly one word, matched with case. A second
// word, even a repeat, makes the whole line INVALID.
TEST(OrvaneCommandWords, Table) {
  struct Case {
    std::vector<std::string> args;
    Command command;
  } cases[] = {
      {{}, Command::START},
      {{"start"}, Command::START},
      {{"stop"}, Command::STOP},
      {{"restart"}, Command::RESTART},
      {{"start_server"}, Command::START_SERVER},
      {{"--help"}, Command::HELP},
      {{"Start"}, Command::INVALID},
      {{""}, Command::INVALID},
      {{"-h"}, Command::INVALID},
      {{"start", "stop"}, Command::INVALID},
      {{"stop", "stop"}, Command::INVALID},
  };
  for (const auto& c : cases) EXPECT_EQ(command_of(c.args), c.command) << py_list(c.args);
  // The usage text has six lines, and the third is the restart line.
  EXPECT_EQ(USAGE_LINES.size(), 6u);
  EXPECT_EQ(USAGE_LINES[2], "       : restart server");
}

// Fixed inputs are paired with their expected lower-case hex digests.
TEST(OrvaneMd5, DigestText) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.input), c.digest) << c.input;
  // Files are read in blocks of 8096 bytes: pieces of that size agree with one update.
  std::string data(3 * 8096 + 17, '\0');
  // Byte i is i × 7 + 3 cut to 8 bits, so the pieces differ and a misplaced piece would change the
  // digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  Md5 piecewise;
  // Each update takes min(8096, bytes left): offsets 0, 8096 and 16192 take 8096 bytes, and 24288
  // takes the last 17.
  for (size_t i = 0; i < data.size(); i += 8096) piecewise.update(data.data() + i, std::min<size_t>(8096, data.size() - i));
  EXPECT_EQ(piecewise.hexdigest(), md5_hex(data));
}

// The file's upper-case digest in the text compares equal to lower-case a, and members keep their
// file order.
TEST(OrvaneDigestCheck, StoredList) {
  const std::string a = "0cc175b9c0f1b6a831c399e269772661";
  auto stored = read_stored_digests(R"({"zk_libs": [], "nimbrel_tools/orvane.pkg": "0CC175B9C0F1B6A831C399E269772661"})",
                                    "X:\\md5");
  EXPECT_EQ(stored["nimbrel_tools/orvane.pkg"], a);
  EXPECT_EQ(stored.begin().key(), "zk_libs");  // order kept
  // A table without the file's key is "list not match". A file value that is not a string, or a
  // top-level array, is an error naming the digest file path.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"zk_libs": []})", "MD5 file list not match"},
      {R"({"nimbrel_tools/orvane.pkg": ["a"]})", "MD5 file X:\\md5 error"},
      {R"({"nimbrel_tools/orvane.pkg": null})", "MD5 file X:\\md5 error"},
      {R"(["nimbrel_tools/orvane.pkg"])", "MD5 file X:\\md5 error"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_stored_digests(c.text, "X:\\md5"); }), c.error) << c.text;
  // Text that does not parse also throws.
  EXPECT_NE(error_of([&] { read_stored_digests("{", "X:\\md5"); }), "(no error)");
}

// computed holds a digest list for each folder and a single digest string for the file.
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
  // stored() starts from a table that matches computed and then applies changes: a null removes
  // the key, and any other value replaces or adds it.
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
  // Each stored folder digest must appear in the computed list, which may hold more. A miss names
  // the digest and prints the computed list quoted, in its order; "A" does not match a. A folder
  // given a string, or the file given another digest, fails without a reason, and the file given a
  // list fails with one. A value of another type is a digest-file error, and a missing, extra or
  // renamed key is "list not match".
  for (const auto& cs : cases)
    EXPECT_EQ(error_of([&] { is_md5_ok(stored(cs.changes), computed, "X:\\md5"); }), cs.error) << cs.changes.dump();
  // An array in place of the whole table is also "list not match".
  EXPECT_EQ(error_of([&] { is_md5_ok(nlohmann::ordered_json::array(), computed, "X"); }), "MD5 file list not match");
}

// rewrite_port_line replaces the first line that starts with "let port =" and ends in ';', with
// nothing before or after; leading blanks, a trailing space or a missing ';' are not matched.
TEST(OrvaneUiPort, PortLineTable) {
  const std::string set = ui_port_line_set(8000);
  EXPECT_EQ(set, "let port = 8000;");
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
  // Every line break, whether \n, \r\n or a lone \r, comes out as \r\n, and a last line without
  // one keeps none. Empty input gives NO_LINES while "\n" gives NOT_FOUND, and out is checked only
  // after a rewrite.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(rewrite_port_line(c.in, set, out), c.result) << c.in;
    if (c.result == PortLineResult::REWRITTEN) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// std::tm counts years from 1900 and months from 0, so 124 and 2 print as 2024-03. Each field is
// zero-padded to two digits.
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
  // Level::ERROR_ prints as ERROR, and hours use the 24-hour clock.
  EXPECT_EQ(format_log_record(t, Level::ERROR_, "x:y"), "2024-03-05 17:04:09 root:ERROR:x:y");
  // Each CR and each LF becomes one space, so "\r\n" leaves two spaces and the final "\n" one.
  EXPECT_EQ(format_log_record(t, Level::INFO, "two\r\nlines\n"), "2024-03-05 17:04:09 root:INFO:two  lines ");
}

TEST(OrvaneText, Renderings) {
  // py_list renders like Python's repr: single quotes, doubled backslashes and an escaped quote.
  EXPECT_EQ(py_list({"C:\\a\\Orvane.exe", "it's"}), "['C:\\\\a\\\\Orvane.exe', 'it\\'s']");
  // bytes_repr writes CR and LF as escapes and other non-printing bytes as \x in lower-case hex.
  EXPECT_EQ(bytes_repr("OK\r\n\x01\xff"), "b'OK\\r\\n\\x01\\xff'");
  EXPECT_EQ(fill("Port: {} by {}", {"8000", "web2py.exe"}), "Port: 8000 by web2py.exe");
  // The second {} has no value left, so it stays as written.
  EXPECT_EQ(fill("{} {}", {"{}"}), "{} {}");  // a filled value is not filled again
  // fill_printf likewise leaves a %s inside a value alone.
  EXPECT_EQ(fill_printf("%s is not file", {"C:\\%s"}), "C:\\%s is not file");
  EXPECT_EQ(strip(" \t 12345\r\n"), "12345");
}

TEST(OrvaneText, Utf8AndWide) {
  const std::string mixed = "a\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80z";  // a é 你 😀 z
  std::wstring wide = to_wide(mixed);
  // é and 你 take one wchar_t each. 😀 needs a surrogate pair when wchar_t is 2 bytes, giving 6
  // units, but one unit when it is 4 bytes, giving 5.
  EXPECT_EQ(wide.size(), sizeof(wchar_t) == 2 ? 6u : 5u);
  EXPECT_EQ(to_utf8(wide), mixed);
  EXPECT_EQ(wide[1], L'\u00e9');
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {mixed, true},
      {"\xf4\x8f\xbf\xbf", true},     // U+10FFFF
      {"\xc0\x80", false},            // overlong
      {"\xe0\x80\xaf", false},        // overlong
      {"\xed\xa0\x80", false},        // surrogate
      {"\xf4\x90\x80\x80", false},    // above U+10FFFF
      {"\xe4\xbd", false},            // cut short
      {"\xff", false},
      {"\x80", false},
  };
  // The bytes are printed through bytes_repr so invalid input shows legibly.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << bytes_repr(c.bytes);
  // to_wide replaces the invalid byte with U+FFFD and keeps the bytes around it.
  EXPECT_EQ(to_wide("a\xffz"), L"a\uFFFDz");
}

namespace {
// Collects everything ZipWriter writes, so the archive can be parsed back from memory.
struct StringSink : ByteSink {
  std::string bytes;
  void write(const std::string& b) override { bytes += b; }
};

// Reads little-endian. Casting each byte to uint8_t first stops bytes of 0x80 and up from
// sign-extending into the result.
uint32_t rd16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8;
}
uint32_t rd32(const std::string& s, size_t at) { return rd16(s, at) | rd16(s, at + 2) << 16; }

// -MAX_WBITS makes zlib read raw deflate data without a header or trailer, as ZIP stores it. The
// output is sized to the expected length, and one Z_FINISH call must reach the stream end.
std::string inflate_raw(const std::string& in, size_t size) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  return out;
}
}  // namespace

// The items cover a large compressible file, a folder, a UTF-8 name and an empty file.
TEST(OrvaneZip, LayoutReadsBack) {
  struct Item {
    std::string name, content;
    bool folder;
  } items[] = {
      {"web2py.log", std::string(30000, 'x') + "tail", false},
      {"sub/", "", true},
      {"sub/caf\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9", false},
      {"empty.log", "", false},
  };
  StringSink sink;
  ZipWriter zip(sink);
  // Every entry gets this stamp, which is read back from each directory entry's time and date
  // fields.
  DosStamp stamp{0x8c21, 0x5865};
  for (const auto& it : items) {
    if (it.folder)
      zip.add_folder(it.name, stamp);
    else
      zip.add_file(it.name, it.content, stamp);
  }
  zip.finish();
  const std::string& z = sink.bytes;
  // The end-of-central-directory record fills the last 22 bytes when there is no archive comment.
  // Its entry count is at +10, the directory size at +12 and the directory offset at +16.
  ASSERT_GE(z.size(), 22u);
  size_t end = z.size() - 22;
  ASSERT_EQ(rd32(z, end), 0x06054b50u);
  ASSERT_EQ(rd16(z, end + 10), 4u);
  size_t at = rd32(z, end + 16);
  EXPECT_EQ(rd32(z, end + 12), end - at);  // the directory runs up to the end record
  // Entries are walked in add order. The fixed fields are flags +8, method +10, time +12, date
  // +14, CRC +16, sizes +20 and +24, name length +28, external attributes +38 and local header
  // offset +42, with the name starting at +46.
  for (const auto& it : items) {
    ASSERT_EQ(rd32(z, at), 0x02014b50u) << it.name;
    uint32_t flags = rd16(z, at + 8), method = rd16(z, at + 10), crc = rd32(z, at + 16);
    uint32_t csize = rd32(z, at + 20), usize = rd32(z, at + 24), name_len = rd16(z, at + 28);
    uint32_t attr = rd32(z, at + 38), offset = rd32(z, at + 42);
    EXPECT_EQ(z.substr(at + 46, name_len), it.name);
    // Bit 0x800 marks a UTF-8 name and is expected only on the entry whose name holds é.
    EXPECT_EQ(flags, it.name.find('\xc3') != std::string::npos ? 0x800u : 0u) << it.name;
    EXPECT_EQ(rd16(z, at + 12), stamp.time);
    EXPECT_EQ(rd16(z, at + 14), stamp.date);
    // Folders are stored (method 0) with the DOS directory attribute 0x10, and files are deflated
    // (8) with the archive attribute 0x20.
    EXPECT_EQ(method, it.folder ? 0u : 8u) << it.name;
    EXPECT_EQ(attr, it.folder ? 0x10u : 0x20u) << it.name;
    EXPECT_EQ(usize, it.content.size()) << it.name;
    EXPECT_EQ(crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(it.content.data()),
                                                static_cast<uInt>(it.content.size()))))
        << it.name;
    // The local header repeats what the directory says; the data follows it.
    ASSERT_EQ(rd32(z, offset), 0x04034b50u) << it.name;
    EXPECT_EQ(rd32(z, offset + 14), crc);
    EXPECT_EQ(rd32(z, offset + 18), csize);
    EXPECT_EQ(rd16(z, offset + 26), name_len);
    // The local header's fixed part is 30 bytes, then the name; the data is read right after the
    // name, so the local extra field is taken to be empty.
    std::string data = z.substr(offset + 30 + name_len, csize);
    EXPECT_EQ(it.folder ? data : inflate_raw(data, usize), it.content) << it.name;
    // A step of 46 + name length reaches the next entry only while entries carry no extra field or
    // comment.
    at += 46 + name_len;
  }
}
