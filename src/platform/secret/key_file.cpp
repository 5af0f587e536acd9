/*
 * Keeps the protection key as raw bytes in a single file below the application data directory.
 * Reading tells a missing file from one that is damaged or unreadable, so that a caller creates a
 * key only in the first case. Creation prepares a private folder, writes and syncs a temporary
 * file there, then links it to the final name. When another process has already linked its key,
 * creation reads that one back, so the caller must go on with the returned key and not the one it
 * passed in.
 */
#include "platform/secret/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrel::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeyFolder = "keys";
constexpr const char* kKeyFile = "protection.key";

std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

Error key_file_error(const fs::path& path, const std::string& what, int err) {
  return fail("the protection key file " + path.string() + " " + what + ": " + os_text(err));
}

// `write` may take fewer bytes than asked or be interrupted by a signal, so the loop resumes at
// `done` until all bytes are handed over.
Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The folder is ours alone; a looser mode left by an older run or a umask is tightened.
Status prepare_key_folder(const fs::path& folder) {
  std::error_code ec;
  // Creates just the parents; the key folder itself is left to `mkdir`, which gives it mode 0700
  // from the start instead of the default permissions.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) {
    return fail("the application data folder " + folder.parent_path().string() +
                " could not be created: " + ec.message());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("the protection key folder " + folder.string() +
                " could not be created: " + os_text(errno));
  }
  struct stat st {};
  // `lstat` does not follow links, so a symbolic link under this name fails the folder check below
  // even if it points to a folder.
  if (::lstat(folder.c_str(), &st) != 0) {
    return fail("the protection key folder " + folder.string() +
                " could not be read: " + os_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail("the protection key folder " + folder.string() + " is not a folder");
  }
  // The mask 07777 covers the set-id and sticky bits as well, so a folder with mode 02700 is also
  // reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail("the protection key folder " + folder.string() +
                " could not be made private: " + os_text(errno));
  }
  return {};
}

}  // namespace

fs::path key_folder(const fs::path& app_data_dir) { return app_data_dir / kKeyFolder; }

fs::path key_file_path(const fs::path& app_data_dir) { return key_folder(app_data_dir) / kKeyFile; }

Result<std::optional<ProtectionKey>> read_key_file(const fs::path& app_data_dir) {
  fs::path path = key_file_path(app_data_dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // ENOENT also covers a missing folder, as on a first start. Other failures, including a
    // symbolic link refused by O_NOFOLLOW, stay errors, so they are not mistaken for "no key yet".
    if (errno == ENOENT) return std::optional<ProtectionKey>{};
    return key_file_error(path, "could not be opened", errno);
  }
  ProtectionKey key{};
  std::uint8_t extra = 0;
  std::size_t got = 0;
  int err = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Probes for one byte past the key: a 33-byte file fills `key` completely and is noticed only
  // here.
  ssize_t more = err == 0 && got == key.size() ? ::read(fd, &extra, 1) : 0;
  ::close(fd);
  if (err != 0) return key_file_error(path, "could not be read", err);
  if (got != key.size() || more != 0) {
    return fail("the protection key file " + path.string() + " is damaged (expected " +
                std::to_string(key.size()) + " bytes)");
  }
  return std::optional<ProtectionKey>{key};
}

Result<ProtectionKey> create_key_file(const fs::path& app_data_dir, const ProtectionKey& key) {
  fs::path folder = key_folder(app_data_dir);
  if (auto ready = prepare_key_folder(folder); !ready) return std::move(ready).take_error();

  fs::path path = key_file_path(app_data_dir);
  fs::path temp = path;
  // The temporary file sits in the same folder because a hard link cannot cross file systems; the
  // process id keeps concurrent processes from writing into each other's file.
  temp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return key_file_error(temp, "could not be created", errno);
  auto written = write_all(fd, key.data(), key.size());
  int err = 0;
  // The mode given to `open` applies only to a newly created file and is reduced by the umask;
  // this sets exactly 0600 on a leftover file too.
  if (written && ::fchmod(fd, 0600) != 0) err = errno;
  // The contents must reach the disk before the final name exists, or a crash could leave that
  // name on an incomplete key.
  if (written && err == 0 && ::fsync(fd) != 0) err = errno;
  // Closes in every case, but keeps an earlier error, which tells more about the cause.
  if (::close(fd) != 0 && written && err == 0) err = errno;
  if (!written || err != 0) {
    ::unlink(temp.c_str());
    if (!written)
      return fail("the protection key file " + temp.string() +
                  " could not be written: " + written.error());
    return key_file_error(temp, "could not be written", err);
  }

  // link() refuses to replace an existing name, so a key that a concurrent start kept first wins
  // and both processes end up with the same key.
  int link_err = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (link_err == EEXIST) {
    auto existing = read_key_file(app_data_dir);
    if (!existing) return std::move(existing).take_error();
    // The file was there for `link` but gone by the time it was read.
    if (!*existing) return fail("the protection key file " + path.string() + " vanished");
    return **existing;
  }
  if (link_err != 0) return key_file_error(path, "could not be created", link_err);
  // Without this the new name may not survive a crash, and with it every text it protected.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    if (::fsync(dir) != 0) err = errno;
    ::close(dir);
  } else {
    err = errno;
  }
  // The key file is already in place at this point, so after this error a later `read_key_file`
  // can still find the key.
  if (err != 0) return key_file_error(folder, "could not be synced", err);
  return key;
}

}  // namespace kestrel::platform
