/*
 * Tidies the installation at start-up, each routine acting on folders named by the shared launcher
 * state, and most failures are caught and logged so one step failing does not stop the next. The
 * update recovery reads the fail list in the staging folder and copies only the entries that
 * confined_copy accepts. It then mirrors the new web application tree through _retry_copy and the
 * recursive _cover_copy. The staging folder is removed only when there was no list, or when every
 * copy succeeded.
 */
#include "cleanup.h"

#include <exception>

#include "codepage.h"
#include "digest_check.h"
#include "errors.h"
#include "files.h"
#include "launcher_state.h"
#include "log_archive.h"
#include "logger.h"
#include "paths.h"
#include "text.h"

namespace orvane {

namespace {
std::string u8(const std::wstring& w) { return to_utf8(w); }
}  // namespace

// Removes the temporary Python folder when it is a folder; a failed removal is logged and printed,
// not passed on.
void _del_temp_file() {
  const std::wstring& tmp = state().paths.PYTHON_TMP_PATH;
  if (!is_dir(tmp)) return;
  try {
    remove_tree(tmp);
  } catch (const std::exception&) {
    std::string msg = "Failed to delete directory:" + u8(tmp);
    logger().error(msg);
    print_line(msg);
  }
}

// Deletes "_pytransform.dll" from the web application folder when it exists; a failure is only
// logged.
void _del_dll_file() {
  std::wstring dll = join_path(state().paths.WEBAPP_PATH, L"_pytransform.dll");
  if (!exists(dll)) return;
  try {
    delete_file(dll);
  } catch (const std::exception&) {
    logger().error("Failed to delete file:" + u8(dll));
  }
}

void _copy_new_file() {
  const Paths& paths = state().paths;
  const std::wstring& staging = paths.UPGREADE_TMP_PATH;
  if (!is_dir(staging)) return;
  try {
    std::wstring fail_path = join_path(staging, L"fail_path.json");
    // Without a fail list nothing is copied, and the staging folder is removed straight away.
    if (exists(fail_path)) {
      logger().info("start move upgrade files");
      FailList list = parse_fail_list(read_file(fail_path));
      logger().info("all file json");
      logger().info(list.rendered);
      std::wstring cwd = current_dir();
      for (const auto& entry : list.entries) {
        // A destination that is no text throws, which ends the loop before later entries and,
        // through the catch below, leaves the staging folder in place.
        if (!entry.destination_is_text)
          throw LauncherError("destination of " + py_quote(entry.source) + " is not a path");
        // The list is only trusted to move files of the update into the installation.
        auto copy = confined_copy(to_wide(entry.source), to_wide(entry.destination), staging, paths.ORVANE_PATH,
                                  cwd, is_dir);
        // An entry outside the allowed folders is skipped and logged, and the remaining entries
        // still copy.
        if (!copy) {
          logger().error("skip copy [" + std::string(entry.source) + "] to [" + std::string(entry.destination) +
                         "]: the source must lie in the update folder " + u8(staging) +
                         " and the destination in the installation folder");
          continue;
        }
        logger().info("copy");
        logger().info(entry.source);
        logger().info(entry.destination);
        // A failed copy_file also throws to the catch below, so the staging folder stays.
        copy_file(copy->source, copy->destination);
        logger().info("copy done!");
      }
      logger().info("move upgrade path all file copy done!!!!!");
      // Reached only after every entry; if the mirror left anything uncopied, the throw keeps the
      // staging folder.
      if (!_retry_copy()) throw LauncherError("files of the update were not copied; the update folder stays for the next start");
    }
    // Reached only when there is no fail list or when every step above succeeded.
    remove_tree(staging);
  } catch (const std::exception& e) {
    // One message covers any failure above, whether a listed copy, the mirror or the removal
    // itself.
    std::string msg = "Failed to delete directory:" + u8(staging) + ", detail " + e.what();
    logger().error(msg);
    print_line(msg);
  }
}

bool _retry_copy() {
  const std::wstring& webapp = state().paths.WEBAPP_PATH;
  // The tree mirrored is WEBAPP_PATH\package\Orvane\webapp, copied onto WEBAPP_PATH itself.
  std::wstring source = join_path(join_path(join_path(webapp, L"package"), L"Orvane"), L"webapp");
  logger().info(fill("retry copy upgrade files from {} to {}", {u8(source), u8(webapp)}));
  try {
    FailTable fail_json;
    _cover_copy(source, webapp, false, fail_json);
    logger().info("upgrade _retry_copy cover_copy fail_json: " + render_fail_table(fail_json));
    // Each file that failed to copy is a key in the table, so an empty table means everything was
    // copied.
    return fail_json.empty();
  } catch (const std::exception& e) {
    logger().info(std::string("Upgrade _retry_copy copy webapp file error: ") + e.what());
    _md5_error_msg();
    // Without a new tree there is nothing to try again; a mirror broken off half-way is.
    return !is_dir(source);
  }
}

// Recurses through src_path, creating folders in dest_path as needed. A failed file copy is
// recorded and the walk goes on, but errors in listing or making a folder propagate to the caller.
// Once a "zk_libs" or "applications" folder sets is_zk_libs, it holds for everything beneath.
FailTable& _cover_copy(const std::wstring& src_path, const std::wstring& dest_path, bool is_zk_libs,
                       FailTable& fail_json) {
  if (!is_dir(dest_path)) make_dir(dest_path);
  if (starts_zk_libs_tree(last_component(src_path))) is_zk_libs = true;
  for (const auto& name : list_names(src_path)) {
    // Skips names starting with ".git" or ".idea" everywhere, and ".pyc" files outside zk_libs
    // trees.
    if (cover_copy_skips(name, is_zk_libs)) continue;
    std::wstring src = join_path(src_path, name);
    std::wstring dst = join_path(dest_path, name);
    if (is_file(src)) {
      logger().info(fill("retry copy cover old file is {}, new file is {}", {u8(src), u8(dst)}));
      try {
        copy_file(src, dst);
      } catch (const std::exception& e) {
        // Keyed by source path, with the destination kept for the log.
        fail_json[src] = dst;
        logger().error("copy [" + u8(src) + "] to [" + u8(dst) + "] detail: " + e.what());
      }
    } else {
      // Anything that is not a file is treated as a folder and descended into.
      if (!is_dir(dst)) make_dirs(dst);
      _cover_copy(src, dst, is_zk_libs, fail_json);
    }
  }
  return fail_json;
}

// Deletes every file whose name begins with parameters_<digits>.py unless the digits equal the
// configured port; other names are left alone.
void _del_old_post_files() {
  const std::wstring& webapp = state().paths.WEBAPP_PATH;
  std::wstring port = std::to_wstring(state().WEB2PY_PORT);
  for (const auto& name : list_names(webapp)) {
    auto digits = parameter_file_port(name);
    // The digits are compared as text, so "08000" does not match port 8000 and that file is
    // deleted.
    if (!digits || *digits == port) continue;
    try {
      delete_file(join_path(webapp, name));
    } catch (const std::exception& e) {
      std::string msg = std::string("rm file error, detail: ") + e.what();
      logger().error(msg);
      print_line(msg);
    }
  }
}

void bak_logs() {
  const Paths& p = state().paths;
  if (!is_dir(p.LOG_PATH)) return;
  std::wstring archive = p.LOG_ZIP_PATH + L".zip";
  // A failure to remove the old archive is passed on.
  if (exists(archive)) delete_file(archive);
  std::string msg = "zip logs file " + u8(p.LOG_PATH) + " error!";
  try {
    zip_folder(p.LOG_PATH, archive);
  } catch (const std::exception&) {
    logger().error(msg);
    print_line(msg);
    // The log folder is removed only after a successful zip, so a failed archive keeps the logs.
    return;
  }
  try {
    // A failed removal reports the same zip message, even though the archive was written.
    remove_tree(p.LOG_PATH);
  } catch (const std::exception&) {
    logger().error(msg);
    print_line(msg);
  }
}

}  // namespace orvane
