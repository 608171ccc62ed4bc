// A running instance through the stand-in debug tool: command runner, UUID answers, the
// attribute steps of the inode repair, and where a rebuilt superblock is written when the
// default engine is read-only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "evdriver_env.h"
#include "test_support.h"
#include "zdm/ioengine.h"
#include "zdm/logging.h"
#include "zdm/zdm_sb.h"

namespace {
TEST(RunCmd, KeepsAtMostTheRoomGivenAndCountsWhatCame) {
  char buf[16];
  memset(buf, '#', sizeof buf);
  // "abcdefgh" has 8 bytes and only 5 fit, so the result is 5.
  EXPECT_EQ(run_cmd(buf, 5, "printf %s", "abcdefgh"), 5);
  EXPECT_EQ(std::string(buf, 6), "abcde#") << "no terminator is added";
  EXPECT_EQ(run_cmd(buf, sizeof buf, "true"), 0);
  // A command that prints far more than is read still ends.
  EXPECT_EQ(run_cmd(buf, 10, "head -c %d /dev/zero", 1 << 20), 10);
}

#ifdef ZDMFIX_DBG_STUB_INSTALLED
// Empty when the file does not exist.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

class InstanceTest : public ::testing::Test {
 protected:
  // The variables are set before zdm_logging_init so the log goes into this test's own directory;
  // the "pid" answer makes 4242 the running instance.
  void SetUp() override {
    dir_ = scratch_path(std::string("dbg_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // rm -rf first clears anything left by an earlier run of the same test.
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
    setenv("ZDM_DBG_STUB_DIR", dir_.c_str(), 1);
    setenv("ZDM_LOG_TARGET", (dir_ + "/log").c_str(), 1);
    zdm_logging_init();
    answer("pid", "4242");
  }
  // Logging is stopped before its target variable is removed; the directory goes last, after the
  // engine is closed.
  void TearDown() override {
    zdm_logging_fini();
    unsetenv("ZDM_LOG_TARGET");
    unsetenv("ZDM_DBG_STUB_DIR");
    ioengine_default_fini();
    if (!image_.empty()) unlink(image_.c_str());
    EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  // Writes the reply file the tool answers from for that query, replacing any earlier one.
  void answer(const std::string &name, const std::string &text) { put(dir_ + "/" + name, text); }
  // One line per tool invocation, each a JSON array of its arguments, as the last test's checks
  // show.
  std::string calls() { return slurp(dir_ + "/calls.jsonl"); }
  std::string log() { return slurp(dir_ + "/log"); }

  std::string dir_;
  std::string image_;
};

const char kUuid[] = "6b1e3c52-9d7a-4f0e-8c21-5a4b3d2e1f00";
const char kGfid[] = "0f9e8d7c-6b5a-4948-a736-251403f2e1d0";

TEST_F(InstanceTest, SuperblockUuidAnswers) {
  struct {
    const char *super_info;
    const char *misbehave;
    int result;
  } cases[] = {
      {"magic: _ZDMSB_\ns_uuid: 6b1e3c52-9d7a-4f0e-8c21-5a4b3d2e1f00\ns_state: 1\n", "", 0},
      {"s_uuid:      6b1e3c52-9d7a-4f0e-8c21-5a4b3d2e1f00\n", "", 0},
      {"s_uuid: 6b1e3c52-9d7a-4f0e-8c21-5a4b3d2e1f00\n", "upper_uuid", -1},
      {"s_uuid: 6b1e3c52-9d7a-4f0e-8c21-5a4b3d2e1f0\n", "", -1},  // one digit short
      {"s_state: 1\n", "", -1},
      {"s_uuid: 6b1e3c52-9d7a-4f0e-8c21-5a4b3d2e1f00\n", "silent", -1},
  };
  // The answers are overwritten each round, so no case sees the one before it.
  for (auto &c : cases) {
    answer("super_info", c.super_info);
    answer("misbehave", c.misbehave);
    // Zeroed each round so a failing case cannot leave a UUID that a later check reads.
    unsigned char uuid[16] = {};
    EXPECT_EQ(get_super_uuid_by_pid(uuid, 4242), c.result) << c.super_info << c.misbehave;
    if (c.result == 0) {
      char text[37];
      uuid_unparse_lower(uuid, text);
      EXPECT_STREQ(text, kUuid);
    }
  }
  EXPECT_NE(log().find("get zdm uuid from pid 4242: 6b1e3c52-9d7a-4f0e-8c21-5a4b3d2e1f00"), std::string::npos);
  unsigned char uuid[16];
  // No answer exists for this process id, so the lookup fails.
  EXPECT_EQ(get_super_uuid_by_pid(uuid, 77), -1) << "another process id is another instance";
}

TEST_F(InstanceTest, GfidOfAnInode) {
  answer("itable_list",
         "  gfid                                  ino   state\n"
         "  11111111-2222-4333-8444-555555555555  123  normal\n"
         "  0f9e8d7c-6b5a-4948-a736-251403f2e1d0  12  normal\n"
         "  aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee  12  normal\n");
  struct {
    uint64_t ino;
    int result;
    const char *gfid;
  } cases[] = {{12, 0, kGfid}, {123, 0, "11111111-2222-4333-8444-555555555555"}, {1, -1, nullptr}, {1234, -1, nullptr}};
  for (auto &c : cases) {
    unsigned char uuid[16];
    ASSERT_EQ(get_gfid_by_ino(uuid, 4242, c.ino), c.result) << c.ino;
    if (c.gfid) {
      char text[37];
      uuid_unparse_lower(uuid, text);
      EXPECT_STREQ(text, c.gfid) << "the first gfid listed for the inode";
    }
  }
  EXPECT_NE(log().find("get gfid of ino:12 from pid:4242: 0f9e8d7c-6b5a-4948-a736-251403f2e1d0"), std::string::npos);
}

// A full run makes three calls (itable list, xattr set, xattr remove) and returns 0; a failed set
// stops after two calls and a failed gfid lookup after one, both returning 3.
TEST_F(InstanceTest, InodeRepairNeedsBothAttributeStepsConfirmed) {
  struct {
    const char *set;     // null: the tool prints nothing
    const char *remove;
    const char *misbehave;
    int result;
    int calls;
    const char *log_line;
  } cases[] = {
      {"result: success\n", "result: success\n", "", 0, 3, nullptr},
      {"success", "success", "", 0, 3, nullptr},
      // A silent "remove" after a successful "set" must not pass on the earlier answer.
      {"result: success\n", nullptr, "", 3, 3, "remove xattr to 0f9e8d7c-6b5a-4948-a736-251403f2e1d0 failed: \"result: failure\""},
      {"ok\n", "result: success\n", "", 3, 2, "set xattr to 0f9e8d7c-6b5a-4948-a736-251403f2e1d0 failed: \"ok\n\""},
      {nullptr, "result: success\n", "", 3, 2, "set xattr to 0f9e8d7c-6b5a-4948-a736-251403f2e1d0 failed: \"result: failure\""},
      // "success" after the fifteenth byte is not seen.
      {"result: success\n", "result: success\n", "late_success", 3, 2, "failed: \"result: pending\""},
      {"result: success\n", "result: success\n", "upper_uuid", 3, 1, "can not get gfid from 4242"},
      {"result: success\n", "result: success\n", "silent", 3, 1, "can not get gfid from 4242"},
  };
  answer("itable_list", std::string("  ") + kGfid + "  7  normal\n");
  for (auto &c : cases) {
    // The call log and both reply files are removed each round, so counts and answers never carry
    // over from an earlier case.
    unlink((dir_ + "/calls.jsonl").c_str());
    unlink((dir_ + "/xattr_set").c_str());
    unlink((dir_ + "/xattr_remove").c_str());
    // With no reply file the logged reply is "result: failure", as the expected log lines show.
    if (c.set) answer("xattr_set", c.set);
    if (c.remove) answer("xattr_remove", c.remove);
    answer("misbehave", c.misbehave);
    EXPECT_EQ(zdm_repair_inode_from_pid(7, 4242), c.result) << (c.set ? c.set : "-") << c.misbehave;
    std::string got = calls();
    // Each invocation adds one line, so counting newlines counts the calls made.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), c.calls) << got;
    if (c.log_line) {
      EXPECT_NE(log().find(c.log_line), std::string::npos) << c.log_line;
    }
  }
  // The calls themselves: the gfid as lower-case UUID text and a plain number as the value.
  unlink((dir_ + "/calls.jsonl").c_str());
  // A clean last run whose call log holds only this repair's commands.
  answer("misbehave", "");
  answer("xattr_set", "result: success");
  answer("xattr_remove", "result: success");
  ASSERT_EQ(zdm_repair_inode_from_pid(7, 4242), 0);
  std::string got = calls();
  EXPECT_NE(got.find("[\"-p\", \"4242\", \"-c\", \"itable list\"]\n"), std::string::npos) << got;
  EXPECT_NE(got.find(std::string("[\"-p\", \"4242\", \"-c\", \"inode xattr set ") + kGfid + " user.tmp="),
            std::string::npos) << got;
  EXPECT_NE(got.find(std::string("[\"-p\", \"4242\", \"-c\", \"inode xattr remove ") + kGfid + " user.tmp\"]"),
            std::string::npos) << got;
}

// Where the rebuilt replicas land: through a second "libaio" engine when the default engine is
// read-only (shifted by the pblk offset when the default is "pblk"), else through the default.
TEST_F(InstanceTest, RebuiltReplicasLandBehindThePblkOffsetOnly) {
  // A read-only default forces a second engine, and the "pblk" cases must still land behind the
  // pblk offset.
  struct {
    const char *engine;
    int mode;
    bool pblk_image;
    uint64_t device_offset;  // where replica A must be on the device
  } cases[] = {
      {"pblk", O_RDONLY, true, zdm_layout::kPblkOffset + zdm_layout::kSuperOffsetA},
      {"pblk", O_RDWR, true, zdm_layout::kPblkOffset + zdm_layout::kSuperOffsetA},
      {"libaio", O_RDONLY, false, zdm_layout::kSuperOffsetA},
  };
  image_ = scratch_path("instance_vol.img");
  for (auto &c : cases) {
    // Both replicas are zeroed so the repair has to rebuild them; the super_info answer file lives
    // in this test's directory.
    std::string args = std::string("--super-a zero --super-b zero --gen-a 6 --uuid-of-path --super-info '") + dir_ +
                       "/super_info'" + (c.pblk_image ? " --pblk" : "");
    build_image(image_, args);
    ASSERT_EQ(ioengine_default_init(&evdriver, c.engine, image_.c_str(), c.mode), 0);
    task_stat stat{};
    // Marks the run as holding no descriptor of its own.
    stat.fd = -1;
    stat.args.ioengine = c.engine;
    stat.args.path = image_.c_str();
    int rc = -1;
    run_as_task(&stat, [&](task_stat *s) { rc = zdm_repair_super_from_pid(s, 4242); });
    // The default engine is closed before the file is inspected, and before the next case builds a
    // new image.
    ioengine_default_fini();
    EXPECT_EQ(rc, 0) << c.engine << " " << c.mode << "\n" << log();

    int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The image is sparse: the first data on it must be the volume's own (replica A), so
    // nothing was written below it, in particular nothing below the pblk offset.
    off_t first_data = lseek(fd, 0, SEEK_DATA);
    EXPECT_EQ(static_cast<uint64_t>(first_data), c.device_offset) << c.engine;
    char a[4096], b[4096];
    ASSERT_EQ(pread(fd, a, sizeof a, static_cast<off_t>(c.device_offset)), 4096);
    // Replica B lies 0x2000 bytes after replica A and must hold the same block.
    ASSERT_EQ(pread(fd, b, sizeof b, static_cast<off_t>(c.device_offset + 0x2000)), 4096);
    close(fd);
    EXPECT_TRUE(zdm_meta_block_valid(a, ZDM_SB_MAGIC)) << c.engine;
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);
    meta_head_t head;
    memcpy(&head, a, sizeof head);
    // The rebuilt replica carries the generation given to the image with --gen-a.
    EXPECT_EQ(head.generation, 6u);
    // Removed each round so the next case's image starts out empty and sparse.
    unlink(image_.c_str());
  }
}
#endif
}  // namespace
