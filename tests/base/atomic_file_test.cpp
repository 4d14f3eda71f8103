#include "base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "syscall_stops.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::StopFilter;
using testing::TempDir;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFile, PermissionsOfTheNewFile) {
  struct Case {
    const char* name;
    FileAccess access;
    std::optional<unsigned> old_mode;  // none: there is no file yet
    mode_t umask;
    unsigned expected;
  };
  const Case cases[] = {
      {"owner_only_new", FileAccess::kOwnerOnly, std::nullopt, 022, 0600},
      {"owner_only_narrows_a_wide_file", FileAccess::kOwnerOnly, 0644, 022, 0600},
      {"owner_only_despite_the_umask", FileAccess::kOwnerOnly, std::nullopt, 0277, 0600},
      {"keep_new_follows_the_umask", FileAccess::kKeepExisting, std::nullopt, 027, 0640},
      {"keep_an_executable", FileAccess::kKeepExisting, 0755, 077, 0755},
      {"keep_a_read_only_file", FileAccess::kKeepExisting, 0444, 022, 0444},
      // A write clears the set-id bits, as it does for a user without CAP_FSETID; the sticky
      // bit is no grant of rights and stays.
      {"keep_drops_set_user_id", FileAccess::kKeepExisting, 04755, 022, 0755},
      {"keep_drops_set_group_id", FileAccess::kKeepExisting, 02750, 022, 0750},
      {"keep_drops_both_set_ids", FileAccess::kKeepExisting, 06711, 022, 0711},
      {"keep_the_sticky_bit", FileAccess::kKeepExisting, 01644, 022, 01644},
      {"owner_only_drops_every_special_bit", FileAccess::kOwnerOnly, 07755, 022, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "file.txt";
    if (c.old_mode) {
      dir.write("file.txt", "old");
      fs::permissions(file, static_cast<fs::perms>(*c.old_mode));
    }
    {
      ScopedUmask mask(c.umask);
      write_file_atomically(file, "new\ncontent", c.access);
    }
    EXPECT_EQ(contents(file), "new\ncontent");
    EXPECT_EQ(mode_of(file), c.expected);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "a temporary file was left behind";
  }
}

// Another user watching the directory must never be able to open the new contents of a
// private file: at every step of the write, each entry of the directory and the file being
// written have no bits for group or others. Checked both for a file without a name and for a
// file system that has none (the temporary is named from the start).
TEST(AtomicFile, APrivateFilesNewContentsAreNeverOpenToOthers) {
  struct Case {
    const char* name;
    FileAccess access;
    int unnamed_file_error;  // 0: files without a name work
    bool target_exists;
    int descriptor_link_error = 0;  // 0: a descriptor may be linked itself
  };
  const Case cases[] = {
      {"unnamed_keeps_a_private_file", FileAccess::kKeepExisting, 0, true},
      {"unnamed_owner_only", FileAccess::kOwnerOnly, 0, true},
      {"unnamed_owner_only_new", FileAccess::kOwnerOnly, 0, false},
      {"unnamed_linked_through_proc", FileAccess::kKeepExisting, 0, true, ENOENT},
      {"unnamed_new_linked_through_proc", FileAccess::kOwnerOnly, 0, false, ENOENT},
      {"named_keeps_a_private_file", FileAccess::kKeepExisting, EOPNOTSUPP, true},
      {"named_owner_only", FileAccess::kOwnerOnly, EOPNOTSUPP, true},
      {"named_owner_only_new", FileAccess::kOwnerOnly, EISDIR, false},
      {"named_on_an_old_kernel", FileAccess::kKeepExisting, EINVAL, true},
  };
  const std::string secret = "token: " + std::string(5000, 's');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "credentials";
    if (c.target_exists) {
      dir.write("credentials", "token: old");
      fs::permissions(file, static_cast<fs::perms>(0600));
    }
    ScopedUmask mask(022);
    std::set<std::string> seen;  // what was looked at: the file being written, and each name
    const auto look = [&](const testing::Stop& stop) {
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;  // renamed meanwhile
        EXPECT_EQ(info.st_mode & 077, 0u) << entry.path().filename() << " at system call " << stop.syscall;
        seen.insert(entry.path().filename().string());
      }
      if (stop.syscall == SYS_write || stop.syscall == SYS_fchmod || stop.syscall == SYS_fsync) {
        struct stat info {};
        const std::string open_file = "/proc/self/fd/" + std::to_string(stop.args[0]);
        if (::stat(open_file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
          EXPECT_EQ(info.st_mode & 077, 0u) << "the file being written, at system call " << stop.syscall;
          seen.insert("the file being written");
        }
      }
    };
    const StopFilter filter{{SYS_openat, SYS_write, SYS_fchmod, SYS_fsync, SYS_linkat, SYS_renameat},
                            c.unnamed_file_error,
                            c.descriptor_link_error};
    if (!testing::run_stopped(
            filter, [&] { write_file_atomically(file, secret, c.access); }, look))
      GTEST_SKIP() << "this system cannot stop a thread at its system calls";
    EXPECT_TRUE(seen.count("the file being written")) << "the check never saw the file while it was written";
    EXPECT_EQ(contents(file), secret);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "a temporary file was left behind";
  }
}

TEST(AtomicFile, ReplacesALargerFileWhole) {
  TempDir dir;
  const fs::path file = dir.write("f", std::string(100000, 'x'));
  write_file_atomically(file, "", FileAccess::kKeepExisting);
  EXPECT_EQ(fs::file_size(file), 0u);
  write_file_atomically(file, std::string(70000, 'y'), FileAccess::kKeepExisting);
  EXPECT_EQ(contents(file), std::string(70000, 'y'));
}

// The disk fills up (here: the file size limit) half-way through the new content.
TEST(AtomicFile, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const fs::path file = dir.write("config.yaml", "login:\n  token: keep-me\n");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (FileAccess access : {FileAccess::kOwnerOnly, FileAccess::kKeepExisting}) {
    try {
      write_file_atomically(file, std::string(100000, 'z'), access);
      ADD_FAILURE() << "the write succeeded beyond the file size limit";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_too_large);
      EXPECT_EQ(std::string(error.what()), std::generic_category().message(EFBIG));
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(contents(file), "login:\n  token: keep-me\n");
  EXPECT_EQ(entries_in(dir.path()), 1u) << "a temporary file was left behind";
}

// The temporary file's name is its own, not the target's plus a suffix: a name at the
// system's length limit (255 bytes) still has room beside it.
TEST(AtomicFile, NamesUpToTheLengthLimitAreWritten) {
  TempDir dir;
  for (std::size_t length : {249, 255}) {
    const fs::path file = dir.path() / std::string(length, 'n');
    write_file_atomically(file, "long", FileAccess::kKeepExisting);
    EXPECT_EQ(contents(file), "long") << length;
  }
  EXPECT_EQ(entries_in(dir.path()), 2u) << "a temporary file was left behind";
}

TEST(AtomicFile, FailuresBeforeAndAtTheRenameLeaveNothingBehind) {
  TempDir dir;
  // A directory where the file should be: the rename fails and the directory stays.
  fs::create_directories(dir.path() / "taken" / "inside");
  EXPECT_THROW(write_file_atomically(dir.path() / "taken", "x", FileAccess::kOwnerOnly), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inside"));
  // A parent that is a file: nothing can be created.
  dir.write("plain", "p");
  EXPECT_THROW(write_file_atomically(dir.path() / "plain" / "f", "x", FileAccess::kKeepExisting), std::system_error);
  // No directory is made.
  EXPECT_THROW(write_file_atomically(dir.path() / "missing" / "f", "x", FileAccess::kOwnerOnly), std::system_error);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(entries_in(dir.path()), 2u);
  EXPECT_EQ(contents(dir.path() / "plain"), "p");
}

TEST(AtomicFile, ALinkAtThePathIsReplacedAndItsTargetKept) {
  TempDir dir;
  const fs::path target = dir.write("real.yaml", "real");
  fs::create_symlink(target, dir.path() / "link.yaml");
  write_file_atomically(dir.path() / "link.yaml", "new", FileAccess::kOwnerOnly);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link.yaml"));
  EXPECT_EQ(contents(dir.path() / "link.yaml"), "new");
  EXPECT_EQ(contents(target), "real");
}

// A link where the file was (a directory swapped meanwhile, say) gives the new file no
// mode of its target, which may lie anywhere: the link is replaced as a new file is made.
TEST(AtomicFile, AReplacedLinkLendsNoModeOfItsTarget) {
  TempDir dir;
  const fs::path elsewhere = dir.write("elsewhere/tool", "#!/bin/sh\n");
  fs::permissions(elsewhere, static_cast<fs::perms>(04755));
  fs::create_symlink(elsewhere, dir.path() / "file.txt");
  {
    ScopedUmask mask(022);
    write_file_atomically(dir.path() / "file.txt", "new", FileAccess::kKeepExisting);
  }
  EXPECT_FALSE(fs::is_symlink(dir.path() / "file.txt"));
  EXPECT_EQ(mode_of(dir.path() / "file.txt"), 0644u);
  EXPECT_EQ(mode_of(elsewhere), 04755u);
}

}  // namespace
}  // namespace drovik
