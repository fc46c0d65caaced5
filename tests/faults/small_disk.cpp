/*
 * Gives a test a small tmpfs of a chosen size, mounted on a fresh temporary folder, and lets it
 * shrink the free space or make the disk read-only. The constructor mounts directly; when that is
 * refused for lack of root it enters a private user and mount namespace once per process and
 * retries. Any failure leaves a reason in error_ and mounted_ false, which makes set_read_only
 * fail and the destructor skip unmounting. leave_free and release share one filler file.
 */
#include "small_disk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tarvo::test {

namespace fs = std::filesystem;

namespace {

bool write_text(const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    return static_cast<bool>(out.flush());
}

// Without root, the process becomes root of a user namespace of its own
// (the same user outside), where it may mount a tmpfs. Once per process.
bool enter_own_namespace(std::string& error) {
    // -1 means not tried yet, 0 failed, 1 succeeded; why keeps the reason so every later call
    // reports the same error.
    static int done = -1;
    static std::string why;
    if (done < 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            why = std::string("unshare : ") + std::strerror(errno);
            done = 0;
        } else {
            // The kernel accepts gid_map from an unprivileged process only after setgroups is
            // denied; a failure here surfaces as the gid_map write failing.
            write_text("/proc/self/setgroups", "deny");
            // Maps the single id 0 inside the namespace to the caller's real uid outside.
            done = write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
                           write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")
                       ? 1
                       : 0;
            if (!done) why = "uid_map refusé";
        }
    }
    error = why;
    return done == 1;
}

}  // namespace

SmallDisk::SmallDisk(uint64_t bytes) {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-small-disk.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        error_ = std::string("mkdtemp : ") + std::strerror(errno);
        return;
    }
    path_ = tmpl;
    filler_ = path_ / ".filler";
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    int rc = ::mount("tarvo-small-disk", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str());
    // Only a permission refusal to a non-root process is worth the namespace retry.
    if (rc != 0 && errno == EPERM && ::geteuid() != 0) {
        std::string why;
        if (!enter_own_namespace(why)) {
            error_ = "mount : pas root, et " + why;
            return;
        }
        rc = ::mount("tarvo-small-disk", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str());
    }
    if (rc != 0) {
        error_ = std::string("mount tmpfs : ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

bool SmallDisk::set_read_only(bool read_only) {
    if (!mounted_) return false;
    // A remount replaces the mount flags, so nosuid and nodev are given again.
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    return ::mount("tarvo-small-disk", path_.c_str(), "tmpfs", flags, nullptr) == 0;
}

SmallDisk::~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

uint64_t SmallDisk::free_bytes() const {
    struct statvfs st{};
    if (::statvfs(path_.c_str(), &st) != 0) return 0;
    // Zero when statvfs fails, which makes leave_free do nothing.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallDisk::leave_free(uint64_t bytes) {
    const uint64_t now = free_bytes();
    if (now <= bytes) return;
    int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // Rounded down to whole 4096-byte blocks, added after the filler's current end: free 10000,
    // bytes 1000 gives 9000, rounded to 8192.
    const uint64_t grow = (now - bytes) / 4096 * 4096;
    ::posix_fallocate(fd, 0, size + static_cast<off_t>(grow));
    ::close(fd);
}

void SmallDisk::release() {
    std::error_code ec;
    fs::remove(filler_, ec);
}

}  // namespace tarvo::test
