// Unit tables for the launcher's Win32 layer, run under Wine: file and folder digests,
// file identity, file replacement, tree deletion and the start lock. The rules without
// Windows are in orvane_core_test.cpp.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "digest_check.h"
#include "errors.h"
#include "launcher_error_text.h"
#include "file_lock.h"
#include "files.h"
#include "launcher_state.h"
#include "paths.h"
#include "text.h"

using namespace orvane;

namespace {
std::wstring scratch(const std::wstring& leaf) {
  const char* env = std::getenv("ORVANE_UNIT_SCRATCH");
  std::filesystem::path base = env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
  std::filesystem::path dir = base / leaf;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.wstring();
}

void put(const std::wstring& path, const std::string& data) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr) << to_utf8(path);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

std::set<std::wstring> names_in(const std::wstring& dir) {
  std::set<std::wstring> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().wstring());
  return names;
}
}  // namespace

TEST(OrvaneDigestCheck, FilesAndFolders) {
  std::wstring dir = scratch(L"digests");
  state().paths = make_paths(dir + L"\\Orvane.exe");
  const std::wstring webapp = state().paths.WEBAPP_PATH;
  EXPECT_EQ(relative_to_absolute_path("a/b/c.txt"), webapp + L"\\a\\b\\c.txt");
  std::filesystem::create_directories(webapp + L"\\tree\\sub\\deeper");
  std::filesystem::create_directories(webapp + L"\\tree\\empty");
  auto put_rel = [&](const std::wstring& rel, const std::string& data) { put(webapp + L"\\" + rel, data); };
  put_rel(L"tree\\abc.txt", "abc");
  put_rel(L"tree\\sub\\a.txt", "a");
  put_rel(L"tree\\sub\\deeper\\empty.txt", "");
  std::string big(20000, 'q');
  put_rel(L"tree\\big.bin", big);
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

// Two launchers started at once both read and replace the user interface's port line,
// and another program may hold the file too, sharing it or not: a file held for a moment
// is waited for, whether it is to be read or replaced; one held for good is an error in
// the end, and leaves the file as it was and nothing beside it.
TEST(OrvaneFiles, FileHeldByAnotherIsWaitedFor) {
  std::wstring dir = scratch(L"held");
  std::wstring path = dir + L"\\main.js";
  put(path, "old");
  auto hold = [&](bool sharing) {
    HANDLE h = sharing ? CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr)
                       : CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
  };
  std::string content = "old";
  for (bool sharing : {false, true}) {
    for (bool reading : {true, false}) {
      HANDLE held = hold(sharing);
      std::thread release([held] {
        Sleep(200);  // the other program's moment
        CloseHandle(held);
      });
      std::string next = content + "+";
      std::string error = error_of([&] {
        if (reading)
          EXPECT_EQ(read_file(path), content);
        else
          replace_file(path, next);
      });
      release.join();
      EXPECT_EQ(error, "(no error)") << (reading ? "read" : "replace") << (sharing ? ", shared" : "");
      if (!reading) content = next;
    }
  }
  EXPECT_EQ(read_file(path), "old++");
  HANDLE held = hold(false);
  std::string error = error_of([&] { replace_file(path, "lost"); });
  CloseHandle(held);
  EXPECT_EQ(error.rfind("cannot put the new file ", 0), 0u) << error;
  EXPECT_NE(error.find("main.js': "), std::string::npos) << error;
  EXPECT_EQ(read_file(path), "old++");
  EXPECT_EQ(names_in(dir), std::set<std::wstring>{L"main.js"});
}

// The new content takes the old file's place with the old file's attributes and access
// rights; a read-only file or a missing one is left as it is, with nothing beside it.
TEST(OrvaneFiles, ReplaceKeepsAttributesAndRights) {
  std::wstring dir = scratch(L"replace");
  std::wstring path = dir + L"\\main.js";
  put(path, "old content");
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  auto rights = [&](const std::wstring& of) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(of.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t* text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
    std::wstring out = text ? text : L"";
    LocalFree(text);
    LocalFree(sd);
    return out;
  };
  // Rights of its own rather than those a new file in the folder gets. (Wine keeps of
  // them what the file's mode can hold, and reads them back from that.)
  PSECURITY_DESCRIPTOR own = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)(A;;FR;;;BU)", SDDL_REVISION_1,
                                                                   &own, nullptr));
  ASSERT_TRUE(SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, own));
  LocalFree(own);
  const std::wstring before = rights(path);
  put(dir + L"\\plain.js", "");
  ASSERT_NE(before, rights(dir + L"\\plain.js"));
  ASSERT_TRUE(DeleteFileW((dir + L"\\plain.js").c_str()));

  replace_file(path, "new content, longer than the old");
  EXPECT_EQ(read_file(path), "new content, longer than the old");
  const DWORD shown = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
  EXPECT_EQ(GetFileAttributesW(path.c_str()) & shown, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(rights(path), before);
  EXPECT_EQ(names_in(dir), std::set<std::wstring>{L"main.js"});

  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(error_of([&] { replace_file(path, "lost"); }),
            "cannot replace " + py_quote(to_utf8(path)) + ": it is read-only");
  EXPECT_EQ(read_file(path), "new content, longer than the old");
  EXPECT_EQ(names_in(dir), std::set<std::wstring>{L"main.js"});
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));

  EXPECT_EQ(error_of([&] { replace_file(dir + L"\\missing.js", "x"); }).rfind("cannot open ", 0), 0u);
  EXPECT_EQ(names_in(dir), std::set<std::wstring>{L"main.js"});
}

// A server is known by its program file, however a path spells its folders.
TEST(OrvaneFiles, SameFileHoweverSpelled) {
  std::wstring dir = scratch(L"same_file");
  std::filesystem::create_directories(dir + L"\\LongFolderName");
  std::filesystem::create_directories(dir + L"\\LongFolderName2");
  const std::wstring exe = dir + L"\\LongFolderName\\web2py.exe";
  put(exe, "program");
  put(dir + L"\\LongFolderName\\copy.exe", "program");
  put(dir + L"\\LongFolderName2\\web2py.exe", "program");
  ASSERT_TRUE(CreateHardLinkW((dir + L"\\hard.exe").c_str(), exe.c_str(), nullptr));
  wchar_t buf[MAX_PATH];
  DWORD n = GetShortPathNameW(exe.c_str(), buf, MAX_PATH);
  ASSERT_TRUE(n > 0 && n < MAX_PATH);
  const std::wstring short_form(buf, n);
  ASSERT_EQ(short_form.find(L"LongFolderName"), std::wstring::npos) << to_utf8(short_form);
  std::wstring upper = exe;
  for (auto& c : upper) c = towupper(c);
  std::wstring slashes = exe;
  std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
  ASSERT_TRUE(SetCurrentDirectoryW(dir.c_str()));

  struct Case {
    std::wstring other;
    std::optional<bool> same;  // none: cannot be opened
  } cases[] = {
      {exe, true},
      {upper, true},
      {short_form, true},
      {slashes, true},
      {dir + L"\\LongFolderName\\..\\LongFolderName\\.\\web2py.exe", true},
      {L"LongFolderName\\web2py.exe", true},  // relative to the working folder
      {dir + L"\\hard.exe", true},              // another name of the very file
      {dir + L"\\LongFolderName\\copy.exe", false},
      {dir + L"\\LongFolderName2\\web2py.exe", false},
      {dir + L"\\LongFolderName", false},
      {dir + L"\\LongFolderName\\missing.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_file(exe, c.other), c.same) << to_utf8(c.other);
    EXPECT_EQ(same_file(c.other, exe), c.same) << to_utf8(c.other);
  }
  // Folders have an identity too; of two paths that lead nowhere nothing can be told.
  EXPECT_EQ(same_file(dir + L"\\LongFolderName", dir + L"\\LONGFOLDERNAME\\"), true);
  EXPECT_EQ(same_file(dir + L"\\missing.exe", dir + L"\\missing.exe"), std::nullopt);
}

TEST(OrvaneFiles, RemoveTree) {
  std::wstring dir = scratch(L"tree");
  std::wstring top = dir + L"\\top";
  std::filesystem::create_directories(top + L"\\a\\b\\c");
  std::filesystem::create_directories(top + L"\\empty");
  put(top + L"\\f.txt", "f");
  put(top + L"\\a\\b\\c\\deep.txt", "deep");
  remove_tree(top);
  EXPECT_FALSE(exists(top));
  // A single file is removed as well; a missing path is an error that names it.
  put(dir + L"\\single.txt", "x");
  remove_tree(dir + L"\\single.txt");
  EXPECT_FALSE(exists(dir + L"\\single.txt"));
  EXPECT_NE(error_of([&] { remove_tree(dir + L"\\missing"); }).find("missing"), std::string::npos);
  // What cannot be removed is reported after everything else is gone.
  std::filesystem::create_directories(top + L"\\keep");
  put(top + L"\\keep\\locked.txt", "l");
  put(top + L"\\other.txt", "o");
  HANDLE held = CreateFileW((top + L"\\keep\\locked.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_NE(error_of([&] { remove_tree(top); }).find("locked.txt"), std::string::npos);
  CloseHandle(held);
  EXPECT_FALSE(exists(top + L"\\other.txt"));
  EXPECT_TRUE(exists(top + L"\\keep\\locked.txt"));
  remove_tree(top);
  EXPECT_FALSE(exists(top));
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
    // Closing the handle removed the file: no one deletes it by name.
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
