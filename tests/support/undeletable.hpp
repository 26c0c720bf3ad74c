// A file that the test process cannot remove while the object lives, for
// the tests of removals that fail part way. Linux only (its tests include it).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qsp::test {

// Immutable for the superuser (whom permissions do not stop), else in a
// folder without write permission. reason() is empty unless the system
// allows neither, and then says why.
class Undeletable {
public:
    explicit Undeletable(const std::filesystem::path& file) : file_(file) {
        if (::geteuid() == 0) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
                (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
                reason_ = std::string("the file system makes no file immutable: ") + std::strerror(errno);
            } else {
                immutable_ = true;
            }
            if (fd >= 0) ::close(fd);
        } else if (::chmod(file.parent_path().c_str(), 0500) != 0) {
            reason_ = std::string("chmod failed: ") + std::strerror(errno);
        }
    }
    Undeletable(const Undeletable&) = delete;
    Undeletable& operator=(const Undeletable&) = delete;
    ~Undeletable() { lift(); }

    const std::string& reason() const { return reason_; }

    void lift() {
        if (immutable_) {
            const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
            immutable_ = false;
        } else if (reason_.empty()) {
            ::chmod(file_.parent_path().c_str(), 0700);
        }
    }

private:
    std::filesystem::path file_;
    bool immutable_ = false;
    std::string reason_;
};

}  // namespace qsp::test
