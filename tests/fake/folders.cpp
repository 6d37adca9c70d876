// The fake's folders: made in $TMPDIR on first need, one per process, removed at exit.
#include "folders.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace fv {
namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

std::string node_file(const State& s, const std::string& name) {
    return std::string(s.dev_dir) + "/" + name;
}

// A process killed before its exit handler ran leaves its folders behind; they carry its pid,
// so the next process to make folders in the same place removes those of dead processes.
void sweep_stale(const char* tmp) {
    DIR* d = real().opendir(tmp);
    if (!d) return;
    const pid_t self = getpid();
    std::vector<std::string> stale;
    while (dirent64* e = real().readdir64(d)) {
        long pid = 0;
        char rest[32];
        if (sscanf(e->d_name, "fake_v4l2.%ld.%31s", &pid, rest) != 2 || pid <= 0 || pid == self)
            continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(std::string(tmp) + "/" + e->d_name);
    }
    real().closedir(d);
    for (const std::string& path : stale)
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void remove_folders(State& s) {
    if (!s.folders) return;
    // nftw walks with glibc's internal opendir, not the interposed one.
    nftw(s.base, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    s.folders = false;
}

void create_file(State& s, const std::string& name, bool chmod_after) {
    std::string path = node_file(s, name);
    int fd = real().open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) real().close(fd);
    if (chmod_after) chmod(path.c_str(), 0660);
}

void remove_file(State& s, const std::string& name) {
    std::string path = node_file(s, name);
    chmod(path.c_str(), 0600);
    unlink(path.c_str());
}

void ensure_folders(State& s) {
    if (s.folders) return;
    const char* env = getenv("TMPDIR");
    const char* tmp = (env && *env) ? env : "/tmp";
    sweep_stale(tmp);
    snprintf(s.base, sizeof s.base, "%s/fake_v4l2.%ld.XXXXXX", tmp, static_cast<long>(getpid()));
    if (!mkdtemp(s.base)) {
        snprintf(s.base, sizeof s.base, "/tmp/fake_v4l2.%ld.XXXXXX", static_cast<long>(getpid()));
        if (!mkdtemp(s.base)) return;
    }
    snprintf(s.dev_dir, sizeof s.dev_dir, "%s/dev", s.base);
    char sys[PATH_MAX];
    snprintf(sys, sizeof sys, "%s/sys", s.base);
    mkdir(s.dev_dir, 0755);
    mkdir(sys, 0755);
    snprintf(sys, sizeof sys, "%s/sys/class", s.base);
    mkdir(sys, 0755);
    snprintf(s.sys_dir, sizeof s.sys_dir, "%s/sys/class/video4linux", s.base);
    mkdir(s.sys_dir, 0755);
    s.folders = true;
    s.folders_pid = getpid();
    for (const Entry& e : s.entries)
        if (!e.node || e.node->listed) create_file(s, e.name, e.node != nullptr);
}

}  // namespace fv

namespace {

// Leaves no temporary folders behind; a forked child that exits does not remove its parent's.
__attribute__((destructor)) void remove_folders_at_exit() {
    fv::State* s = fv::g_state.load();
    if (!s) return;
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->folders && s->folders_pid == getpid()) fv::remove_folders(*s);
}

}  // namespace
